#include "mainthreadcalls.h"

#include "crossthread.h"
#include "openstreams.h"

#include <algorithm>
#include <vector>

struct MainThreadCalls::State
{
    explicit State(QObject *target)
        : target(target)
    {
    }

    // With the mutex held.
    void markAnswered(Call &call);
    // With the mutex held: true when a turn is to be posted now, which is
    // then marked as posted. One turn is posted at a time, and none while
    // a call's work runs: work that turns a local event loop (an
    // assignment's waits) must not run the next call inside it.
    bool turnDue();

    QObject *const target;
    std::mutex mutex;
    std::condition_variable allSent;
    // The calls waiting for their turn, by client, and the clients that
    // have any, the next one first.
    std::map<std::string, std::deque<std::shared_ptr<Call>>> waiting;
    std::deque<std::string> turns;
    // Calls not yet answered (waiting or under way), by client and in all.
    std::map<std::string, std::size_t> unanswered;
    std::size_t unansweredCount = 0;
    // The call whose work runs now.
    std::shared_ptr<Call> running;
    bool turnPosted = false;
    bool cancelled = false;
    // Calls that gRPC is not done with yet, answered or not.
    std::size_t unfinished = 0;
};

// A call's own reactor: told when its client goes, and when gRPC is done
// with it.
class MainThreadCalls::Call : public grpc::ServerUnaryReactor
{
public:
    Call(std::shared_ptr<State> state, grpc::CallbackServerContext *context, std::string client, Run run)
        : state(std::move(state))
        , context(context)
        , client(std::move(client))
        , run(std::move(run))
    {
    }

    // A call that waits for its turn is dropped at once when its client
    // cancels or its deadline passes; one whose work runs is answered when
    // the work is done.
    void OnCancel() override
    {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (answered || state->running.get() == this)
                return;
            const auto it = state->waiting.find(client);
            auto &queue = it->second;
            queue.erase(std::find_if(queue.begin(), queue.end(),
                                     [this](const std::shared_ptr<Call> &call) { return call.get() == this; }));
            if (queue.empty()) {
                state->waiting.erase(it);
                state->turns.erase(std::find(state->turns.begin(), state->turns.end(), client));
            }
            state->markAnswered(*this);
        }
        Finish(grpc::Status::CANCELLED);
    }

    void OnDone() override
    {
        // Let go after the lock: it may be the last hold on this call.
        const std::shared_ptr<Call> last = std::move(self);
        std::lock_guard<std::mutex> lock(state->mutex);
        if (--state->unfinished == 0)
            state->allSent.notify_all();
    }

    const std::shared_ptr<State> state;
    grpc::CallbackServerContext *const context;
    const std::string client;
    // Touched by the target's thread alone, once the call is its.
    Run run;
    // Set once, with the mutex held, by whoever answers the call; the
    // context is not touched after that.
    bool answered = false;
    // Holds the call until gRPC is done with it; the target's thread may
    // hold it a little longer.
    std::shared_ptr<Call> self;
};

void MainThreadCalls::State::markAnswered(Call &call)
{
    call.answered = true;
    --unansweredCount;
    const auto it = unanswered.find(call.client);
    if (--it->second == 0)
        unanswered.erase(it);
}

bool MainThreadCalls::State::turnDue()
{
    if (turnPosted || running || turns.empty() || cancelled)
        return false;
    turnPosted = true;
    return true;
}

MainThreadCalls::MainThreadCalls(QObject *target)
    : m_state(std::make_shared<State>(target))
{
}

grpc::ServerUnaryReactor *MainThreadCalls::add(grpc::CallbackServerContext *context, Run run)
{
    // What gRPC tells apart: the client's connection.
    std::string client = context->peer();
    grpc::Status refusal;
    std::shared_ptr<Call> call;
    bool post = false;
    {
        State &state = *m_state;
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto own = state.unanswered.find(client);
        if (state.cancelled) {
            refusal = OpenStreams::stopping();
        } else if (state.unansweredCount >= maxQueued) {
            refusal = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, busyText);
        } else if (own != state.unanswered.end() && own->second >= maxQueuedPerClient) {
            refusal = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, clientBusyText);
        } else {
            call = std::make_shared<Call>(m_state, context, client, std::move(run));
            call->self = call;
            auto &queue = state.waiting[client];
            if (queue.empty())
                state.turns.push_back(client);
            queue.push_back(call);
            ++state.unanswered[client];
            ++state.unansweredCount;
            ++state.unfinished;
            post = state.turnDue();
        }
    }
    if (!call) {
        grpc::ServerUnaryReactor *reactor = context->DefaultReactor();
        reactor->Finish(refusal);
        return reactor;
    }
    if (post)
        postTurn(m_state);
    // gRPC holds a call it answered before it has this until it has it.
    return call.get();
}

void MainThreadCalls::postTurn(const std::shared_ptr<State> &state)
{
    postOnThread(state->target, [state] { takeTurn(state); });
}

void MainThreadCalls::takeTurn(const std::shared_ptr<State> &state)
{
    std::shared_ptr<Call> call;
    bool gone = false;
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->turnPosted = false;
        if (state->running || state->turns.empty())
            return;
        const std::string client = std::move(state->turns.front());
        state->turns.pop_front();
        const auto it = state->waiting.find(client);
        call = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty())
            state->waiting.erase(it);
        else
            state->turns.push_back(client);
        // Nobody would read what the work finds: a client that cancelled,
        // or whose deadline passed, and that gRPC has not yet told us of.
        gone = call->context->IsCancelled() || call->context->deadline() <= std::chrono::system_clock::now();
        if (gone) {
            state->markAnswered(*call);
            post = state->turnDue();
        } else {
            state->running = call;
        }
    }
    if (gone) {
        call->Finish(grpc::Status::CANCELLED);
        if (post)
            postTurn(state);
        return;
    }

    const std::function<void()> deliver = call->run();
    call->run = nullptr;
    bool ours = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->running.reset();
        ours = !call->answered;
        if (ours)
            state->markAnswered(*call);
        post = state->turnDue();
    }
    if (ours) {
        deliver();
        call->Finish(grpc::Status::OK);
    }
    if (post)
        postTurn(state);
}

void MainThreadCalls::cancelAll()
{
    std::vector<std::shared_ptr<Call>> waiting;
    std::shared_ptr<Call> running;
    {
        State &state = *m_state;
        std::lock_guard<std::mutex> lock(state.mutex);
        state.cancelled = true;
        for (const auto &entry : state.waiting) {
            for (const auto &call : entry.second) {
                state.markAnswered(*call);
                waiting.push_back(call);
            }
        }
        state.waiting.clear();
        state.turns.clear();
        if (state.running && !state.running->answered) {
            running = state.running;
            state.markAnswered(*running);
        }
    }
    for (const auto &call : waiting)
        call->Finish(OpenStreams::stopping());
    if (running)
        running->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, mayHaveRunText));
}

bool MainThreadCalls::waitUntilSent(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->allSent.wait_until(lock, deadline, [this] { return m_state->unfinished == 0; });
}
