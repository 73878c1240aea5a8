#pragma once

#include "bootppacket.h"

#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QObject>
#include <QTimer>

// One pending address request of a controller, and the reply prepared for it.
// Only the DhcpServer makes these; it fills the members itself.
class DhcpClient : public QObject
{
    Q_OBJECT
public:
    // The controller product that byte 3 of its MAC address encodes.
    enum ProductId {
        ModelAlpha = 0,
        ModelBravo = 8,
        ModelCharlie = 16,
        ModelDelta = 24,
        ModelEcho = 32,
        ModelFoxtrot = 40,
        ModelGolf = 48,
        ModelHotel = 56,
        ModelIndia = 64,
        ModelJuliet = 72,
        ModelKilo = 80,
        ModelLima = 88,
    };
    Q_ENUM(ProductId)

    explicit DhcpClient(QObject *parent);
    ~DhcpClient() override;

    // The reply to a DISCOVER that arrived on addressEntry's interface:
    // its xid and hardware address, with our address as server identifier.
    void prepareFromDiscover(const BootpPacket &discover);
    // A reply to a controller that asked for nothing: no xid and no server
    // identifier, the hardware address from the six bytes given.
    void prepareUnsolicited(const QByteArray &hardwareAddress);
    // Turns the prepared packet into the reply as it goes out: DHCP form
    // for ModelLima, plain BOOTP (every option byte zero) for the others.
    void completeReply();

    bool isModelLima() const { return packet.productId() == ModelLima; }

    // The key of ProductId whose value is productId, or an empty text.
    static QString productText(int productId);

    QNetworkInterface interface;
    QNetworkAddressEntry addressEntry;
    BootpPacket packet;
    QTimer timer;
};
