#include "ethernetconnection.h"

#include "datagramsorter.h"
#include "socketoptions.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QUdpSocket>

#include <cmath>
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

// A number the controller printed, truncated toward zero; what does not fit
// in 32 bits reads as the most negative value, which no check expects.
qint32 printedInt32(const QByteArray &text, bool *ok = nullptr)
{
    bool read = false;
    double value = text.trimmed().toDouble(&read);
    if (ok)
        *ok = read;
    if (!read)
        return 0;
    value = std::trunc(value);
    if (!(value >= std::numeric_limits<qint32>::min() && value <= std::numeric_limits<qint32>::max()))
        return std::numeric_limits<qint32>::min();
    return qint32(value);
}

// The reply without its end mark.
QByteArray replyText(const QByteArray &reply)
{
    return reply.isEmpty() ? reply : reply.chopped(1);
}

} // namespace

EthernetConnection::EthernetConnection(QObject *parent, const QString &address)
    : Connection(parent, address)
    , m_tcpSocket(new QTcpSocket(this))
    , m_udpSocket(new QUdpSocket(this))
{
    QObject::connect(
        m_udpSocket, &QUdpSocket::readyRead, this, [this] { readDatagrams(); }, Qt::DirectConnection);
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

bool EthernetConnection::openUnsolicitedHandle()
{
    const bool wasConnected = m_udpSocket->state() == QAbstractSocket::ConnectedState;
    const QByteArray listing = command("TH", "\r", commandTimeout());
    // No listing is no answer, not a controller without free handles: the
    // exchange's own reason stays.
    if (listing.isNull())
        return false;
    const QString text = QString::fromUtf8(listing);
    if (wasConnected && text.contains(QString::number(m_udpSocket->localPort())))
        return true;

    // The letter stands two places before the word; a listing with no room
    // for it there names no handle we could open.
    const qsizetype available = text.indexOf(QLatin1String("AVAILABLE"));
    if (available < 2 || text.at(available - 2).unicode() > 255) {
        m_lastError = QStringLiteral("No handles available on controller!");
        return false;
    }
    // A socket left bound by an earlier attempt keeps its port; binding it
    // again would fail every later attempt.
    if (m_udpSocket->state() == QAbstractSocket::UnconnectedState
        && !m_udpSocket->bind(m_tcpSocket->localAddress(), 0)) {
        m_lastError = QStringLiteral("Error binding socket: ") + m_udpSocket->errorString();
        return false;
    }
    m_handle = char(text.at(available - 2).unicode());

    const QHostAddress localAddress(m_tcpSocket->localAddress().toIPv4Address());
    const QByteArray letter(1, m_handle);
    const QByteArray open = "IH" + letter + "=" + localAddress.toString().toLatin1().replace('.', ',') + "<"
        + QByteArray::number(m_udpSocket->localPort()) + ">1";
    if (command(open, "\r", commandTimeout()).isNull()) {
        m_lastError = QStringLiteral("Unable to open UDP handle on the controller");
        return false;
    }

    const QList<QByteArray> lines = command("TH", "\r", commandTimeout()).split('\n');
    const int index = m_handle - 'A' + 1;
    quint16 controllerPort = 0;
    if (index >= 1 && index < lines.size()) {
        const QList<QByteArray> words = lines.at(index).split(' ');
        if (words.size() >= 4)
            controllerPort = words.at(3).trimmed().toUShort();
    }
    // Without the controller's port the socket would take datagrams from
    // nowhere while the subscription looked fine.
    if (controllerPort == 0) {
        m_lastError = QStringLiteral("Unable to open UDP handle on the controller");
        return false;
    }

    if (wasConnected) {
        // Dropping the old peer closes the socket; the controller was just
        // told this port, so the socket takes it again.
        const QHostAddress address = m_udpSocket->localAddress();
        const quint16 port = m_udpSocket->localPort();
        m_udpSocket->disconnectFromHost();
        if (!m_udpSocket->bind(address, port)) {
            m_lastError = QStringLiteral("Error binding socket: ") + m_udpSocket->errorString();
            return false;
        }
    }
    m_udpSocket->connectToHost(m_address, controllerPort);
    if (m_udpSocket->state() != QAbstractSocket::ConnectedState
        && !m_udpSocket->waitForConnected(boundedMs(m_connectTimeout))) {
        m_lastError = QStringLiteral("Unable to open UDP handle on the controller");
        return false;
    }
    // The first datagram lets the controller see the way back.
    m_udpSocket->write("\n");
    return true;
}

bool EthernetConnection::subscribe(UnsolicitedType types)
{
    if (types == 0 && m_udpSocket->state() == QAbstractSocket::ConnectedState) {
        command("IH" + QByteArray(1, m_handle) + "=>-1", "\r", commandTimeout());
        m_handle = 0;
        m_subscribedTypes = 0;
        m_udpSocket->disconnectFromHost();
        return true;
    }
    if (isSubscribed(types))
        return true;
    if (!openUnsolicitedHandle())
        return false;
    m_subscribedTypes = quint32(types);

    const QByteArray letter(1, m_handle);
    const QByteArray number = QByteArray::number(m_handle - 'A');
    // Every kind is routed on or off, even after a failure, so the
    // controller never keeps a route from before.
    const QByteArray routes[] = {
        types & UnsolicitedMessage ? "CF" + letter : QByteArray("CFS"),
        types & UnsolicitedInterrupt ? "EI,," + number : QByteArray("EI,,-1"),
        types & UnsolicitedDataRecord ? "DR," + number : QByteArray("DR0"),
    };
    bool routed = true;
    for (const QByteArray &route : routes)
        routed = !command(route, "\r", commandTimeout()).isNull() && routed;
    return routed;
}

bool EthernetConnection::isSubscribed(UnsolicitedType types)
{
    if (m_handle == 0)
        return types == 0;
    if (types == 0)
        return false;

    const QByteArray letter(1, m_handle);
    const QByteArray reply =
        command("MG_IH" + letter + " 0;MG_IH" + letter + " 1; MG_IH" + letter + " 2", "\r", commandTimeout());
    // Each of the three statements ends with its own mark; counting the
    // reply's last one would leave an empty third value and never match.
    const QList<QByteArray> parts = replyText(reply).split(':');
    if (parts.size() != 3)
        return false;
    const qint32 target = printedInt32(parts.at(0));
    const qint32 port = printedInt32(parts.at(1));
    const qint32 open = printedInt32(parts.at(2));
    if (open == 0 || target != qint32(m_udpSocket->localAddress().toIPv4Address())
        || port != qint32(m_udpSocket->localPort()))
        return false;

    bool subscribed = true;
    if (types & UnsolicitedMessage) {
        const QByteArray route = command("CF?", "\r", commandTimeout());
        subscribed = !route.isEmpty() && route.at(0) == m_handle;
    }
    if (types & UnsolicitedInterrupt)
        subscribed = false;
    if (types & UnsolicitedDataRecord) {
        // No answer is not handle A, whose number is 0.
        bool ok = false;
        const double route = replyText(command("MG_DR1", "\r", commandTimeout())).trimmed().toDouble(&ok);
        if (!ok || qRound(route) != m_handle - 'A')
            subscribed = false;
    }
    return subscribed;
}

void EthernetConnection::readDatagrams()
{
    QList<QByteArray> pass;
    while (m_udpSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_udpSocket->receiveDatagram();
        // A receive error is not a datagram; the loop must not spin on it.
        if (!datagram.isValid())
            break;
        pass.append(datagram.data());
    }
    for (const DatagramSorter::Item &item : DatagramSorter::sort(pass)) {
        switch (item.type) {
        case UnsolicitedInterrupt:
            emit interruptReceived(uint8_t(item.bytes.at(0)));
            break;
        case UnsolicitedDataRecord:
            emit dataRecordReceived(item.bytes);
            break;
        default:
            emit messageReceived(item.bytes);
            break;
        }
    }
}

bool EthernetConnection::downloadFirmware(QByteArray image, bool enhanced)
{
    // The loader holds the link quiet while it writes flash; keepalive
    // probes would end the link meanwhile.
    setKeepAlive(false, commandTimeout());
    command(enhanced ? QByteArray(loaderUnlockCommand) + ",1" : QByteArray(loaderUnlockCommand), "\r", 2000);
    const bool done = enhanced ? writeFirmwareLines(image) : writeFirmware(image);
    setKeepAlive(true, commandTimeout());
    return done;
}

// Line by line, each paced by the controller's answer; only the end decides.
bool EthernetConnection::writeFirmwareLines(const QByteArray &image)
{
    const size_t size = size_t(image.size());
    QList<QByteArray> lines = image.split('\n');
    const QByteArray first = lines.takeFirst();
    size_t current = size_t(first.size()) + 1;
    write(first + '\n', 10000);
    read(10000);
    // The loader erases its flash after the first line.
    pause(2000);

    while (!lines.isEmpty() && !lines.first().isEmpty()) {
        emit progress(current, size);
        const QByteArray line = lines.takeFirst();
        current += size_t(line.size()) + 1;
        write(line + '\n', 10000);
        read(10000);
    }

    if (!read(10000).isEmpty())
        return true;
    return !command(QByteArray(), "\r", 1000).isNull();
}
