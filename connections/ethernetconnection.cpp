#include "ethernetconnection.h"

#include "datagramsorter.h"
#include "lostlinks.h"
#include "printednumber.h"
#include "socketoptions.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QScopeGuard>
#include <QScopedValueRollback>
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
// How long a goodbye that a stop has cut short waits for a link of its own.
constexpr int goodbyeLinkWait = 1000;
// A controller has few handles (eight is usual), so no more lost links than
// that can still hold one; past this many the oldest is forgotten.
constexpr qsizetype lostLinkLimit = 16;
// Room for bursts of unsolicited datagrams while the thread is busy with
// other work: thousands of small datagrams.
constexpr int udpReceiveBufferSize = 4 * 1024 * 1024;

int boundedMs(qint64 milliseconds)
{
    return int(qBound(qint64(0), milliseconds, qint64(std::numeric_limits<int>::max())));
}

// The reply without its end mark.
QByteArray replyText(const QByteArray &reply)
{
    return reply.isEmpty() ? reply : reply.chopped(1);
}

} // namespace

EthernetConnection::EthernetConnection(QObject *parent, const QString &address,
                                       std::shared_ptr<LostLinks> lostLinks)
    : Connection(parent, address)
    , m_tcpSocket(new QTcpSocket(this))
    , m_udpSocket(new QUdpSocket(this))
    , m_lostLinkRecord(std::move(lostLinks))
{
    // A controller is reached straight, never through a proxy named in the
    // environment; this also spares every link the proxy lookup.
    m_tcpSocket->setProxy(QNetworkProxy::NoProxy);
    m_udpSocket->setProxy(QNetworkProxy::NoProxy);
    QObject::connect(
        m_udpSocket, &QUdpSocket::readyRead, this, [this] { readDatagrams(); }, Qt::DirectConnection);
    if (m_lostLinkRecord)
        m_lostLinks = m_lostLinkRecord->take();
    // A link that does not open leaves the reason in the last error; the
    // next write tries again.
    if (connectToController(boundedMs(m_connectTimeout)) && !m_lostLinks.isEmpty()) {
        // The handles that links lost before this connection left: a link
        // that drops meanwhile fails this, and the next write restores it.
        const QScopedValueRollback<bool> reconnecting(m_reconnecting, true);
        closeHandlesOfLostLinks();
    }
}

EthernetConnection::~EthernetConnection()
{
    // Nothing is handed on from an object on its way out, even while the
    // goodbye below waits for its replies.
    m_udpSocket->disconnect(this);
    // Ask the controller to stop sending to a handle that is about to go.
    m_goodbye = true;
    subscribe(UnsolicitedType(0));
    // A link that has dropped leaves its handle on the controller if the
    // controller has not noticed; the next connection to the device closes
    // it.
    if (linkDown())
        rememberLostLink();
    if (m_lostLinkRecord)
        m_lostLinkRecord->put(m_lostLinks);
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

// A new link does not take the port of a lost one while another is free:
// the controller would list the two with the same far end. With no other
// port to take, it takes that one, and the restore tells the two lines
// apart by their letters.
bool EthernetConnection::openLink(int timeout, QString *reason)
{
    std::vector<std::unique_ptr<QTcpSocket>> holders = holdLostPorts();
    bool timedOut = false;
    if (connectOnce(timeout, reason, &timedOut) || holders.empty() || timedOut)
        return m_tcpSocket->state() == QAbstractSocket::ConnectedState;
    holders.clear();
    return connectOnce(timeout, reason, &timedOut);
}

// Sockets bound to the lost links' ports, which keeps a link opened
// meanwhile off them.
std::vector<std::unique_ptr<QTcpSocket>> EthernetConnection::holdLostPorts() const
{
    std::vector<std::unique_ptr<QTcpSocket>> holders;
    QList<quint16> held;
    for (const HandleListing::Link &link : m_lostLinks) {
        if (link.port == 0 || link.address == 0 || held.contains(link.port))
            continue;
        auto holder = std::make_unique<QTcpSocket>();
        holder->setProxy(QNetworkProxy::NoProxy);
        // A port in use elsewhere cannot be held; the lines are told apart.
        if (holder->bind(QHostAddress(link.address), link.port)) {
            held.append(link.port);
            holders.push_back(std::move(holder));
        }
    }
    return holders;
}

bool EthernetConnection::connectOnce(int timeout, QString *reason, bool *timedOut)
{
    m_tcpSocket->connectToHost(m_address, controllerPort, QIODevice::ReadWrite,
                               QAbstractSocket::AnyIPProtocol);
    waitLocally(
        [this] {
            const auto state = m_tcpSocket->state();
            return state == QAbstractSocket::ConnectedState || state == QAbstractSocket::UnconnectedState;
        },
        timeout);
    if (m_tcpSocket->state() == QAbstractSocket::ConnectedState)
        return true;
    *timedOut = m_tcpSocket->state() != QAbstractSocket::UnconnectedState;
    *reason = m_tcpSocket->state() == QAbstractSocket::UnconnectedState
        ? m_tcpSocket->errorString()
        : QStringLiteral("Socket operation timed out");
    m_tcpSocket->abort();
    return false;
}

bool EthernetConnection::applyLinkSettings(int timeout)
{
    m_localPort = m_tcpSocket->localPort();
    bool ipv4 = false;
    const quint32 address = m_tcpSocket->localAddress().toIPv4Address(&ipv4);
    m_localAddress = ipv4 ? address : 0;
    m_linkHandle = 0;
    m_tcpSocket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, sendBufferSize);
    m_tcpSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return setKeepAlive(true, timeout);
}

