#pragma once

#include "crossthread.h"

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

class QObject;

// The unary calls whose work runs on the main thread, where the listing, the
// DHCP server and the mDNS object belong: queued there, run one at a time
// in the order they came, each answered from there once its work has run.
// The main thread may be busy for a while (a listing pauses there, an
// assignment waits), so a call whose client has gone by its turn is not
// run, and a stop can answer every call at once, whatever the main thread
// is doing.
class MainThreadCalls
{
public:
    // Calls waiting or under way, in all and of one client (one client
    // connection): past either a call is refused at once with
    // RESOURCE_EXHAUSTED and the text below.
    static constexpr std::size_t maxQueued = 4096;
    static constexpr std::size_t maxQueuedPerClient = 256;
    static constexpr const char *busyText = "Too many calls are waiting for the server's main thread; try again later";
    static constexpr const char *clientBusyText =
        "Too many of this client's calls are waiting for the server's main thread; try again later";
    // What a stop tells the call whose work was under way when it answered.
    static constexpr const char *mayHaveRunText = "The server is stopping; the call was under way and may have run";

    MainThreadCalls() = default;
    MainThreadCalls(const MainThreadCalls &) = delete;
    MainThreadCalls &operator=(const MainThreadCalls &) = delete;

    // Queues work for target's thread and returns the call's reactor at
    // once: no gRPC thread may wait on the main thread. work fills a
    // response of its own, which becomes the call's response once work has
    // returned, unless the call has been answered meanwhile.
    template <typename Response, typename Work>
    grpc::ServerUnaryReactor *answer(QObject *target, grpc::CallbackServerContext *context, Response *response,
                                     Work work)
    {
        // Made once: asking the context again would make it afresh.
        grpc::ServerUnaryReactor *reactor = context->DefaultReactor();
        const std::shared_ptr<Call> call = add(context, reactor);
        if (!call)
            return reactor;
        postOnThread(target, [state = m_state, call, response, work = std::move(work)]() mutable {
            if (!begin(*state, call))
                return;
            Response own;
            work(own);
            if (!end(*state, call))
                return;
            response->Swap(&own);
            call->reactor->Finish(grpc::Status::OK);
        });
        return reactor;
    }

    // For a stop whose grace has ended: answers every call not yet answered
    // as cancelled, now. The work of those still queued never runs; work
    // under way runs on, and what it finds is dropped. A call that comes
    // after this is answered at once.
    void cancelAll();

private:
    struct Call
    {
        grpc::ServerUnaryReactor *reactor = nullptr;
        grpc::CallbackServerContext *context = nullptr;
        // Set once, by whoever answers the call; the context is not touched
        // after that.
        bool answered = false;
    };
    struct State
    {
        std::mutex mutex;
        std::set<std::shared_ptr<Call>> calls;
        bool cancelled = false;
    };

    // The call to queue; null when reactor has been finished at once.
    std::shared_ptr<Call> add(grpc::CallbackServerContext *context, grpc::ServerUnaryReactor *reactor);
    // On the main thread, at the call's turn: true when its work is to run,
    // false when the call has been answered, or is answered now because
    // its client has gone.
    static bool begin(State &state, const std::shared_ptr<Call> &call);
    // After the work: true when the caller is to answer the call.
    static bool end(State &state, const std::shared_ptr<Call> &call);

    // Shared with the queued work, which the main thread may hold after
    // this object has gone.
    const std::shared_ptr<State> m_state = std::make_shared<State>();
};
