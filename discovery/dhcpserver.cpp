#include "dhcpserver.h"

#include "arprequest.h"
#include "dhcpclient.h"
#include "socketoptions.h"

#include <QEventLoop>
#include <QFutureWatcher>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <QtConcurrent>
#include <QtDebug>

#include <cstring>
#include <memory>

namespace {

const quint16 serverPort = 67;
const quint16 clientPort = 68;

// The first three bytes of every controller's MAC address: a locally
// administered prefix of the maker's own.
const char vendorOui[3] = {0x02, 0x54, 0x5a};

const int probePhaseMs = 1000;
// Controllers that power up together send their DISCOVERs at once, and the
// main thread serves nothing during an assignment's pause: room for as
// many as the server keeps pending. A 300-byte datagram takes about 1.3 KiB
// of buffer (the usual 208 KiB holds some 160); Linux doubles the request.
const int serverReceiveBufferSize = 1024 * 1024;

bool isIpv4(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv4Protocol;
}

// An IPv4 address in dotted decimal, four parts and nothing else: the short
// and other forms that the host-address parser also takes are no address
// to hand a controller.
bool parseIpv4(const QString &text, QHostAddress *address)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    quint32 value = 0;
    for (const QString &part : parts) {
        if (part.isEmpty() || part.size() > 3)
            return false;
        for (const QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        const uint number = part.toUInt();
        if (number > 255)
            return false;
        value = value << 8 | number;
    }
    address->setAddress(value);
    return true;
}

} // namespace

DhcpServer::DhcpServer(QObject *parent)
    : DhcpServer(Timing(), parent)
{
}

DhcpServer::DhcpServer(const Timing &timing, QObject *parent)
    : QObject(parent)
    , m_timing(timing)
{
    m_packet.reset();

    // Both sockets serve the local network: a SOCKS proxy named in the
    // environment would take their binding.
    m_serverSocket = new QUdpSocket(this);
    m_serverSocket->setProxy(QNetworkProxy::NoProxy);
    connect(m_serverSocket, &QUdpSocket::readyRead, this, &DhcpServer::onServerReadyRead);
    if (!m_serverSocket->bind(QHostAddress::AnyIPv4, serverPort, QAbstractSocket::ShareAddress))
        qCritical() << "Couldn't bind to port 67!" << m_serverSocket->errorString();
    else
        SocketOptions::setReceiveBuffer(m_serverSocket->socketDescriptor(), serverReceiveBufferSize);

    m_probeSocket = new QUdpSocket(this);
    m_probeSocket->setProxy(QNetworkProxy::NoProxy);
    if (!m_probeSocket->bind(QHostAddress::AnyIPv4, clientPort))
        qCritical() << "Couldn't bind to port 68!" << m_probeSocket->errorString();
    connect(m_probeSocket, &QUdpSocket::readyRead, this, &DhcpServer::onProbeReply);

    probe();
    QTimer::singleShot(probePhaseMs, this, &DhcpServer::closeProbeSocket);
}

DhcpServer::~DhcpServer() = default;

void DhcpServer::probe()
{
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if (interface.type() != QNetworkInterface::Ethernet
            || !interface.flags().testFlag(QNetworkInterface::IsRunning))
            continue;
        m_packet = BootpPacket::probe(BootpPacket::bytesFromHex(interface.hardwareAddress()));
        const auto entries = interface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            if (!isIpv4(entry.ip()) || entry.broadcast().isNull())
                continue;
            m_probeSocket->writeDatagram(m_packet.constData(), BootpPacket::Size, entry.broadcast(), serverPort);
        }
    }
}

void DhcpServer::onProbeReply()
{
    if (!m_probeSocket)
        return;
    while (m_probeSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_probeSocket->receiveDatagram();
        handleProbeReply(datagram.senderAddress(), uint(datagram.interfaceIndex()));
    }
}

void DhcpServer::handleProbeReply(const QHostAddress &sender, uint interfaceIndex)
{
    // Our own broadcasts come back here too.
    // Every reply of a foreign server would otherwise add the interface again.
    if (m_ignoredInterfaces.contains(interfaceIndex) || QNetworkInterface::allAddresses().contains(sender))
        return;
    m_ignoredInterfaces.append(interfaceIndex);
}

