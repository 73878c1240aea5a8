#include "progressreactor.h"

ProgressReactor::ProgressReactor(OpenStreams *streams, grpc::CallbackServerContext *context,
                                 std::shared_ptr<Controller> controller)
    : m_streams(streams)
    , m_context(context)
    , m_controller(std::move(controller))
    , m_listener(std::make_shared<Listener>())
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
    // to follow may be the operation that runs now. Only a controller still
    // making its connection is asked in its turn.
    if (m_controller->withConnection([this](Connection *connection) { listen(connection); }))
        return;
    const std::uint64_t id = m_controller->post(
        nullptr,
        [this](Connection *connection) {
            if (connection && !isFinishing())
                listen(connection);
        },
        {});
    if (id == 0) {
        requestFinish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, Controller::busyText));
        return;
    }
    m_ticket = {m_controller, id};
    m_queued = true;
}

void ProgressReactor::listen(Connection *connection)
{
    // A controller without connection has nothing to report: the stream
    // stays silent until the client cancels.
    m_connection = QObject::connect(
        connection, &Connection::progress, connection,
        [listener = m_listener](size_t current, size_t max) {
            std::lock_guard<std::mutex> lock(listener->mutex);
            if (listener->reactor)
                listener->reactor->onProgress(current, max);
        },
        Qt::DirectConnection);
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
    {
        std::lock_guard<std::mutex> lock(m_listener->mutex);
        m_listener->reactor = nullptr;
    }
    QObject::disconnect(m_connection);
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
    // Listening still waiting for its turn never starts.
    if (Controller::withdraw(m_ticket))
        m_queued = false;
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
    if (m_queued) {
        // Listening may be starting on the controller's thread; the reactor
        // goes in the controller's turn, after it.
        m_controller->postAlways([this](Connection *) {
            stopListening();
            delete this;
        });
        return;
    }
    stopListening();
    delete this;
}