bool EthernetConnection::connectToController(int timeout)
{
    QString reason;
    if (!openLink(timeout, &reason)) {
        m_lastError = QStringLiteral("Error opening connection: ") + reason;
        return false;
    }
    m_linkUp = true;
    return applyLinkSettings(timeout);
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
    // The commands below write through this link again; one of them finding
    // it gone must fail, not start a reconnection of its own (a controller
    // that accepts and drops every link would otherwise recurse for ever).
    const QScopedValueRollback<bool> reconnecting(m_reconnecting, true);
    rememberLostLink();
    // A restore that fails loses its own link too: write() drops it.
    auto lostToo = qScopeGuard([this] { rememberLostLink(); });
    const int timeout = boundedMs(m_connectTimeout);
    QString reason;
    if (!openLink(timeout, &reason) || !applyLinkSettings(timeout)) {
        m_lastError = QStringLiteral("Connection failed: ")
            + (reason.isNull() ? m_tcpSocket->errorString() : reason);
        return false;
    }
    // Before the subscription, which may need one of the handles they hold.
    if (!closeHandlesOfLostLinks())
        return false;
    const auto types = UnsolicitedType(m_subscribedTypes);
    if (m_subscribedTypes != 0 && !isSubscribed(types) && !subscribe(types)) {
        m_lastError = QStringLiteral("Couldn't resubscribe to unsolicited data");
        return false;
    }
    if (!restoreHolds())
        return false;
    lostToo.dismiss();
    return true;
}

// False when one of the restore's own commands ended without its reply, the
// client gave up meanwhile, or the new link is gone already: a failed
// restore.
bool EthernetConnection::restoreHolds() const
{
    return !owesReply() && !isInterrupted() && m_tcpSocket->state() == QAbstractSocket::ConnectedState;
}

HandleListing::Link EthernetConnection::currentLink() const
{
    return {m_localAddress, quint16(m_localPort), m_linkHandle};
}

void EthernetConnection::rememberLostLink()
{
    const HandleListing::Link link = currentLink();
    if (link.port == 0 || m_lostLinks.contains(link))
        return;
    m_lostLinks.append(link);
    if (m_lostLinks.size() > lostLinkLimit)
        m_lostLinks.removeFirst();
}

