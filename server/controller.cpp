#include "controller.h"

#include "crossthread.h"
#include "housekeeping.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <utility>

namespace {

const int allKinds = UnsolicitedMessage | UnsolicitedInterrupt | UnsolicitedDataRecord;
const UnsolicitedType kinds[] = {UnsolicitedMessage, UnsolicitedInterrupt, UnsolicitedDataRecord};

// Tasks run back to back before the thread returns to its event loop once,
// so that timers and deferred deletions there are not starved.
constexpr int tasksPerTurn = 64;

bool isStale(grpc::CallbackServerContext *call)
{
    return call->IsCancelled() || call->deadline() <= std::chrono::system_clock::now();
}

std::atomic<std::size_t> liveControllers{0};

// The controllers in being, for a stop. Never destroyed: a controller's
// thread may still end while the process exits.
struct Census
{
    std::mutex mutex;
    std::condition_variable emptied;
    std::set<Controller *> live;
};

Census &census()
{
    static auto *census = new Census;
    return *census;
}

std::atomic<bool> cuttingShort{false};

} // namespace

std::shared_ptr<Controller> Controller::create(const std::string &address, DeviceClaim claim,
                                               std::shared_ptr<LostLinks> lostLinks)
{
    auto *made = new Controller(address, std::move(claim), std::move(lostLinks));
    if (!made->m_thread.isRunning()) {
        // Nothing was queued to run: without a thread it can go at once.
        delete made;
        return nullptr;
    }
    return std::shared_ptr<Controller>(made, [](Controller *controller) { controller->retire(); });
}

void Controller::start(const std::shared_ptr<Controller> &controller, const std::shared_ptr<DeviceTurn> &previous)
{
    Controller *made = controller.get();
    // While it waits for its turn it holds itself, so that the next opening
    // of the address finds it rather than queueing another behind it. As its
    // turn begins that hold goes first: a controller nobody holds by then
    // ends without opening the device. Until the queue starts it cannot end
    // (its last task runs from the queue), so made stays valid.
    if (previous)
        previous->then([made, waiting = controller]() mutable {
            waiting.reset();
            made->release();
        });
    else
        made->release();
}

std::size_t Controller::liveCount()
{
    return liveControllers.load();
}

bool Controller::waitUntilNoneLive(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(census().mutex);
    return census().emptied.wait_until(lock, deadline, [] { return liveControllers.load() == 0; });
}

void Controller::cutShort()
{
    cuttingShort.store(true);
    std::lock_guard<std::mutex> lock(census().mutex);
    for (Controller *controller : census().live) {
        // Each controller interrupts its own connection, on its own thread:
        // from inside the wait that runs there, if one does. No other thread
        // touches a connection that may be on its way out.
        postOnThread(controller->m_context, [controller] { controller->interruptHere(); });
        // Its goodbye comes next, even while a stream whose client takes
        // nothing more still holds it. Work queued on a controller whose
        // thread has ended goes with it, never run.
        controller->postAlways([controller](Connection *) { controller->closeDevice(); });
    }
}

void Controller::interruptHere()
{
    if (Connection *connection = m_connection ? m_connection : m_closing)
        connection->interrupt();
}

Controller::Controller(const std::string &address, DeviceClaim claim, std::shared_ptr<LostLinks> lostLinks)
{
    ++liveControllers;
    m_thread.setObjectName(QStringLiteral("controller"));
    // A thread the system refuses leaves it not running; create() then
    // gives no controller.
    m_thread.start(QThread::InheritPriority);
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    {
        std::lock_guard<std::mutex> lock(census().mutex);
        census().live.insert(this);
    }

    // The factory may block while the transport connects or looks the host
    // up: it is the controller's first task, so only calls to this
    // controller wait for it.
    const QString text = QString::fromUtf8(address.data(), int(address.size()));
    postAlways([this, text, claim = std::move(claim), lostLinks = std::move(lostLinks)](Connection *) {
        {
            // Let go before it began, or the server is stopping: nobody is
            // left to use the device, so it stays closed and the turn passes
            // on at once.
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_retired || cuttingShort.load())
                return;
        }
        m_connection = Connection::fromAddress(m_context, text, lostLinks);
        if (m_connection && claim)
            m_connection->setDeviceClaim(
                [this, claim](const QString &key) { return claim(*this, key.toStdString()); });
        std::lock_guard<std::mutex> lock(m_publishMutex);
        m_published = m_connection;
    });
}

Controller::~Controller()
{
    {
        // Nothing is posted to the context from here on.
        std::lock_guard<std::mutex> lock(census().mutex);
        census().live.erase(this);
    }
    delete m_context;
    std::lock_guard<std::mutex> lock(census().mutex);
    --liveControllers;
    census().emptied.notify_all();
}

std::uint64_t Controller::post(grpc::CallbackServerContext *call, Work work, std::function<void()> drop)
{
    return enqueue(Task{std::move(work), call, std::move(drop), 0, true});
}

void Controller::postAlways(Work work)
{
    enqueue(Task{std::move(work), nullptr, {}, 0, false});
}

void Controller::release()
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_held = false;
        if (m_running || m_queue.empty())
            return;
        m_running = true;
    }
    postOnThread(m_context, [this] { drain(); });
}

std::uint64_t Controller::enqueue(Task task)
{
    bool wake = false;
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (task.limited) {
            if (m_limited >= maxQueued)
                return 0;
            ++m_limited;
        }
        id = task.id = ++m_lastId;
        m_queue.push_back(std::move(task));
        wake = !m_running && !m_held;
        if (wake)
            m_running = true;
    }
    // Only an idle thread is woken; a busy one finds the task when the
    // running one has returned.
    if (wake)
        postOnThread(m_context, [this] { drain(); });
    return id;
}

