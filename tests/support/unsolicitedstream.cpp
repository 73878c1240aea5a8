/*
 * Opens a server-streaming UnsolicitedData call on construction, with the address metadata and a
 * deadline counted from then, and turns each item it reads into text.
 */
#include "unsolicitedstream.h"

#include <future>

namespace tazro::test {

UnsolicitedStream::UnsolicitedStream(Rpc::Tazro::Stub *stub, const std::string &address, int types,
                                     std::chrono::milliseconds deadline)
{
    m_context.AddMetadata("address", address);
    m_context.set_deadline(std::chrono::system_clock::now() + deadline);
    Rpc::UnsolicitedDataRequest request;
    request.set_type(types);
    m_reader = stub->UnsolicitedData(&m_context, request);
}

std::string UnsolicitedStream::next()
{
    Rpc::UnsolicitedDataResponse item;
    if (!m_reader->Read(&item))
        return {};
    return std::to_string(item.type()) + ":" + item.bytes();
}

std::string UnsolicitedStream::next(std::chrono::milliseconds within)
{
    auto item = std::async(std::launch::async, [this] { return next(); });
    // Cancelling makes the waiting read return false, so get() gives empty unless the item arrived
    // just then; get() also waits for that thread.
    if (item.wait_for(within) != std::future_status::ready)
        interrupt();
    return item.get();
}

void UnsolicitedStream::cancel()
{
    interrupt();
    m_reader->Finish();
}

} // namespace tazro::test