// The controller keeps the handles of a link it has not noticed is gone:
// the command-link handles whose line names a lost link's address and port
// as its far end. Those of every link lost since the last restore that got
// through are closed, not only the last one's, and never another host's,
// our UDP handle or the new link's own; false when the restore fails
// meanwhile, and they are looked for again next time.
bool EthernetConnection::closeHandlesOfLostLinks()
{
    const QList<HandleListing::Handle> handles = HandleListing::handles(command("TH", "\r", commandTimeout()));
    if (!restoreHolds())
        return false;
    const HandleListing::Cleanup cleanup = HandleListing::cleanup(handles, m_lostLinks, currentLink());
    m_linkHandle = cleanup.linkHandle;
    for (const char letter : cleanup.close)
        command("IH" + QByteArray(1, letter) + "=>-2", "\r", commandTimeout());
    if (!restoreHolds())
        return false;
    m_lostLinks = cleanup.left;
    return true;
}

// A listing read on the link in use tells the letter of its handle, which
// tells its line from a lost link's with the same port once it is lost.
void EthernetConnection::noteLinkHandle(const QList<HandleListing::Handle> &handles)
{
    if (m_tcpSocket->state() != QAbstractSocket::ConnectedState)
        return;
    if (const char letter = HandleListing::linkHandle(handles, m_lostLinks, currentLink()))
        m_linkHandle = letter;
}

void EthernetConnection::discardPendingReplies()
{
    // A dropped link has nothing to drop, and Qt warns of a skip on it.
    if (m_tcpSocket->isOpen())
        m_tcpSocket->skip(m_tcpSocket->bytesAvailable());
    if (m_tcpSocket->state() == QAbstractSocket::ConnectedState)
        SocketOptions::discardInput(m_tcpSocket->socketDescriptor());
}

void EthernetConnection::owedReplyMissed()
{
    // The reply may still come on this link; on a new one it never can.
    abortLink();
}

void EthernetConnection::abortLink()
{
    // Unsent bytes go with the socket. The handle letter and the mask stay,
    // so the next write restores the subscription on the new link.
    m_tcpSocket->abort();
}

bool EthernetConnection::linkDown() const
{
    return m_tcpSocket->state() != QAbstractSocket::ConnectedState;
}

bool EthernetConnection::dropDownloadRemains()
{
    // What the controller still sends for the download goes with the link;
    // the next write opens a new one.
    abortLink();
    return true;
}

bool EthernetConnection::write(QByteArray data, int)
{
    if (m_tcpSocket->state() == QAbstractSocket::UnconnectedState) {
        if (m_reconnecting) {
            m_lastError = QStringLiteral("Connection failed: the link dropped while it was being restored");
            return false;
        }
        // Mid-download the restore's commands would reach the controller as
        // the download's; the download fails instead.
        if (m_downloadUnderway) {
            downloadLinkLost();
            return false;
        }
        if (m_linkUp) {
            m_linkUp = false;
            qInfo("The command link to %s is down; the next command restores it", qPrintable(m_address));
        }
        // A goodbye that a stop has cut short restores nothing: every wait
        // of the restore would end at once. What it closes must still reach
        // the controller, or the handle stays taken there; it goes out on a
        // link of its own.
        if (m_goodbye && isInterrupted()) {
            rememberLostLink();
            if (!openGoodbyeLink())
                return false;
        } else if (!restoreLink()) {
            return false;
        }
    }

    const qsizetype total = data.size();
    qsizetype offset = 0;
    while (offset < total || offset == 0) {
        if (offset > 0) {
            emit progress(size_t(offset - m_tcpSocket->bytesToWrite()), size_t(total));
            const bool drained = waitLocally(
                [this] {
                    return m_tcpSocket->bytesToWrite() == 0
                        || m_tcpSocket->state() != QAbstractSocket::ConnectedState;
                },
                drainWait);
            // A write that stops halfway drops the link: the rest must never
            // reach the controller glued to a later command.
            if (m_tcpSocket->state() != QAbstractSocket::ConnectedState) {
                m_lastError = QStringLiteral("Write failed: ") + m_tcpSocket->errorString();
                abortLink();
                return false;
            }
            if (!drained) {
                m_lastError = QStringLiteral("Write failed: the controller took no data for %1 ms").arg(drainWait);
                abortLink();
                return false;
            }
        }
        if (m_tcpSocket->write(data.constData() + offset, qMin(pieceSize, total - offset)) < 0) {
            m_lastError = QStringLiteral("Write failed: ") + m_tcpSocket->errorString();
            abortLink();
            return false;
        }
        // To the kernel now, not when the thread next waits.
        m_tcpSocket->flush();
        offset += pieceSize;
    }
    return true;
}

