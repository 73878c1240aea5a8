#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

class QObject;

// The unary calls whose work runs on the main thread, where the listing, the
// DHCP server and the mDNS object belong: queued there and run one at a
// time, each answered from there once its work has run. The main thread
// may be busy for a while (a listing pauses there, an assignment waits), so
// the clients (client connections) take turns: one call of each client
// that has calls waiting, in the order the clients came, each client's own
// in the order they came; what one client queues holds up another's call
// by one call for each client ahead of it. A call whose client has gone
// before its turn is not run, and a stop can answer every call at once,
// whatever the main thread is doing.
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

    // target's thread runs the work.
    explicit MainThreadCalls(QObject *target);
    MainThreadCalls(const MainThreadCalls &) = delete;
    MainThreadCalls &operator=(const MainThreadCalls &) = delete;

    // Queues work for the target's thread and returns the call's reactor at
    // once: no gRPC thread may wait on the main thread. work fills a
    // response of its own, which becomes the call's response once work has
    // returned, unless the call has been answered meanwhile.
    template <typename Response, typename Work>
    grpc::ServerUnaryReactor *answer(grpc::CallbackServerContext *context, Response *response, Work work)
    {
        return add(context, [response, work = std::move(work)]() mutable -> std::function<void()> {
            auto own = std::make_shared<Response>();
            work(*own);
            return [response, own] { response->Swap(own.get()); };
        });
    }

    // For a stop whose grace has ended: answers every call not yet
    // answered, now. Those still waiting are not run, and their clients are
    // told that the server is stopping; the one whose work is under way is
    // told it may have run, and what its work finds is dropped. A call that
    // comes after this is refused at once.
    void cancelAll();
    // Waits until gRPC is done with every call answered so far, or until
    // deadline; true when it is. A call answered is sent only once gRPC is
    // done with it, and ending the connections before then would tell its
    // client that it was cut off instead.
    bool waitUntilSent(std::chrono::steady_clock::time_point deadline);

private:
    // Runs a call's work; returns what puts its result into the response.
    using Run = std::function<std::function<void()>()>;
    class Call;
    struct State;

    grpc::ServerUnaryReactor *add(grpc::CallbackServerContext *context, Run run);
    // On the target's thread: runs the call whose turn it is.
    static void takeTurn(const std::shared_ptr<State> &state);
    static void postTurn(const std::shared_ptr<State> &state);

    // Shared with the calls and the posted turns, which may outlive this
    // object.
    const std::shared_ptr<State> m_state;
};
