#pragma once

#include "connection.h"
#include "deviceturn.h"

#include <QMap>
#include <QMultiMap>
#include <QThread>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The holder of one controller: its own thread, a context object living on
// that thread, the connection as the context's child, and the work queue
// that feeds the thread.
//
// Every operation on the connection goes through the queue and runs on the
// controller's thread, one at a time, in the order posted. The next one is
// handed over only after the previous one has returned, never posted into
// the thread's event loop while one runs: a transport's wait may spin a
// local event loop, and a second operation must never run inside the
// first. Nothing waits per queued operation, so a silent controller holds
// up only the calls made to it.
//
// Made by create() and shared by the registry and the streams that serve
// it; when the last holder lets go, the queue is finished, the connection
// deleted on its thread and the thread stopped, without the releasing
// thread waiting for any of it.
//
// A controller made while an earlier one of the same address may still hold
// the device starts its queue only once that one has let the device go:
// until then calls to it wait in its queue, and nothing else waits. It
// keeps itself while it waits, so one waits per address at most; if nobody
// else holds it when its turn comes, it never opens the device.
class Controller
{
public:
    using Work = std::function<void(Connection *connection)>;

    // Operations a queue holds at most besides those that end a stream,
    // stream openings included: past it a call is answered with its failure
    // value at once, and a stream is refused.
    static constexpr std::size_t maxQueued = 4096;
    // What a stream refused for that is told.
    static constexpr const char *busyText = "Too many calls are waiting for this controller; try again later";

    // Where posted work waits: its controller and its number there, for
    // taking it back when its client goes. Empty when nothing was queued.
    struct Ticket
    {
        std::weak_ptr<Controller> controller;
        std::uint64_t id = 0;
    };

    // A stream that a controller serves (its subscription, or its
    // progress reports), kept on record so that the controller taking this
    // one's place can serve it instead.
    class Subscriber
    {
    public:
        // On the replaced controller's thread, in its turn: lets go of that
        // controller and has itself served by successor (none when that has
        // gone already), or ends its stream saying why.
        virtual void moveTo(const std::shared_ptr<Controller> &successor) = 0;

    protected:
        ~Subscriber() = default;
    };

    // The most files one controller holds at once: its thread's wake-up
    // descriptor, its link's sockets or port and lock, a PCI driver's
    // thread, close event and requests, a name look-up.
    static constexpr int filesPerController = 6;

    // Asked, on the controller's thread, before its connection takes a
    // device other than the one it holds, with that device's key: true when
    // it may (see Connection::setDeviceClaim).
    using DeviceClaim = std::function<bool(Controller &controller, const std::string &key)>;

    // A controller for address whose queue holds what is posted to it
    // until start(); null when its thread cannot be started. Its connection
    // asks claim, when given, before it takes another device; it takes
    // over the device's record of lost links, and leaves it for the next
    // controller of the device.
    static std::shared_ptr<Controller> create(const std::string &address, DeviceClaim claim = {},
                                              std::shared_ptr<LostLinks> lostLinks = {});
    // Starts the queue of a controller just made once previous (if any) has
    // ended: at once, on the calling thread, if it has. Called once for
    // each, with no lock held that the end of a turn may take.
    static void start(const std::shared_ptr<Controller> &controller, const std::shared_ptr<DeviceTurn> &previous);

    // Controllers in being, from their making until their thread has ended.
    static std::size_t liveCount();
    // Waits until no controller is in being, or until the deadline; true
    // when none is.
    static bool waitUntilNoneLive(std::chrono::steady_clock::time_point deadline);
    // For a stop that has run out of time: from now on every wait of every
    // controller ends at once, as if its time were up, in the operation
    // running now, in a goodbye under way and in all that come after, and
    // each closes its device next, whoever still holds it. What they write
    // still goes out; they wait for no answer.
    static void cutShort();

    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    // Queues work for the controller's thread; it receives the connection,
    // null for an address of no known kind. When call is given and has been
    // cancelled or has passed its deadline by the time its turn comes, drop
    // runs there instead of work. Returns the work's number for a ticket;
    // 0, with neither run, when the queue is full.
    std::uint64_t post(grpc::CallbackServerContext *call, Work work, std::function<void()> drop);
    // Queues work that must run whatever the queue holds: the ends of
    // streams, which release what they hold on the controller.
    void postAlways(Work work);