// Restores a dropped link before a write; false, with the link dropped again,
// when the restore fails.
bool EthernetConnection::restoreLink()
{
    // A failed restore (its own command left a reply owed, the client
    // gave up meanwhile, or the link opened but could not be set up)
    // writes nothing of this command: the link is dropped, so that a
    // late reply reaches nobody and the next write tries the whole way
    // once more. The restore's own commands owe their replies, whatever
    // the data being written expects.
    const QScopedValueRollback<bool> ownCommands(m_noReplyExpected, false);
    if (!reconnect()) {
        abortLink();
        forgetOwedReply();
        return false;
    }
    m_linkUp = true;
    return true;
}

// A link for a goodbye alone, with no restore on it: the stop's interrupt
// ends every other wait at once, but this connect is waited for, within a
// bound of its own, so the goodbye still reaches the controller.
bool EthernetConnection::openGoodbyeLink()
{
    clearInterrupt();
    QString reason;
    const bool opened = openLink(qMin(boundedMs(m_connectTimeout), goodbyeLinkWait), &reason);
    interrupt();
    if (!opened)
        m_lastError = QStringLiteral("Connection failed: ") + reason;
    return opened;
}

QByteArray EthernetConnection::read(int timeout)
{
    // Linux leaves quick acknowledgement as soon as we send, so it is armed
    // once per read, before the reply that ends the wait arrives.
    if (m_tcpSocket->state() == QAbstractSocket::ConnectedState)
        SocketOptions::setImmediateAck(m_tcpSocket->socketDescriptor());
    // Bytes that came in while a write waited are already here.
    const bool arrived = waitLocally(
        [this] {
            return m_tcpSocket->bytesAvailable() > 0 || m_tcpSocket->state() != QAbstractSocket::ConnectedState;
        },
        timeout);
    if (m_tcpSocket->bytesAvailable() == 0) {
        m_lastError = QStringLiteral("Read failed: ")
            + (arrived ? m_tcpSocket->errorString() : QStringLiteral("Network operation timed out"));
        return QByteArray();
    }
    return m_tcpSocket->readAll();
}

bool EthernetConnection::bindUdp(const QHostAddress &address, quint16 port)
{
    if (!m_udpSocket->bind(address, port)) {
        m_lastError = QStringLiteral("Error binding socket: ") + m_udpSocket->errorString();
        return false;
    }
    // Best effort: without it the system's usual size holds.
    SocketOptions::setReceiveBuffer(m_udpSocket->socketDescriptor(), udpReceiveBufferSize);
    return true;
}

// Whether our handle's own line is a UDP handle that sends to our socket's
// address and port. Another host's line may carry the same number.
bool EthernetConnection::listsOurHandle(const QList<HandleListing::Handle> &handles) const
{
    bool ipv4 = false;
    const quint32 address = m_udpSocket->localAddress().toIPv4Address(&ipv4);
    const quint16 port = m_udpSocket->localPort();
    return ipv4 && port != 0 && HandleListing::lists(handles, m_handle, HandleListing::Handle::Udp, address, port);
}

