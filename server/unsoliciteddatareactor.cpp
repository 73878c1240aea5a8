#include "unsoliciteddatareactor.h"

#include "controller.h"

UnsolicitedDataReactor::UnsolicitedDataReactor(OpenStreams *streams, std::shared_ptr<Controller> controller,
                                               int32_t type, std::string peer)
    : m_streams(streams)
    , m_type(type)
    , m_peer(std::move(peer))
    , m_controller(std::move(controller))
{
    if (!m_streams->add(this)) {
        requestFinish(OpenStreams::stopping());
        return;
    }
    if (!m_controller) {
        requestFinish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Controller not connected!"));
        return;
    }
    std::uint64_t id = 0;
    {
        // The subscription may run, and move, before this is done.
        std::lock_guard<std::mutex> lock(m_placeMutex);
        id = m_controller->post(
            nullptr, [this](Connection *connection) { subscribe(connection); }, {});
        if (id != 0) {
            m_ticket = {m_controller, id};
            m_onController = true;
        }
    }
    if (id == 0)
        requestFinish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, Controller::busyText));
}

grpc::Status UnsolicitedDataReactor::replacedStatus()
{
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "The controller was replaced; subscribe again");
}

void UnsolicitedDataReactor::subscribe(Connection *connection)
{
    // A stream that ended before its turn subscribes to nothing.
    if (isFinishing())
        return;
    // Queued behind its controller's replacement: it goes where the
    // streams that were subscribed then went.
    if (m_controller->isReplaced()) {
        moveTo(m_controller->successor());
        return;
    }
    m_controller->countKinds(m_type, 1);
    m_counted = true;
    if (!m_controller->subscribeUnion()) {
        // The kinds stay counted until the stream is done.
        requestFinish(
            grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "Couldn't subscribe to unsolicited data!"));
        return;
    }
    if (m_type & UnsolicitedMessage)
        m_connections << QObject::connect(
            connection, &Connection::messageReceived, connection,
            [this](QByteArray bytes) { enqueue(UnsolicitedMessage, bytes); }, Qt::DirectConnection);
    if (m_type & UnsolicitedInterrupt)
        m_connections << QObject::connect(
            connection, &Connection::interruptReceived, connection,
            [this](uint8_t status) { enqueue(UnsolicitedInterrupt, QByteArray(1, char(status))); },
            Qt::DirectConnection);
    if (m_type & UnsolicitedDataRecord)
        m_connections << QObject::connect(
            connection, &Connection::dataRecordReceived, connection,
            [this](QByteArray bytes) { enqueue(UnsolicitedDataRecord, bytes); }, Qt::DirectConnection);
    // Only now does this client receive these kinds, so only now may
    // IsSubscribed say so.
    m_controller->addPeerStream(m_peer, m_type);
    m_controller->addSubscriber(this);
    m_streaming = true;
}

void UnsolicitedDataReactor::moveTo(const std::shared_ptr<Controller> &successor)
{
    // Nothing of the stream stays with the controller it leaves. Its
    // deliveries stop here, on the thread they run on; that controller
    // closes its device next, so its subscription is not changed.
    release();
    {
        std::lock_guard<std::mutex> lock(m_placeMutex);
        // Its end is already queued here, behind this turn.
        if (m_done)
            return;
        const std::uint64_t id = successor
            ? successor->post(nullptr, [this](Connection *connection) { subscribe(connection); }, {})
            : 0;
        if (id != 0) {
            // An end that comes from now on is queued behind that subscription.
            m_controller = successor;
            m_ticket = {successor, id};
            return;
        }
    }
    // The stream stays here until its end, which comes here too.
    requestFinish(replacedStatus());
}

bool UnsolicitedDataReactor::release()
{
    for (const auto &connection : m_connections)
        QObject::disconnect(connection);
    m_connections.clear();
    if (m_streaming) {
        m_controller->removePeerStream(m_peer, m_type);
        m_controller->removeSubscriber(this);
    }
    m_streaming = false;
    const bool counted = m_counted;
    if (m_counted)
        m_controller->countKinds(m_type, -1);
    m_counted = false;
    return counted;
}

void UnsolicitedDataReactor::unsubscribe()
{
    if (release())
        m_controller->subscribeUnion();
}

void UnsolicitedDataReactor::enqueue(int type, const QByteArray &bytes)
{
    const bool taken = append([&](Rpc::UnsolicitedDataResponse &item) {
        item.set_type(type);
        item.set_bytes(bytes.constData(), size_t(bytes.size()));
    });
    // A stream that has ended takes nothing more, yet its call is done only
    // once the write in flight returns, which a client that stopped reading
    // may never let happen. It lets go of the controller now, so the
    // controller stops sending for it. The subscription changes as a task
    // of its own: a command must not run inside the delivery of a datagram.
    // The task holds the controller, not this reactor, which may be gone
    // by its turn.
    if (!taken && release()) {
        m_controller->postAlways([controller = m_controller](Connection *) { controller->subscribeUnion(); });
    }
}

grpc::Status UnsolicitedDataReactor::failedWriteStatus() const
{
    return grpc::Status::CANCELLED;
}

grpc::Status UnsolicitedDataReactor::overflowStatus() const
{
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "Unsolicited data dropped: the client did not read it in time");
}

void UnsolicitedDataReactor::OnCancel()
{
    {
        // A subscription still waiting for its turn, wherever it waits, never runs.
        std::lock_guard<std::mutex> lock(m_placeMutex);
        if (Controller::withdraw(m_ticket))
            m_onController = false;
    }
    requestFinish(grpc::Status::CANCELLED);
}

void UnsolicitedDataReactor::endForStop(const grpc::Status &status)
{
    // The subscription, and its goodbye to the controller, go as at any end.
    requestFinish(status);
}

void UnsolicitedDataReactor::OnDone()
{
    m_streams->remove(this);
    Controller *servedBy = nullptr;
    {
        // No move after this: the controller found here stays the reactor's.
        std::lock_guard<std::mutex> lock(m_placeMutex);
        m_done = true;
        if (m_onController)
            servedBy = m_controller.get();
    }
    if (!servedBy) {
        delete this;
        return;
    }
    // Behind the subscription in the controller's queue, and on the thread
    // where deliveries run: when this runs, nothing else touches the reactor.
    servedBy->postAlways([this](Connection *) {
        unsubscribe();
        delete this;
    });
}
