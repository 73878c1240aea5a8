/*
 * Opens one Progress stream per object and drains it on a background thread, so tests can block
 * until enough items have arrived. The reader thread appends each (current, max) pair to m_items
 * under m_mutex and wakes m_changed; when Read fails it sets m_ended and wakes waiters again.
 * waitUntil and waitForEnd sleep on that condition variable. finish must run last: it cancels a
 * live stream, joins the thread and only then takes the status, once; the destructor calls it.
 */
#include "progressreader.h"

namespace tazro::test {

ProgressReader::ProgressReader(Rpc::Tazro::Stub *stub, const std::string &address,
                               std::chrono::milliseconds deadline)
    : m_context(contextFor(address, deadline))
    , m_reader(stub->Progress(m_context.get(), {}))
{
    m_thread = std::thread([this] {
        Rpc::ProgressResponse item;
        while (m_reader->Read(&item)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.emplace_back(item.current(), item.max());
            m_changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    });
}

ProgressReader::~ProgressReader()
{
    finish();
}

bool ProgressReader::waitUntil(const std::function<bool(const Items &)> &done, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // wait_for returns the predicate's last value, so an ended stream wakes the wait; done is then
    // asked again, and the result is true only if the items so far satisfy it.
    return m_changed.wait_for(lock, timeout, [&] { return m_ended || done(m_items); }) && done(m_items);
}

bool ProgressReader::waitForEnd(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_ended; });
}

bool ProgressReader::ended()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ended;
}

grpc::Status ProgressReader::finish()
{
    if (m_finished)
        return m_status;
    // Cancelling makes the blocked Read fail, so the loop exits and join can return.
    if (!ended())
        m_context->TryCancel();
    m_thread.join();
    // Finish comes after join because the thread must be done with m_reader first.
    m_status = m_reader->Finish();
    m_finished = true;
    return m_status;
}

} // namespace tazro::test