// Only an opening that is complete leaves the socket connected, to the
// handle's port; one that fails part-way leaves it bound to its port and
// connected to nothing.
bool EthernetConnection::openUnsolicitedHandle()
{
    const bool wasConnected = m_udpSocket->state() == QAbstractSocket::ConnectedState;
    // A listing that never comes offers no free handle either.
    QByteArray listing = command("TH", "\r", commandTimeout());
    const QList<HandleListing::Handle> handles = HandleListing::handles(listing);
    noteLinkHandle(handles);
    if (wasConnected && listsOurHandle(handles))
        return true;

    if (!wasConnected && listsOurHandle(handles)) {
        // An opening that failed part-way left the handle open on the
        // controller, at a port the socket never heard of: closed, and
        // opened afresh below.
        if (command("IH" + QByteArray(1, m_handle) + "=>-1", "\r", commandTimeout()).isNull()) {
            m_lastError = QStringLiteral("Unable to open UDP handle on the controller");
            return false;
        }
        listing = command("TH", "\r", commandTimeout());
    }

    const char letter = HandleListing::firstAvailable(listing);
    if (letter == 0) {
        m_lastError = QStringLiteral("No handles available on controller!");
        return false;
    }
    if (wasConnected) {
        // The socket takes from no handle until this opening is complete, so
        // that a half-made one is never taken for it. Dropping the peer
        // closes the socket; it takes its port again, which the controller
        // is about to be told.
        const QHostAddress address = m_udpSocket->localAddress();
        const quint16 localPort = m_udpSocket->localPort();
        m_udpSocket->disconnectFromHost();
        if (!bindUdp(address, localPort))
            return false;
    } else if (m_udpSocket->state() == QAbstractSocket::UnconnectedState
               && !bindUdp(m_tcpSocket->localAddress(), 0)) {
        // A socket left bound by an earlier attempt keeps its port; binding
        // it again would fail every later attempt.
        return false;
    }
    m_handle = letter;

    const QHostAddress localAddress(m_tcpSocket->localAddress().toIPv4Address());
    const QByteArray open = "IH" + QByteArray(1, m_handle) + "="
        + localAddress.toString().toLatin1().replace('.', ',') + "<"
        + QByteArray::number(m_udpSocket->localPort()) + ">1";
    if (command(open, "\r", commandTimeout()).isNull()) {
        m_lastError = QStringLiteral("Unable to open UDP handle on the controller");
        return false;
    }

    // Without the controller's port the socket would take datagrams from
    // nowhere while the subscription looked fine.
    const quint16 port = HandleListing::controllerPort(command("TH", "\r", commandTimeout()), m_handle);
    if (port == 0) {
        m_lastError = QStringLiteral("Unable to open UDP handle on the controller");
        return false;
    }

    m_udpSocket->connectToHost(m_address, port);
    const bool connected = waitLocally(
        [this] {
            const auto state = m_udpSocket->state();
            return state == QAbstractSocket::ConnectedState || state == QAbstractSocket::UnconnectedState;
        },
        boundedMs(m_connectTimeout));
    if (!connected || m_udpSocket->state() != QAbstractSocket::ConnectedState) {
        m_lastError = QStringLiteral("Unable to open UDP handle on the controller");
        return false;
    }
    // The first datagram lets the controller see the way back.
    m_udpSocket->write("\n");
    return true;
}

// Ends the subscription and lets the handle go.
bool EthernetConnection::closeUnsolicitedHandle()
{
    const QByteArray letter(1, m_handle);
    // The subscription ends here whatever comes of the close.
    m_subscribedTypes = 0;
    if (m_udpSocket->state() == QAbstractSocket::ConnectedState) {
        command("IH" + letter + "=>-1", "\r", commandTimeout());
    } else {
        // An opening that did not finish may have left the handle open on
        // the controller. It is closed only while its line still names our
        // port: the letter may since have gone to another client.
        const QList<HandleListing::Handle> handles = HandleListing::handles(command("TH", "\r", commandTimeout()));
        if (lastCommandWritten() && listsOurHandle(handles))
            command("IH" + letter + "=>-1", "\r", commandTimeout());
    }
    // A close that never went out (its turn was cut short, the link was
    // down) leaves the handle ours, so that the goodbye closes it.
    if (!lastCommandWritten())
        return false;
    m_handle = 0;
    m_udpSocket->abort();
    return true;
}

