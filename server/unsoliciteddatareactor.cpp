#include "unsoliciteddatareactor.h"

#include "blockingwork.h"
#include "controller.h"

namespace {

const UnsolicitedType kinds[] = {UnsolicitedMessage, UnsolicitedInterrupt, UnsolicitedDataRecord};

} // namespace

UnsolicitedDataReactor::UnsolicitedDataReactor(std::shared_ptr<Controller> controller, int32_t type,
                                               std::string peer)
    : m_controller(std::move(controller))
    , m_type(type)
    , m_peer(std::move(peer))
{
    if (!m_controller) {
        Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Controller not connected!"));
        return;
    }
    // Subscribing waits for the controller's lock and link.
    runBlocking([this] { start(); });
}

void UnsolicitedDataReactor::start()
{
    bool subscribed;
    {
        QMutexLocker lock(&m_controller->m_mutex);
        for (UnsolicitedType kind : kinds)
            if (m_type & kind)
                ++m_controller->m_subscriptions[kind];
        subscribed = m_controller->subscribeUnion();
    }
    if (!subscribed) {
        // The kinds stay counted until the stream is done.
        Finish(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "Couldn't subscribe to unsolicited data!"));
        return;
    }

    Connection *connection = m_controller->m_connection;
    if (m_type & UnsolicitedMessage)
        m_connections << QObject::connect(
            connection, &Connection::messageReceived, connection,
            [this](QByteArray bytes) { onMessageReceived(bytes); }, Qt::DirectConnection);
    if (m_type & UnsolicitedInterrupt)
        m_connections << QObject::connect(
            connection, &Connection::interruptReceived, connection,
            [this](uint8_t status) { onInterruptReceived(status); }, Qt::DirectConnection);
    if (m_type & UnsolicitedDataRecord)
        m_connections << QObject::connect(
            connection, &Connection::dataRecordReceived, connection,
            [this](QByteArray bytes) { onDataRecordReceived(bytes); }, Qt::DirectConnection);

    // Only now does this client receive these kinds, so only now may
    // IsSubscribed say so.
    {
        QMutexLocker lock(&m_controller->m_mutex);
        m_controller->addPeerStream(m_peer, m_type);
        m_streaming = true;
    }
    // Until now nothing of the stream was written, so nothing could finish
    // it; a cancel that came meanwhile is acted on here.
    bool cancelled;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started = true;
        cancelled = m_cancelPending;
    }
    if (cancelled)
        OnCancel();
}

void UnsolicitedDataReactor::onMessageReceived(const QByteArray &bytes)
{
    enqueue(UnsolicitedMessage, bytes);
}

void UnsolicitedDataReactor::onInterruptReceived(uint8_t status)
{
    enqueue(UnsolicitedInterrupt, QByteArray(1, char(status)));
}

void UnsolicitedDataReactor::onDataRecordReceived(const QByteArray &bytes)
{
    enqueue(UnsolicitedDataRecord, bytes);
}

void UnsolicitedDataReactor::enqueue(int type, const QByteArray &bytes)
{
    append([&](Rpc::UnsolicitedDataResponse &item) {
        item.set_type(type);
        item.set_bytes(bytes.constData(), size_t(bytes.size()));
    });
}

void UnsolicitedDataReactor::OnWriteDone(bool ok)
{
    if (!writeDone(ok))
        Finish(grpc::Status::CANCELLED);
}

void UnsolicitedDataReactor::OnCancel()
{
    {
        // A stream that was refused is finished already; one that is still
        // subscribing takes the cancel when it is done.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_started) {
            m_cancelPending = true;
            return;
        }
    }
    // Only there to make a write fail on the cancelled call.
    enqueue(UnsolicitedMessage, QByteArrayLiteral("Canceled"));
}

void UnsolicitedDataReactor::OnDone()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &connection : m_connections)
            QObject::disconnect(connection);
    }
    runBlocking([this] {
        // Not under our own lock: a delivery may be waiting for it on the
        // controller's thread, and the resubscription queued there runs only
        // after that delivery has returned.
        if (m_controller) {
            QMutexLocker lock(&m_controller->m_mutex);
            for (UnsolicitedType kind : kinds)
                if (m_type & kind)
                    --m_controller->m_subscriptions[kind];
            if (m_streaming)
                m_controller->removePeerStream(m_peer, m_type);
            m_controller->subscribeUnion();
        }
        delete this;
    });
}