void DhcpServer::closeProbeSocket()
{
    if (!m_probeSocket)
        return;
    m_probeSocket->disconnect(this);
    m_probeSocket->deleteLater();
    m_probeSocket = nullptr;
}

void DhcpServer::onServerReadyRead()
{
    while (m_serverSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_serverSocket->receiveDatagram();
        handleDatagram(datagram.data(), uint(datagram.interfaceIndex()));
    }
}

void DhcpServer::handleDatagram(const QByteArray &datagram, uint interfaceIndex)
{
    if (m_ignoredInterfaces.contains(interfaceIndex))
        return;
    // Read against a cleared buffer, and only a datagram long enough to carry
    // the message type: nothing of an earlier datagram is read as this one's.
    m_packet.assign(datagram);
    if (datagram.size() <= BootpPacket::MessageTypeOffset)
        return;

    // Foreign hardware is turned away before anything is made of the packet.
    if (std::memcmp(m_packet.constData() + BootpPacket::ChaddrOffset, vendorOui, sizeof vendorOui) != 0)
        return;
    const QString mac = m_packet.macText();

    switch (m_packet.messageType()) {
    case BootpPacket::Discover:
        onDiscover(mac, interfaceIndex);
        break;
    case BootpPacket::Request:
        onRequest(mac);
        break;
    default:
        break;
    }
}

void DhcpServer::onDiscover(const QString &mac, uint interfaceIndex)
{
    if (DhcpClient *client = m_ipRequests.value(mac)) {
        restartTimer(client);
        return;
    }
    if (m_ipRequests.size() >= maxPendingRequests)
        return;

    // The record answers from the interface's last IPv4 address.
    const QNetworkInterface interface = QNetworkInterface::interfaceFromIndex(int(interfaceIndex));
    const auto entries = interface.addressEntries();
    DhcpClient *client = nullptr;
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        if (!isIpv4(it->ip()))
            continue;
        client = new DhcpClient(this);
        client->interface = interface;
        client->addressEntry = *it;
        client->prepareFromDiscover(m_packet);
        connect(&client->timer, &QTimer::timeout, this, [this, mac] { expireRequest(mac); });
        m_ipRequests.insert(mac, client);
        restartTimer(client);
        break;
    }
    emit ipRequestsChanged();
}

void DhcpServer::onRequest(const QString &mac)
{
    DhcpClient *client = m_ipRequests.take(mac);
    if (!client)
        return;
    client->packet.setMessageType(BootpPacket::Ack);
    sendReply(client);
    delete client;
    emit ipRequestsChanged();
}

void DhcpServer::restartTimer(DhcpClient *client)
{
    client->timer.start(client->isModelLima() ? m_timing.modelLimaRequestLifetimeMs : m_timing.requestLifetimeMs);
}

void DhcpServer::expireRequest(const QString &mac)
{
    if (DhcpClient *client = m_ipRequests.take(mac)) {
        // This runs inside the record's own timer.
        client->timer.stop();
        client->deleteLater();
    }
    emit ipRequestsChanged();
}

QList<IpRequestInfo> DhcpServer::ipRequests() const
{
    QList<IpRequestInfo> result;
    for (auto it = m_ipRequests.cbegin(); it != m_ipRequests.cend(); ++it) {
        const DhcpClient *client = it.value();
        IpRequestInfo info;
        info.mac = it.key();
        info.product = DhcpClient::productText(client->packet.productId());
        info.serial = client->packet.serialNumber();
        info.interfaceName = client->interface.humanReadableName();
        info.interfaceIp = client->addressEntry.ip().toString();
        result.append(info);
    }
    return result;
}

void DhcpServer::sendReply(DhcpClient *client)
{
    if (client->packet.yiaddr() == 0)
        return;
    client->completeReply();
    const QHostAddress broadcast = client->addressEntry.broadcast();
    if (broadcast.isNull())
        return;
    m_serverSocket->writeDatagram(client->packet.constData(), BootpPacket::Size, broadcast, clientPort);
}

