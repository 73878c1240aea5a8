#include "dhcpclient.h"

#include <QHostAddress>
#include <QMetaEnum>

DhcpClient::DhcpClient(QObject *parent)
    : QObject(parent)
{
    timer.setSingleShot(true);
}

DhcpClient::~DhcpClient() = default;

void DhcpClient::prepareFromDiscover(const BootpPacket &discover)
{
    packet.reset();
    packet.setXid(discover.xid());
    packet.setHardwareAddress(discover.hardwareAddress());
    // Only the type byte: the option's code and length are written when a
    // reply is sent.
    packet.setAt(BootpPacket::MessageTypeOffset, discover.messageType());
    packet.setServerIdentifier(addressEntry.ip().toIPv4Address());
}

void DhcpClient::prepareUnsolicited(const QByteArray &hardwareAddress)
{
    packet.reset();
    packet.setHardwareAddress(hardwareAddress);
}

void DhcpClient::completeReply()
{
    packet.setOp(BootpPacket::BootReply);
    if (isModelLima()) {
        packet.setLeaseTime();
        packet.setSubnetMask(addressEntry.netmask().toIPv4Address());
        packet.setEnd();
    } else {
        // Options the controllers of the BOOTP form do not expect.
        packet.clear(BootpPacket::OptionsOffset, BootpPacket::Size);
    }
}

QString DhcpClient::productText(int productId)
{
    const QMetaObject &meta = staticMetaObject;
    const QMetaEnum products = meta.enumerator(meta.indexOfEnumerator("ProductId"));
    return QString::fromLatin1(products.valueToKey(productId));
}
