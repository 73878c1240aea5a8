#pragma once

#include "connection.h"
#include "handlelisting.h"

#include <memory>
#include <vector>

class LostLinks;
class QHostAddress;
class QTcpSocket;
class QUdpSocket;

// A controller on an IP network: commands and replies over TCP port 23,
// unsolicited data over a UDP handle the controller opens towards us.
// Lives on its controller's thread. Its waits serve that thread's event
// loop, so datagrams on the handle are read while a command waits; the
// controller's queue never hands the thread another operation meanwhile.
class EthernetConnection : public Connection
{
public:
    // What a controller's firmware loader expects before it takes an image
    // over the network: two control bytes and a 12-character text.
    static constexpr char loaderUnlockCommand[] = "\x10\x02QUARNLOADER1";

    // lostLinks, when given, is the record of the device's lost links that
    // each connection to it takes over from the one before.
    EthernetConnection(QObject *parent, const QString &address, std::shared_ptr<LostLinks> lostLinks = {});
    ~EthernetConnection() override;

    Type type() const override;
    bool isConnected() override;
    bool setTimeout(qulonglong milliseconds) override;
    bool write(QByteArray data, int timeout) override;
    QByteArray read(int timeout) override;
    bool downloadFirmware(QByteArray image, bool enhanced) override;
    bool isSubscribed(UnsolicitedType types) override;
    bool subscribe(UnsolicitedType types) override;

    bool connectToController(int timeout);
    bool setKeepAlive(bool on, int time);
    bool openUnsolicitedHandle();
    void readDatagrams();

    // The Ethernet controllers that answer the discovery query, in the order
    // of their addresses' text, and the query itself.
    static QList<AddressInfo> addresses();
    static const QByteArray &discoveryRequest();

protected:
    void owedReplyMissed() override;
    void discardPendingReplies() override;
    void abortLink() override;
    bool linkDown() const override;
    bool dropDownloadRemains() override;

private:
    bool openLink(int timeout, QString *reason);
    bool connectOnce(int timeout, QString *reason, bool *timedOut);
    std::vector<std::unique_ptr<QTcpSocket>> holdLostPorts() const;
    bool applyLinkSettings(int timeout);
    bool reconnect();
    bool restoreLink();
    bool openGoodbyeLink();
    bool restoreHolds() const;
    HandleListing::Link currentLink() const;
    void rememberLostLink();
    bool closeHandlesOfLostLinks();
    void noteLinkHandle(const QList<HandleListing::Handle> &handles);
    bool listsOurHandle(const QList<HandleListing::Handle> &handles) const;
    bool writeFirmwareLines(const QByteArray &image);
    // False when the close was never written: the handle stays ours.
    bool closeUnsolicitedHandle();
    bool bindUdp(const QHostAddress &address, quint16 port);

    QTcpSocket *m_tcpSocket = nullptr;
    QUdpSocket *m_udpSocket = nullptr;
    char m_handle = 0;
    quint32 m_subscribedTypes = 0;
    // Our end of the command link as the controller lists it (an IPv4
    // address as a number, 0 for any other), and the letter of the link's
    // handle once a listing has told it.
    quint32 m_localAddress = 0;
    quint32 m_localPort = 0;
    char m_linkHandle = 0;
    // The command links we opened and lost, here or in a connection to the
    // device before this one, whose handles were not closed yet: the
    // controller may not have noticed they are gone and still hold them.
    // Oldest first.
    QList<HandleListing::Link> m_lostLinks;
    const std::shared_ptr<LostLinks> m_lostLinkRecord;
    qint64 m_keepAliveTime = 0;
    // Set while write() restores a dropped link.
    bool m_reconnecting = false;
    // The link was up when last seen; its loss is logged once.
    bool m_linkUp = false;
};