bool DhcpServer::assignIp(const QString &mac, const QString &ip)
{
    QHostAddress address;
    const bool validIp = parseIpv4(ip, &address);

    DhcpClient *client = m_ipRequests.value(mac);
    // A record made for a controller that asked for nothing is ours alone.
    std::unique_ptr<DhcpClient> unsolicited;
    if (!client) {
        if (!validIp)
            return false;
        QNetworkInterface holder;
        QNetworkAddressEntry holderEntry;
        bool found = false;
        const auto interfaces = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface &interface : interfaces) {
            const auto entries = interface.addressEntries();
            for (const QNetworkAddressEntry &entry : entries) {
                if (isIpv4(entry.ip()) && address.isInSubnet(entry.ip(), entry.prefixLength())) {
                    holder = interface;
                    holderEntry = entry;
                    found = true;
                }
            }
        }
        if (!found)
            return false;
        unsolicited = std::make_unique<DhcpClient>(this);
        unsolicited->interface = holder;
        unsolicited->addressEntry = holderEntry;
        unsolicited->prepareUnsolicited(BootpPacket::bytesFromHex(mac));
        client = unsolicited.get();
    }

    client->packet.setYiaddr(validIp ? address.toIPv4Address() : 0);
    client->packet.setMessageType(BootpPacket::Offer);
    const QNetworkAddressEntry entry = client->addressEntry;
    const bool modelLima = client->isModelLima();
    sendReply(client);
    unsolicited.reset();
    // The record may go during the waits below: nothing of it is used after.
    client = nullptr;

    if (modelLima) {
        if (m_ipRequests.contains(mac)) {
            QEventLoop wait;
            QTimer::singleShot(m_timing.requestWaitMs, &wait, &QEventLoop::quit);
            connect(this, &DhcpServer::ipRequestsChanged, &wait,
                    [this, mac, &wait] { stopWaitingWhenAnswered(mac, &wait); });
            wait.exec();
        }
        if (m_ipRequests.contains(mac))
            return false;
        QThread::msleep(m_timing.modelLimaSettleMs);
    } else {
        delete m_ipRequests.take(mac);
        emit ipRequestsChanged();
    }

    return !arping(entry.ip().toString(), ip, m_timing.arpWaitMs).isEmpty();
}

void DhcpServer::stopWaitingWhenAnswered(const QString &mac, QEventLoop *wait)
{
    if (!m_ipRequests.contains(mac))
        wait->quit();
}

QString DhcpServer::arping(const QString &source, const QString &destination)
{
    return arping(source, destination, Timing().arpWaitMs);
}

// The request gives up after waitMs at most too, since the main thread
// blocks on one that outlives the wait.
QString DhcpServer::arping(const QString &source, const QString &destination, int waitMs)
{
    // The task owns copies of both texts, so it outlives nothing it reads.
    QFuture<QString> task = QtConcurrent::run([source, destination, waitMs]() -> QString {
        QHostAddress from;
        QHostAddress to;
        if (!parseIpv4(source, &from) || !parseIpv4(destination, &to))
            return {};
        const QByteArray hardware = ArpRequest::resolve(from.toIPv4Address(), to.toIPv4Address(), waitMs);
        if (hardware.size() != 6)
            return {};
        return QString::fromLatin1(hardware.toHex('-'));
    });

    if (!task.isFinished()) {
        QEventLoop wait;
        QFutureWatcher<QString> watcher;
        connect(&watcher, &QFutureWatcherBase::finished, &wait, &QEventLoop::quit);
        QTimer::singleShot(waitMs, &wait, &QEventLoop::quit);
        watcher.setFuture(task);
        if (!task.isFinished())
            wait.exec();
    }
    if (task.isFinished() && !task.isCanceled())
        return task.result();

    // A task that has not started never runs; one already asking is waited
    // for, which its own time limit keeps short.
    task.cancel();
    task.waitForFinished();
    return {};
}
