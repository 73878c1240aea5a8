#include "ethernetconnection.h"

#include "socketoptions.h"

#include <QDeadlineTimer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <limits>

namespace {

constexpr quint16 controllerPort = 23;
constexpr int sendBufferSize = 450;
constexpr qsizetype pieceSize = 450;
// A piece whose predecessor has not left the send buffer within this time
// fails the write: the link is up but the controller takes nothing, and the
// controller's thread must not wait on it for ever.
constexpr int drainWait = 30000;

int boundedMs(qint64 milliseconds)
{
    return int(qBound(qint64(0), milliseconds, qint64(std::numeric_limits<int>::max())));
}

} // namespace

EthernetConnection::EthernetConnection(QObject *parent, const QString &address)
    : Connection(parent, address)
    , m_tcpSocket(new QTcpSocket(this))
    , m_udpSocket(new QUdpSocket(this))
{
    // A link that does not open leaves the reason in the last error; the
    // next write tries again.
    connectToController(boundedMs(m_connectTimeout));
}

EthernetConnection::~EthernetConnection()
{
    // Ask the controller to stop sending to a handle that is about to go.
    subscribe(UnsolicitedType(0));
    m_udpSocket->deleteLater();
}

Connection::Type EthernetConnection::type() const
{
    return Ethernet;
}

bool EthernetConnection::isConnected()
{
    if (m_tcpSocket->state() != QAbstractSocket::ConnectedState)
        return false;
    return m_handle == 0 || m_udpSocket->state() == QAbstractSocket::ConnectedState;
}

bool EthernetConnection::connectToController(int timeout)
{
    m_tcpSocket->connectToHost(m_address, controllerPort, QIODevice::ReadWrite,
                               QAbstractSocket::AnyIPProtocol);
    if (!m_tcpSocket->waitForConnected(qMax(timeout, 0))) {
        m_lastError = QStringLiteral("Error opening connection: ") + m_tcpSocket->errorString();
        return false;
    }
    m_localPort = m_tcpSocket->localPort();
    m_tcpSocket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, sendBufferSize);
    m_tcpSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return setKeepAlive(true, timeout);
}

bool EthernetConnection::setKeepAlive(bool on, int time)
{
    const qintptr socket = m_tcpSocket->socketDescriptor();
    const quint32 keepAliveTime = quint32(qMax(time, 0));
    if (int error = SocketOptions::setKeepAlive(socket, on, keepAliveTime, keepAliveTime / 10)) {
        m_lastError = QStringLiteral("Couldn't set TCP keepalive settings: Error %1").arg(error);
        return false;
    }
    if (int error = SocketOptions::setImmediateAck(socket)) {
        m_lastError = QStringLiteral("Couldn't set ACK frequency: Error %1").arg(error);
        return false;
    }
    m_keepAliveTime = time;
    return true;
}

bool EthernetConnection::setTimeout(qulonglong milliseconds)
{
    const int time = boundedMs(qint64(qMin<qulonglong>(milliseconds, std::numeric_limits<int>::max())));
    if (milliseconds != 0 && qint64(milliseconds) != m_keepAliveTime)
        setKeepAlive(true, time);
    return Connection::setTimeout(milliseconds);
}

bool EthernetConnection::reconnect()
{
    const quint32 oldPort = m_localPort;
    if (!connectToController(boundedMs(m_connectTimeout))) {
        m_lastError = QStringLiteral("Connection failed: ") + m_tcpSocket->errorString();
        return false;
    }
    const auto types = UnsolicitedType(m_subscribedTypes);
    if (m_subscribedTypes != 0 && !isSubscribed(types) && !subscribe(types)) {
        m_lastError = QStringLiteral("Couldn't resubscribe to unsolicited data");
        return false;
    }
    closeHandlesOfPort(oldPort);
    return true;
}

// The controller keeps the handles of a link it has not yet noticed is gone;
// they are the ones whose listing line names the old link's local port.
void EthernetConnection::closeHandlesOfPort(quint32 port)
{
    QByteArray listing = command("TH", "\r", commandTimeout());
    // On the same local port again, the line naming it is the new link
    // itself: closing it would cut the link just opened.
    if (port == m_localPort)
        return;
    listing.replace("\r\n", "\r");
    const QByteArray portText = "PORT " + QByteArray::number(port);
    for (const QByteArray &line : listing.split('\r')) {
        if (line.size() < 3 || !line.contains(portText))
            continue;
        command("IH" + line.mid(2, 1) + "=>-2", "\r", commandTimeout());
    }
}

bool EthernetConnection::write(QByteArray data, int)
{
    if (m_tcpSocket->state() == QAbstractSocket::UnconnectedState && !reconnect())
        return false;

    const qsizetype total = data.size();
    qsizetype offset = 0;
    while (offset < total || offset == 0) {
        if (offset > 0) {
            emit progress(size_t(offset - m_tcpSocket->bytesToWrite()), size_t(total));
            const QDeadlineTimer deadline(drainWait);
            while (m_tcpSocket->bytesToWrite() > 0) {
                if (m_tcpSocket->waitForBytesWritten(boundedMs(deadline.remainingTime())))
                    continue;
                if (m_tcpSocket->state() != QAbstractSocket::ConnectedState) {
                    m_lastError = QStringLiteral("Write failed: ") + m_tcpSocket->errorString();
                    return false;
                }
                if (deadline.hasExpired()) {
                    m_lastError = QStringLiteral("Write failed: the controller took no data for %1 ms")
                                      .arg(drainWait);
                    return false;
                }
            }
        }
        if (m_tcpSocket->write(data.mid(offset, pieceSize)) < 0) {
            m_lastError = QStringLiteral("Write failed: ") + m_tcpSocket->errorString();
            return false;
        }
        offset += pieceSize;
    }
    return true;
}

QByteArray EthernetConnection::read(int timeout)
{
    const qintptr socket = m_tcpSocket->socketDescriptor();
    SocketOptions::setImmediateAck(socket);
    // Bytes that came in while a write waited are already here; waiting for
    // more would lose them behind a timeout.
    if (m_tcpSocket->bytesAvailable() == 0 && !m_tcpSocket->waitForReadyRead(qMax(timeout, 0))) {
        m_lastError = QStringLiteral("Read failed: ") + m_tcpSocket->errorString();
        return QByteArray();
    }
    const QByteArray bytes = m_tcpSocket->readAll();
    SocketOptions::setImmediateAck(socket);
    return bytes;
}
