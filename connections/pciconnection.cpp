#include "pciconnection.h"

#include "driver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEvent>

#include <utility>

namespace {

// Writes longer than this report their progress.
constexpr qsizetype progressThreshold = 450;
// How long an aborted exchange may take to read off what the card still
// holds of it; a controller that never stops sending ends it too.
constexpr int abortDrainLimit = 500;

} // namespace

PciConnection::PciConnection(QObject *parent, const QString &address)
    : SerializedConnection(parent, address)
    , m_driver(new Driver(this, address))
{
    // Queued: the driver's thread never runs our code, and what it reports
    // is sorted and emitted here, on the connection's thread.
    QObject::connect(m_driver, &Driver::dataReceived, this, &SerializedConnection::processData,
                     Qt::QueuedConnection);
    QObject::connect(m_driver, &Driver::interruptReceived, this, &Connection::interruptReceived,
                     Qt::QueuedConnection);
    QObject::connect(m_driver, &Driver::dataRecordReceived, this, &Connection::dataRecordReceived,
                     Qt::QueuedConnection);
    // Started only now, so nothing the thread reports comes before the
    // connections above.
    if (m_driver->isOpen())
        m_driver->start();
}

PciConnection::~PciConnection()
{
    // The card's byte stream outlives this connection: a reply still owed
    // would reach the next connection to it, as the answer to its first
    // command. It is awaited, for the usual bound, and dropped here.
    if (isConnected())
        settleOwedReply();
    // The thread ends before the rest of the connection goes.
    delete std::exchange(m_driver, nullptr);
}

Connection::Type PciConnection::type() const
{
    return Pci;
}

bool PciConnection::isConnected()
{
    return m_driver && m_driver->isOpen();
}

QString PciConnection::errorString() const
{
    if (!m_lastError.isNull() || !m_driver)
        return Connection::errorString();
    return m_driver->error();
}

bool PciConnection::write(QByteArray data, int timeout)
{
    if (data.isEmpty())
        return true;
    // Without a device every try fails at once; waiting out the timeout
    // would only spin.
    if (!isConnected())
        return false;
    const qsizetype size = data.size();
    QByteArray rest = data;
    QElapsedTimer clock;
    clock.start();
    while (!rest.isEmpty()) {
        QElapsedTimer poll;
        poll.start();
        const qint64 taken = m_driver->write(rest);
        if (taken <= 0) {
            if (clock.elapsed() >= timeout || isInterrupted())
                return false;
            Driver::paceFailedPoll(poll);
            continue;
        }
        clock.restart();
        rest.remove(0, qsizetype(taken));
        if (!rest.isEmpty() && size > progressThreshold)
            emit progress(size_t(size - rest.size()), size_t(size));
    }
    return true;
}

QByteArray PciConnection::read(int timeout)
{
    if (!isConnected())
        return QByteArray();
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        takeQueued();
        if (!m_reply.isEmpty())
            return std::exchange(m_reply, QByteArray());
        // Each read of the card waits a few milliseconds at most, so an
        // interrupt is seen promptly.
        if (clock.elapsed() > timeout || isInterrupted())
            return QByteArray();
        QElapsedTimer poll;
        poll.start();
        const QByteArray data = m_driver->read();
        if (!data.isEmpty()) {
            takeQueued();
            processData(data);
        } else {
            Driver::paceFailedPoll(poll);
        }
    }
}

bool PciConnection::writeFirmware(QByteArray image)
{
    initialize();
    command(loaderUnlockText, "\r", 2000);
    write(image, 10000);
    m_driver->init();
    return !command(QByteArray(), "\r", 10000).isNull();
}

bool PciConnection::isSubscribed(UnsolicitedType)
{
    return true;
}

bool PciConnection::subscribe(UnsolicitedType types)
{
    if (types == 0) {
        m_lastError = QStringLiteral("Unsolicited data is always enabled on Pci controllers!");
        return false;
    }
    command("CW1", "\r", 10000);
    return true;
}

void PciConnection::discardPendingReplies()
{
    // Messages among the chunks still queued are emitted; the rest is stale.
    takeQueued();
    SerializedConnection::discardPendingReplies();
}

void PciConnection::abortLink()
{
    // The card has no link to drop. What it still holds of the broken
    // exchange is read off and dropped, messages among it still go out, and
    // the stream starts afresh.
    if (!isConnected())
        return;
    takeQueued();
    const QDeadlineTimer limit(abortDrainLimit);
    for (QByteArray data = m_driver->read(); !data.isEmpty() && !limit.hasExpired(); data = m_driver->read())
        processData(data);
    takeQueued();
    resetStream();
}

void PciConnection::takeQueued()
{
    // Only the driver's queued signals are posted to this object; nothing
    // else runs here, least of all another operation.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}
