#include "mainthreadcalls.h"

#include "openstreams.h"

#include <chrono>
#include <vector>

std::shared_ptr<MainThreadCalls::Call> MainThreadCalls::add(grpc::CallbackServerContext *context,
                                                            grpc::ServerUnaryReactor *reactor)
{
    auto call = std::make_shared<Call>();
    call->reactor = reactor;
    call->context = context;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (!m_state->cancelled) {
            m_state->calls.insert(call);
            return call;
        }
    }
    reactor->Finish(OpenStreams::stopping());
    return nullptr;
}

bool MainThreadCalls::begin(State &state, const std::shared_ptr<Call> &call)
{
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (call->answered)
            return false;
        // Nobody would read what the work finds: a client that cancelled,
        // or whose deadline passed while the call waited for its turn.
        const bool gone = call->context->IsCancelled()
            || call->context->deadline() <= std::chrono::system_clock::now();
        if (!gone)
            return true;
        call->answered = true;
        state.calls.erase(call);
    }
    call->reactor->Finish(grpc::Status::CANCELLED);
    return false;
}

bool MainThreadCalls::end(State &state, const std::shared_ptr<Call> &call)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    if (call->answered)
        return false;
    call->answered = true;
    state.calls.erase(call);
    return true;
}

void MainThreadCalls::cancelAll()
{
    std::vector<std::shared_ptr<Call>> calls;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->cancelled = true;
        for (const auto &call : m_state->calls) {
            call->answered = true;
            calls.push_back(call);
        }
        m_state->calls.clear();
    }
    for (const auto &call : calls)
        call->reactor->Finish(grpc::Status::CANCELLED);
}
