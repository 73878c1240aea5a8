#include "progressreactor.h"

#include "controller.h"

ProgressReactor::ProgressReactor(grpc::CallbackServerContext *context, std::shared_ptr<Controller> controller)
    : m_context(context)
    , m_controller(std::move(controller))
{
    if (!m_controller) {
        requestFinish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Controller not connected!"));
        return;
    }
    // Listening starts at once, not in the controller's turn: the download
    // to follow may be the operation that runs now. Only a controller still
    // making its connection is asked in its turn.
    if (!m_controller->withConnection([this](Connection *connection) { listen(connection); }))
        m_controller->postAlways([this](Connection *connection) {
            if (connection && !isFinishing())
                listen(connection);
        });
}

void ProgressReactor::listen(Connection *connection)
{
    // A controller without connection has nothing to report: the stream
    // stays silent until the client cancels.
    m_connection = QObject::connect(
        connection, &Connection::progress, connection,
        [this](size_t current, size_t max) { onProgress(current, max); }, Qt::DirectConnection);
}

void ProgressReactor::onProgress(size_t current, size_t max)
{
    // The messages carry 32 bits: larger values wrap.
    append([&](Rpc::ProgressResponse &item) {
        item.set_current(static_cast<quint32>(current));
        item.set_max(static_cast<quint32>(max));
    });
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
    // A stream that its client ends has ended well.
    requestFinish(grpc::Status::OK);
}

void ProgressReactor::OnDone()
{
    if (!m_controller) {
        delete this;
        return;
    }
    // A notification may be under way on the controller's thread; the
    // reactor goes in the controller's turn, after whatever emits there.
    m_controller->postAlways([this](Connection *) {
        QObject::disconnect(m_connection);
        delete this;
    });
}
