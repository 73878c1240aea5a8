#include "progressreactor.h"

#include "blockingwork.h"
#include "controller.h"

ProgressReactor::ProgressReactor(std::shared_ptr<Controller> controller)
    : m_controller(std::move(controller))
{
    if (!m_controller) {
        Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Controller not connected!"));
        return;
    }
    // A controller without connection has nothing to report: the stream stays
    // silent until the client cancels.
    if (Connection *connection = m_controller->m_connection) {
        m_connection = QObject::connect(
            connection, &Connection::progress, connection,
            [this](size_t current, size_t max) { onProgress(current, max); }, Qt::DirectConnection);
    }
}

void ProgressReactor::onProgress(size_t current, size_t max)
{
    // The messages carry 32 bits: larger values wrap.
    enqueue(static_cast<quint32>(current), static_cast<quint32>(max));
}

void ProgressReactor::enqueue(quint32 current, quint32 max)
{
    append([&](Rpc::ProgressResponse &item) {
        item.set_current(current);
        item.set_max(max);
    });
}

void ProgressReactor::OnWriteDone(bool ok)
{
    if (writeDone(ok))
        return;
    bool cancelled;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QObject::disconnect(m_connection);
        cancelled = m_cancelled;
    }
    Finish(cancelled ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected failure"));
}

void ProgressReactor::OnCancel()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
    }
    // Only there to have a write pending on the cancelled call: its failure
    // finishes the stream.
    enqueue(0, 0);
}

void ProgressReactor::OnDone()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QObject::disconnect(m_connection);
    }
    runBlocking([this] {
        // A notification already under way on the controller's thread may
        // still be waiting for the lock; a call queued behind it there
        // returns only after it has ended.
        if (m_controller && m_controller->m_connection)
            callOnThread(m_controller->m_context, [] {});
        delete this;
    });
}
