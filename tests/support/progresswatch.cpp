#include "progresswatch.h"

#include <chrono>
#include <thread>

namespace tazro::test {

ProgressWatch::ProgressWatch(Rpc::Tazro::Stub *stub, const std::string &address, size_t count)
    : m_context(contextFor(address, std::chrono::seconds(60)))
    , m_reader(stub->Progress(m_context.get(), {}))
{
    m_items = std::async(std::launch::async, [this, count] {
        Items items;
        Rpc::ProgressResponse item;
        while (items.size() < count && m_reader->Read(&item))
            items.emplace_back(item.current(), item.max());
        return items;
    });
    // The stream has no first item to wait for; give the server time to
    // connect it before the download starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

ProgressWatch::~ProgressWatch()
{
    m_context->TryCancel();
    if (m_items.valid())
        m_items.wait();
    m_reader->Finish();
}

} // namespace tazro::test
