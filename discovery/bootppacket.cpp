/*
 * Builds and reads BOOTP/DHCP messages in a fixed 326-byte array. reset() lays down the common
 * header and the magic cookie, the setters write fields and options at fixed offsets, and assign()
 * loads a received datagram so the getters can read it. Multi-byte numbers go through setUint32 in
 * big-endian order.
 */
#include "bootppacket.h"

#include <algorithm>

namespace {
const quint8 magicCookie[] = {0x63, 0x82, 0x53, 0x63};
const quint32 leaseSeconds = 86400;
} // namespace

BootpPacket::BootpPacket()
{
    m_data.fill(0);
}

void BootpPacket::reset()
{
    m_data.fill(0);
    setAt(HtypeOffset, 1);
    setAt(HlenOffset, 6);
    // Byte 10 is the high byte of the 16-bit flags field, so the flags read 0x8000, the broadcast
    // bit.
    setAt(FlagsOffset, 0x80);
    std::copy(std::begin(magicCookie), std::end(magicCookie), m_data.begin() + CookieOffset);
}

BootpPacket BootpPacket::probe(const QByteArray &hardwareAddress)
{
    BootpPacket packet;
    packet.reset();
    packet.setOp(BootRequest);
    packet.setMessageType(Discover);
    packet.setHardwareAddress(hardwareAddress);
    // Every probe carries the same xid, four bytes of 0x42.
    packet.setXid(QByteArray(4, char(0x42)));
    // No end option: the probe only has to be heard.
    return packet;
}

void BootpPacket::assign(const QByteArray &datagram)
{
    m_data.fill(0);
    // A longer datagram is cut to Size bytes; a shorter one leaves the rest zero, so a 300-byte
    // datagram leaves bytes 300 to 325 zero.
    const int length = std::min<int>(int(datagram.size()), Size);
    std::copy(datagram.constBegin(), datagram.constBegin() + length, reinterpret_cast<char *>(m_data.data()));
}

void BootpPacket::clear(int first, int last)
{
    std::fill(m_data.begin() + first, m_data.begin() + last, 0);
}

QByteArray BootpPacket::toByteArray() const
{
    return QByteArray(constData(), Size);
}

QByteArray BootpPacket::xid() const
{
    return QByteArray(constData() + XidOffset, 4);
}

void BootpPacket::setXid(const QByteArray &xid)
{
    setBytes(XidOffset, xid, 4);
}

quint32 BootpPacket::yiaddr() const
{
    // Big-endian: bytes 10, 0, 0, 5 give 0x0A000005.
    return quint32(at(YiaddrOffset)) << 24 | quint32(at(YiaddrOffset + 1)) << 16
           | quint32(at(YiaddrOffset + 2)) << 8 | at(YiaddrOffset + 3);
}

void BootpPacket::setYiaddr(quint32 address)
{
    setUint32(YiaddrOffset, address);
}

QByteArray BootpPacket::hardwareAddress() const
{
    return QByteArray(constData() + ChaddrOffset, 6);
}

void BootpPacket::setHardwareAddress(const QByteArray &address)
{
    setBytes(ChaddrOffset, address, 6);
}

QString BootpPacket::macText() const
{
    return QString::fromLatin1(hardwareAddress().toHex(':'));
}

quint16 BootpPacket::serialNumber() const
{
    // The last two chaddr bytes, high byte first: 0x01 and 0x2C give 300.
    return quint16(at(ChaddrOffset + 4) << 8 | at(ChaddrOffset + 5));
}

void BootpPacket::setMessageType(quint8 type)
{
    // Code 53 and length 1 sit at 240 and 241, so the type lands at 242. Each six-byte option then
    // follows: 243, 249 and 255, ending before PadOffset 261.
    setAt(OptionsOffset, 53);
    setAt(OptionsOffset + 1, 1);
    setAt(MessageTypeOffset, type);
}

void BootpPacket::setServerIdentifier(quint32 address)
{
    setOption(ServerIdentifierOffset, 54, address);
}

void BootpPacket::setLeaseTime()
{
    setOption(LeaseTimeOffset, 51, leaseSeconds);
}

void BootpPacket::setSubnetMask(quint32 mask)
{
    setOption(SubnetMaskOffset, 1, mask);
}

QByteArray BootpPacket::bytesFromHex(const QString &text, int count)
{
    QByteArray result;
    // Holds a first digit until its pair arrives, so a trailing odd digit is dropped: "abc" gives
    // the single byte 0xab.
    int high = -1;
    for (const QChar c : text) {
        if (result.size() >= count)
            break;
        const ushort u = c.unicode();
        int digit = -1;
        if (u >= '0' && u <= '9')
            digit = u - '0';
        else if (u >= 'a' && u <= 'f')
            digit = u - 'a' + 10;
        else if (u >= 'A' && u <= 'F')
            digit = u - 'A' + 10;
        if (digit < 0)
            continue;
        if (high < 0) {
            high = digit;
        } else {
            result.append(char(high << 4 | digit));
            high = -1;
        }
    }
    return result;
}

void BootpPacket::setBytes(int offset, const QByteArray &bytes, int count)
{
    for (int i = 0; i < count; ++i)
        setAt(offset + i, i < bytes.size() ? quint8(bytes.at(i)) : 0);
}

void BootpPacket::setUint32(int offset, quint32 value)
{
    setAt(offset, quint8(value >> 24));
    setAt(offset + 1, quint8(value >> 16));
    setAt(offset + 2, quint8(value >> 8));
    setAt(offset + 3, quint8(value));
}

void BootpPacket::setOption(int offset, quint8 code, quint32 value)
{
    // Each option is its code, a length of 4, and then the value in big-endian order.
    setAt(offset, code);
    setAt(offset + 1, 4);
    setUint32(offset + 2, value);
}
