/*
 * Starts count asynchronous Addresses calls at once and tallies how they end. Each completion
 * callback runs on a gRPC thread, updates the shared maps and counter under m_mutex, and wakes
 * waiters on m_changed. The destructor cancels and then waits until m_ended equals the number of
 * calls, because the callbacks capture this.
 */
#include "listingcalls.h"

namespace tazro::test {

ListingCalls::ListingCalls(Rpc::Tazro::Stub *stub, int count, std::chrono::milliseconds deadline)
{
    for (int i = 0; i < count; ++i) {
        // Each Call is on the heap so its context, request and response keep their addresses while
        // the vector grows, since the pending call refers to them.
        m_calls.push_back(std::make_unique<Call>());
        Call &call = *m_calls.back();
        call.context.set_deadline(std::chrono::system_clock::now() + deadline);
        stub->async()->Addresses(&call.context, &call.request, &call.response, [this](grpc::Status status) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_endings[status.error_code()];
            // A cancelled call with message "x" is counted under "1: x".
            ++m_messages[std::to_string(int(status.error_code())) + ": " + status.error_message()];
            ++m_ended;
            m_changed.notify_all();
        });
    }
}

ListingCalls::~ListingCalls()
{
    cancel();
    // The callbacks touch this object: none may come after it has gone.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_ended == int(m_calls.size()); });
}

void ListingCalls::cancel()
{
    for (const auto &call : m_calls)
        call->context.TryCancel();
}

bool ListingCalls::waitUntilEnded(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_ended == int(m_calls.size()); });
}

int ListingCalls::ended() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ended;
}

std::map<grpc::StatusCode, int> ListingCalls::endings() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_endings;
}

std::map<std::string, int> ListingCalls::messages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

} // namespace tazro::test
