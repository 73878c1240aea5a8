#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <array>

// One BOOTP/DHCP message: a fixed buffer of 326 bytes. The option area is
// never parsed; options sit at fixed offsets and the message type is read
// at one fixed offset.
class BootpPacket
{
public:
    static constexpr int Size = 326;

    // Offsets of the fields this service touches.
    enum Offset {
        OpOffset = 0,
        HtypeOffset = 1,
        HlenOffset = 2,
        XidOffset = 4,
        FlagsOffset = 10,
        YiaddrOffset = 16,
        ChaddrOffset = 28,
        CookieOffset = 236,
        OptionsOffset = 240,
        MessageTypeOffset = 242,
        ServerIdentifierOffset = 243,
        LeaseTimeOffset = 249,
        SubnetMaskOffset = 255,
        PadOffset = 261,
        EndOffset = 325,
    };

    enum MessageType : quint8 {
        Discover = 1,
        Offer = 2,
        Request = 3,
        Ack = 5,
    };

    enum Op : quint8 {
        BootRequest = 1,
        BootReply = 2,
    };

    // 326 zero bytes.
    BootpPacket();

    // All bytes zero, then the fields every message of ours carries:
    // htype 1 (Ethernet), hlen 6, the broadcast flag and the magic cookie.
    void reset();
    // The DISCOVER with which the server looks for other DHCP servers on the
    // network of an interface with the given hardware address.
    static BootpPacket probe(const QByteArray &hardwareAddress);

    // Clears the buffer and copies the start of a received datagram over it,
    // so nothing of an earlier message is read as part of this one.
    void assign(const QByteArray &datagram);

    quint8 at(int offset) const { return m_data[std::size_t(offset)]; }
    void setAt(int offset, quint8 value) { m_data[std::size_t(offset)] = value; }
    // Zeroes the bytes from first up to, not including, last.
    void clear(int first, int last);

    QByteArray toByteArray() const;
    const char *constData() const { return reinterpret_cast<const char *>(m_data.data()); }

    quint8 op() const { return at(OpOffset); }
    void setOp(quint8 op) { setAt(OpOffset, op); }

    // Four raw bytes, never interpreted.
    QByteArray xid() const;
    void setXid(const QByteArray &xid);

    quint32 yiaddr() const;
    void setYiaddr(quint32 address);

    // The first six bytes of chaddr.
    QByteArray hardwareAddress() const;
    void setHardwareAddress(const QByteArray &address);
    // The six chaddr bytes as lower-case hexadecimal pairs joined by ':'.
    QString macText() const;
    // What a controller's MAC address encodes after the vendor's three bytes.
    quint8 productId() const { return at(ChaddrOffset + 3); }
    quint16 serialNumber() const;

    // The message type, read from its one fixed place.
    quint8 messageType() const { return at(MessageTypeOffset); }
    // Option 53 in the first option slot.
    void setMessageType(quint8 type);
    // Option 54 in the second slot.
    void setServerIdentifier(quint32 address);
    // Option 51 (a lease of 86400 s) in the third slot.
    void setLeaseTime();
    // Option 1 in the fourth slot.
    void setSubnetMask(quint32 mask);
    void setEnd() { setAt(EndOffset, 255); }

    // The bytes that the hexadecimal digits of text give (either case; every
    // other character is skipped), at most count of them.
    static QByteArray bytesFromHex(const QString &text, int count = 6);

private:
    // count bytes from offset on: those of bytes, then zeros.
    void setBytes(int offset, const QByteArray &bytes, int count);
    void setUint32(int offset, quint32 value);
    void setOption(int offset, quint8 code, quint32 value);

    std::array<quint8, Size> m_data;
};