    // Takes the ticket's work out of the queue if it has not started; true
    // when neither it nor its drop will ever run. Any thread.
    static bool withdraw(const Ticket &ticket);
    // If the ticket's work is the one running, ends its waits on the
    // connection at once, as if their time were up. Any thread.
    static void interrupt(const Ticket &ticket);

    // Runs use with the connection, from any thread, while the connection
    // stands (made and not yet closed); it is not deleted meanwhile. For
    // connecting to its signals; every call on it goes through the queue.
    // False, without running use, when there is no connection.
    bool withConnection(const std::function<void(Connection *)> &use);

    // Ends when this controller has let its device go.
    const std::shared_ptr<DeviceTurn> &turn() const { return m_turn; }

    // The following run on the controller's thread only, from queued work.

    // Closes the device now: the connection is deleted, and the work still
    // to come gets none, as for an address of no known kind.
    void closeDevice();
    // For a controller that successor replaces, before it closes its
    // device: every subscriber on record moves to successor, and so does
    // any that comes here later.
    void handOver(const std::shared_ptr<Controller> &successor);
    // Whether handOver() has run, and the successor it named while that
    // is still in being.
    bool isReplaced() const { return m_replaced; }
    std::shared_ptr<Controller> successor() const { return m_successor.lock(); }
    // The streams this controller serves now and hands over.
    void addSubscriber(Subscriber *subscriber);
    void removeSubscriber(Subscriber *subscriber);
    bool isConnected();
    // The kinds that at least one UnsolicitedData stream wants.
    int unionMask() const;
    // Counts or uncounts a stream's kinds.
    void countKinds(int type, int step);
    // Subscribes the connection to the union; false without a connection.
    bool subscribeUnion();
    // The record of the kinds each client's open UnsolicitedData streams
    // receive, which IsSubscribed answers from.
    void addPeerStream(const std::string &peer, int type);
    void removePeerStream(const std::string &peer, int type);
    // The kinds that peer's streams receive; 0 for a peer with none.
    int peerSubscription(const std::string &peer) const;

private:
    struct Task
    {
        Work work;
        grpc::CallbackServerContext *call = nullptr;
        std::function<void()> drop;
        std::uint64_t id = 0;
        // Counted against maxQueued.
        bool limited = false;
    };

    Controller(const std::string &address, DeviceClaim claim, std::shared_ptr<LostLinks> lostLinks);
    ~Controller();

    // Starts the queue, which holds its tasks until then.
    void release();
    // Appends a task and wakes the thread when it was idle; returns its
    // number, 0 when it is limited and the queue is full.
    std::uint64_t enqueue(Task task);
    bool withdraw(std::uint64_t id);
    void interrupt(std::uint64_t id);
    // Runs queued tasks on the controller's thread until the queue is empty.
    void drain();
    // Called when the last holder lets go: the last task deletes the
    // connection and stops the thread.
    void retire();
    void shutDown();
    // On the controller's thread: interrupts the connection in use, or the
    // one saying its goodbye.
    void interruptHere();

    QThread m_thread;
    QObject *m_context = nullptr;
    Connection *m_connection = nullptr;
    // The connection while it is deleted; touched on the controller's thread only.
    Connection *m_closing = nullptr;
    const std::shared_ptr<DeviceTurn> m_turn = std::make_shared<DeviceTurn>();

    // Guards the connection as other threads see it.
    std::mutex m_publishMutex;
    Connection *m_published = nullptr;

    std::mutex m_queueMutex;
    std::deque<Task> m_queue;
    std::size_t m_limited = 0;
    bool m_running = false;
    std::uint64_t m_lastId = 0;
    // The task that runs now, 0 for none.
    std::uint64_t m_current = 0;
    bool m_held = true;
    // The last holder has let go.
    bool m_retired = false;

    QMap<UnsolicitedType, qint64> m_subscriptions;
    std::vector<Subscriber *> m_subscribers;
    bool m_replaced = false;
    // Weak: a stream left on this controller must not keep its successor's
    // device open.
    std::weak_ptr<Controller> m_successor;
    QMultiMap<std::string, int> m_peerStreams;
    QMap<std::string, int> m_peerSubscriptions;
};
