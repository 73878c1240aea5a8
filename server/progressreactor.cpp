#include "progressreactor.h"

ProgressReactor::ProgressReactor(OpenStreams *streams, grpc::CallbackServerContext *context,
                                 std::shared_ptr<Controller> controller)
    : m_streams(streams)
    , m_context(context)
    , m_listener(std::make_shared<Listener>())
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
    m_listener->reactor = this;
    // Listening starts at once, not in the controller's turn: the download
    // to follow may be the operation that runs now.
    m_controller->withConnection([this](Connection *connection) { listen(connection); });
    std::uint64_t id = 0;
    {
        // The joining may run, and move, before this is done.
        std::lock_guard<std::mutex> lock(m_placeMutex);
        id = m_controller->post(
            nullptr, [this](Connection *connection) { join(connection); }, {});
        if (id != 0) {
            m_ticket = {m_controller, id};
            m_onController = true;
        }
    }
    if (id == 0)
        requestFinish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, Controller::busyText));
}

grpc::Status ProgressReactor::replacedStatus()
{
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "The controller was replaced; open the Progress stream again");
}

void ProgressReactor::join(Connection *connection)
{
    // A stream that ended before its turn joins nothing.
    if (isFinishing())
        return;
    // Queued behind its controller's replacement: it goes where the
    // streams on record then went.
    if (m_controller->isReplaced()) {
        moveTo(m_controller->successor());
        return;
    }
    // A controller without connection has nothing to report: the stream
    // stays silent until the client ends it or the controller is replaced.
    if (connection && connection != m_listenedTo)
        listen(connection);
    m_controller->addSubscriber(this);
    m_listed = true;
}

void ProgressReactor::listen(Connection *connection)
{
    m_listenedTo = connection;
    m_connection = QObject::connect(
        connection, &Connection::progress, connection,
        [listener = m_listener](size_t current, size_t max) {
            std::lock_guard<std::mutex> lock(listener->mutex);
            if (listener->reactor)
                listener->reactor->onProgress(current, max);
        },
        Qt::DirectConnection);
}

void ProgressReactor::moveTo(const std::shared_ptr<Controller> &successor)
{
    // Nothing of the stream stays with the controller it leaves; its
    // notifications stop here, on the thread they run on.
    stopListening();
    if (m_listed)
        m_controller->removeSubscriber(this);
    m_listed = false;
    {
        std::lock_guard<std::mutex> lock(m_placeMutex);
        // Its end is already queued here, behind this turn.
        if (m_done)
            return;
        const std::uint64_t id = successor
            ? successor->post(nullptr, [this](Connection *connection) { join(connection); }, {})
            : 0;
        if (id != 0) {
            // The old controller is let go here: the stream does not keep its
            // thread. An end that comes from now on is queued behind the
            // joining.
            m_controller = successor;
            m_ticket = {successor, id};
            return;
        }
    }
    // The stream stays here until its end, which comes here too.
    requestFinish(replacedStatus());
}

void ProgressReactor::onProgress(size_t current, size_t max)
{
    // The messages carry 32 bits: larger values wrap.
    append([&](Rpc::ProgressResponse &item) {
        item.set_current(static_cast<quint32>(current));
        item.set_max(static_cast<quint32>(max));
    });
}

void ProgressReactor::stopListening()
{
    QObject::disconnect(m_connection);
    m_listenedTo = nullptr;
}

grpc::Status ProgressReactor::failedWriteStatus() const
{
    return m_context->IsCancelled() ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected failure");
}

grpc::Status ProgressReactor::overflowStatus() const
{
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "Progress values dropped: the client did not read them in time");
}

void ProgressReactor::OnCancel()
{
    {
        // A joining still waiting for its turn, wherever it waits, never runs.
        std::lock_guard<std::mutex> lock(m_placeMutex);
        if (Controller::withdraw(m_ticket))
            m_onController = false;
    }
    // A stream that its client ends has ended well.
    requestFinish(grpc::Status::OK);
}

void ProgressReactor::endForStop(const grpc::Status &status)
{
    requestFinish(status);
}

void ProgressReactor::OnDone()
{
    m_streams->remove(this);
    {
        // No notification reaches the reactor from here on, from whichever
        // connection, and none is being delivered.
        std::lock_guard<std::mutex> lock(m_listener->mutex);
        m_listener->reactor = nullptr;
    }
    Controller *servedBy = nullptr;
    {
        // No move after this: the controller found here stays the reactor's.
        std::lock_guard<std::mutex> lock(m_placeMutex);
        m_done = true;
        if (m_onController)
            servedBy = m_controller.get();
    }
    if (!servedBy) {
        // Nothing of the stream ever ran on a controller: only the listening
        // begun as it opened is left.
        stopListening();
        delete this;
        return;
    }
    // Behind the joining in the controller's queue, on the thread where it
    // ran: when this runs, nothing else touches the reactor.
    servedBy->postAlways([this](Connection *) {
        stopListening();
        if (m_listed)
            m_controller->removeSubscriber(this);
        delete this;
    });
}