bool Controller::withdraw(const Ticket &ticket)
{
    if (ticket.id == 0)
        return false;
    const auto controller = ticket.controller.lock();
    return controller && controller->withdraw(ticket.id);
}

void Controller::interrupt(const Ticket &ticket)
{
    if (ticket.id == 0)
        return;
    if (const auto controller = ticket.controller.lock())
        controller->interrupt(ticket.id);
}

bool Controller::withdraw(std::uint64_t id)
{
    // Destroyed after the lock is released: what the work holds may post.
    Task taken;
    std::lock_guard<std::mutex> lock(m_queueMutex);
    const auto it = std::find_if(m_queue.begin(), m_queue.end(), [id](const Task &task) { return task.id == id; });
    if (it == m_queue.end())
        return false;
    if (it->limited)
        --m_limited;
    taken = std::move(*it);
    m_queue.erase(it);
    return true;
}

void Controller::interrupt(std::uint64_t id)
{
    // Under the queue's lock the running task cannot change, so only the
    // ticket's own work is interrupted, never the one after it.
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_current != id)
        return;
    std::lock_guard<std::mutex> published(m_publishMutex);
    if (m_published)
        m_published->interrupt();
}

void Controller::drain()
{
    for (int turn = 0;; ++turn) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_current = 0;
            if (m_queue.empty()) {
                m_running = false;
                return;
            }
            if (turn == tasksPerTurn) {
                // Back to the event loop once; the queue stays ours.
                postOnThread(m_context, [this] { drain(); });
                return;
            }
            task = std::move(m_queue.front());
            m_queue.pop_front();
            if (task.limited)
                --m_limited;
            // An interrupt meant for the task before ends nothing of this one.
            m_current = task.id;
            if (m_connection) {
                m_connection->clearInterrupt();
                if (cuttingShort.load())
                    m_connection->interrupt();
            }
        }
        if (task.call && isStale(task.call)) {
            if (task.drop)
                task.drop();
            continue;
        }
        task.work(m_connection);
    }
}

void Controller::retire()
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_retired = true;
    }
    postAlways([this](Connection *) { shutDown(); });
}

void Controller::shutDown()
{
    closeDevice();
    m_thread.quit();
    // The thread ends once this task has returned; the object goes after it
    // has, on a thread that may wait for that.
    postOnThread(housekeeping(), [this] {
        m_thread.wait();
        delete this;
    });
}

void Controller::closeDevice()
{
    {
        // No other thread starts using the connection from here on.
        std::lock_guard<std::mutex> lock(m_publishMutex);
        m_published = nullptr;
    }
    // Deleting the connection may still talk to the controller (a handle
    // to close, a driver's goodbye); it does so here, on its own thread.
    // Only then may the next controller of the address open the device.
    // A stop that has run out of time sends the goodbye without waiting
    // for its answer.
    m_closing = std::exchange(m_connection, nullptr);
    if (m_closing && cuttingShort.load())
        m_closing->interrupt();
    delete m_closing;
    m_closing = nullptr;
    m_turn->end();
}

void Controller::handOver(const std::shared_ptr<Controller> &successor)
{
    m_replaced = true;
    m_successor = successor;
    // Each takes itself off the record as it goes.
    const std::vector<Subscriber *> moving = m_subscribers;
    for (Subscriber *subscriber : moving)
        subscriber->moveTo(successor);
}

void Controller::addSubscriber(Subscriber *subscriber)
{
    m_subscribers.push_back(subscriber);
}

void Controller::removeSubscriber(Subscriber *subscriber)
{
    m_subscribers.erase(std::remove(m_subscribers.begin(), m_subscribers.end(), subscriber), m_subscribers.end());
}

bool Controller::withConnection(const std::function<void(Connection *)> &use)
{
    std::lock_guard<std::mutex> lock(m_publishMutex);
    if (!m_published)
        return false;
    use(m_published);
    return true;
}

bool Controller::isConnected()
{
    return m_connection && m_connection->isConnected();
}

int Controller::unionMask() const
{
    int mask = 0;
    for (UnsolicitedType kind : kinds)
        if (m_subscriptions.value(kind) != 0)
            mask |= kind;
    return mask;
}

void Controller::countKinds(int type, int step)
{
    for (UnsolicitedType kind : kinds)
        if (type & kind)
            m_subscriptions[kind] += step;
}

bool Controller::subscribeUnion()
{
    if (!m_connection)
        return false;
    return m_connection->subscribe(static_cast<UnsolicitedType>(unionMask()));
}

void Controller::addPeerStream(const std::string &peer, int type)
{
    m_peerStreams.insert(peer, type & allKinds);
    m_peerSubscriptions[peer] = peerSubscription(peer) | (type & allKinds);
}

void Controller::removePeerStream(const std::string &peer, int type)
{
    // One stream's entry only: the client may have another with the same kinds.
    const auto it = m_peerStreams.find(peer, type & allKinds);
    if (it != m_peerStreams.end())
        m_peerStreams.erase(it);
    int mask = 0;
    bool any = false;
    for (auto stream = m_peerStreams.constFind(peer); stream != m_peerStreams.constEnd() && stream.key() == peer;
         ++stream) {
        mask |= stream.value();
        any = true;
    }
    // A client with no stream left keeps no entry.
    if (any)
        m_peerSubscriptions[peer] = mask;
    else
        m_peerSubscriptions.remove(peer);
}

int Controller::peerSubscription(const std::string &peer) const
{
    return m_peerSubscriptions.value(peer, 0);
}
