#pragma once

#include "bootppacket.h"
#include "iprequestinfo.h"

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

class DhcpClient;
class QEventLoop;
class QUdpSocket;

// The small BOOTP/DHCP service for the maker's controllers: it collects
// their address requests on port 67, lists them, and answers one only when
// a client assigns it an address. It stays silent on networks where another
// DHCP server answered its start-up probe. Lives on the main thread.
class DhcpServer : public QObject
{
    Q_OBJECT
public:
    // Pending requests kept at most: the prefix leaves 2^24 MACs to a host
    // that makes them up, and each request holds a timer. A DISCOVER from a
    // new controller past the bound is dropped until one expires.
    static constexpr qsizetype maxPendingRequests = 1024;

    // How long requests are kept and how long an assignment waits. The
    // defaults are the service's own; tests on a busy machine widen them.
    struct Timing
    {
        // How long a request stays pending after its controller's last DISCOVER.
        int requestLifetimeMs = 6000;
        int modelLimaRequestLifetimeMs = 61000;
        // How long an assignment waits for a ModelLima controller to request
        // the address it was offered.
        int requestWaitMs = 100;
        // The pause that gives a ModelLima controller time to take its
        // address before the check.
        int modelLimaSettleMs = 1000;
        // How long the check waits for the ARP answer.
        int arpWaitMs = 100;
    };

    explicit DhcpServer(QObject *parent = nullptr);
    explicit DhcpServer(const Timing &timing, QObject *parent = nullptr);
    ~DhcpServer() override;

    // The pending requests, in ascending order of MAC text.
    QList<IpRequestInfo> ipRequests() const;

    // Offers ip to the controller with the MAC text mac and checks that a host
    // answers there. Waits in local event loops: call it on the main thread.
    bool assignIp(const QString &mac, const QString &ip);
    // Sends the reply prepared in client, or nothing while it offers no address.
    void sendReply(DhcpClient *client);
    // The hardware address that answers for destination, asked from the
    // interface of source, as lower-case pairs joined by '-'; empty when
    // nothing answered within waitMs (without it, the service's own wait).
    static QString arping(const QString &source, const QString &destination);
    static QString arping(const QString &source, const QString &destination, int waitMs);

    // One datagram that arrived on port 67 through the interface with the
    // given index, apart from the socket that brought it.
    void handleDatagram(const QByteArray &datagram, uint interfaceIndex);
    // One datagram from sender that arrived on port 68 during the probe.
    void handleProbeReply(const QHostAddress &sender, uint interfaceIndex);

signals:
    void ipRequestsChanged();

private:
    void probe();
    void onServerReadyRead();
    void onProbeReply();
    void closeProbeSocket();
    void onDiscover(const QString &mac, uint interfaceIndex);
    void onRequest(const QString &mac);
    void restartTimer(DhcpClient *client);
    void expireRequest(const QString &mac);
    void stopWaitingWhenAnswered(const QString &mac, QEventLoop *wait);

    QUdpSocket *m_probeSocket = nullptr;
    QUdpSocket *m_serverSocket = nullptr;
    BootpPacket m_packet;
    QList<quint32> m_ignoredInterfaces;
    QMap<QString, DhcpClient *> m_ipRequests;
    Timing m_timing;
};