bool EthernetConnection::subscribe(UnsolicitedType types)
{
    if (types == 0) {
        // With no letter held, nothing is open; never open a handle to close it.
        return m_handle == 0 || closeUnsolicitedHandle();
    }
    if (isSubscribed(types))
        return true;
    if (!openUnsolicitedHandle())
        return false;
    m_subscribedTypes = quint32(types);

    const QByteArray letter(1, m_handle);
    const QByteArray number = QByteArray::number(m_handle - 'A');
    const bool wanted[] = {bool(types & UnsolicitedMessage), bool(types & UnsolicitedInterrupt),
                           bool(types & UnsolicitedDataRecord)};
    // Every kind is routed on or off, even after a failure, so the
    // controller never keeps a route from before.
    const QByteArray routes[] = {
        wanted[0] ? "CF" + letter : QByteArray("CFS"),
        wanted[1] ? "EI,," + number : QByteArray("EI,,-1"),
        wanted[2] ? "DR," + number : QByteArray("DR0"),
    };
    bool routed = true;
    for (int kind = 0; kind < 3; ++kind) {
        const QByteArray reply = command(routes[kind], "\r", commandTimeout());
        // A wanted kind whose route is refused would never come. A kind
        // routed off needs only an answer: a refusal there silences nothing.
        const bool refused = wanted[kind] && reply.endsWith('?');
        if (refused)
            m_lastError = QStringLiteral("The controller refused to route unsolicited data: ")
                + QString::fromLatin1(routes[kind]);
        routed = !reply.isNull() && !refused && routed;
    }
    return routed;
}

bool EthernetConnection::isSubscribed(UnsolicitedType types)
{
    if (m_handle == 0)
        return types == 0;
    if (types == 0)
        return false;
    // Only a complete opening connects the socket: without one the handle
    // the controller lists may be half-made, one the socket never heard of.
    if (m_udpSocket->state() != QAbstractSocket::ConnectedState)
        return false;

    const QByteArray letter(1, m_handle);
    const QByteArray reply =
        command("MG_IH" + letter + " 0;MG_IH" + letter + " 1; MG_IH" + letter + " 2", "\r", commandTimeout());
    // Each of the three statements ends with its own mark; counting the
    // reply's last one would leave an empty third value and never match.
    const QList<QByteArray> parts = replyText(reply).split(':');
    if (parts.size() != 3)
        return false;
    const qint32 target = PrintedNumber::truncatedInt32(parts.at(0));
    const qint32 port = PrintedNumber::truncatedInt32(parts.at(1));
    const qint32 open = PrintedNumber::truncatedInt32(parts.at(2));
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
        const std::optional<qint64> route = PrintedNumber::nearest(replyText(command("MG_DR1", "\r", commandTimeout())));
        if (!route || *route != m_handle - 'A')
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
    // Loader steps owe nothing: the loader may take a step without a word.
    const QScopedValueRollback<bool> loaderSteps(m_noReplyExpected, true);
    // The loader holds the link quiet while it writes flash; keepalive
    // probes would end the link meanwhile.
    setKeepAlive(false, commandTimeout());
    command(enhanced ? QByteArray(loaderUnlockCommand) + ",1" : QByteArray(loaderUnlockCommand), "\r", 2000);
    // Not written (a link that could not be restored): nothing of the image
    // goes out.
    if (!lastCommandWritten())
        return false;
    bool done = false;
    {
        const QScopedValueRollback<bool> underway(m_downloadUnderway, true);
        done = enhanced ? writeFirmwareLines(image) : writeFirmware(image);
    }
    // A link lost on the way has nothing to switch back; the next one gets
    // keepalive as it opens.
    if (!linkDown())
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
    // With the link gone nothing more can reach the loader.
    if (downloadLinkLost())
        return false;
    // The loader erases its flash after the first line.
    pause(2000);

    while (!lines.isEmpty() && !lines.first().isEmpty()) {
        emit progress(current, size);
        const QByteArray line = lines.takeFirst();
        current += size_t(line.size()) + 1;
        write(line + '\n', 10000);
        read(10000);
        if (downloadLinkLost())
            return false;
    }

    if (!read(10000).isEmpty() || !command(QByteArray(), "\r", 1000).isNull())
        return true;
    downloadLinkLost();
    return false;
}
