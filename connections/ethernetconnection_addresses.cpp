// The discovery of Ethernet controllers: a query multicast from every local
// IPv4 address, and the replies that come back within a fixed wait.
#include "ethernetconnection.h"

#include "discoveryreply.h"
#include "discoverysocket.h"
#include "environmentsetting.h"

#include <QHostAddress>
#include <QMap>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QThread>
#include <QUdpSocket>

#include <memory>
#include <vector>

namespace {

const QHostAddress discoveryGroup(QStringLiteral("239.255.19.56"));
const quint16 discoveryPort = 50000;
const unsigned long replyWaitMs = 100;

// The wait for replies. A test seam lengthens it, since a simulated
// controller on a busy machine may answer later than a real one.
unsigned long replyWait()
{
    return static_cast<unsigned long>(EnvironmentSetting::milliseconds("TAZRO_TEST_LISTING_WAIT_MS", replyWaitMs));
}

} // namespace

const QByteArray &EthernetConnection::discoveryRequest()
{
    static const QByteArray request = QByteArray("\x12\x16", 2) + ";MG{Z10}_BN\rIHS=>-1\r";
    return request;
}

QList<AddressInfo> EthernetConnection::addresses()
{
    std::vector<std::unique_ptr<QUdpSocket>> sockets;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if (!interface.flags().testFlag(QNetworkInterface::IsUp))
            continue;
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            const qintptr fd = DiscoverySocket::open(entry.ip(), interface.index(), discoveryPort);
            if (fd < 0)
                continue;
            auto socket = std::make_unique<QUdpSocket>();
            // Qt takes no proxy for a socket it is handed; said all the same,
            // so that no way of opening it ever goes through one.
            socket->setProxy(QNetworkProxy::NoProxy);
            if (!socket->setSocketDescriptor(fd, QAbstractSocket::BoundState)) {
                DiscoverySocket::close(fd);
                continue;
            }
            socket->writeDatagram(discoveryRequest(), discoveryGroup, discoveryPort);
            sockets.push_back(std::move(socket));
        }
    }

    QThread::msleep(replyWait());

    // Filed by the sender's text, which also orders the entries.
    QMap<QString, QList<QNetworkDatagram>> replies;
    for (const auto &socket : sockets) {
        while (socket->hasPendingDatagrams()) {
            QNetworkDatagram datagram = socket->receiveDatagram();
            if (!datagram.isValid())
                break;
            replies[datagram.senderAddress().toString()].append(datagram);
        }
    }

    QList<AddressInfo> entries;
    for (auto it = replies.cbegin(); it != replies.cend(); ++it) {
        QList<QByteArray> payloads;
        for (const QNetworkDatagram &datagram : it.value())
            payloads.append(datagram.data());
        AddressInfo info;
        if (!DiscoveryReply::read(payloads, &info.model, &info.serial))
            continue;

        const QNetworkDatagram &first = it.value().constFirst();
        const QNetworkInterface interface = QNetworkInterface::interfaceFromIndex(int(first.interfaceIndex()));
        const QHostAddress destination = first.destinationAddress();
        if (interface.isValid())
            info.adapterName = interface.humanReadableName();
        info.adapterAddress = destination.toString();
        // Reachable only when the reply was sent to one of our own addresses
        // there: one sent to a broadcast address may come from a controller
        // outside our subnet.
        const QList<QNetworkAddressEntry> own = interface.addressEntries();
        for (const QNetworkAddressEntry &entry : own)
            if (entry.ip() == destination)
                info.reachable = true;
        info.address = it.key();
        entries.append(info);
    }
    return entries;
}
