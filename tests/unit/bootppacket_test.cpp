// The BOOTP/DHCP messages of the address service, byte for byte, and what a
// controller's MAC address encodes.
#include "bootppacket.h"
#include "dhcpclient.h"

#include <QHostAddress>
#include <QMetaEnum>
#include <QMetaType>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Each int becomes one byte, so the values are kept within 0 to 255.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (int value : values)
        result.append(char(value));
    return result;
}

// 326 bytes, zero but for the given runs of bytes at their offsets.
QByteArray message(const std::vector<std::pair<int, QByteArray>> &runs)
{
    // Later runs overwrite earlier ones where they overlap; every byte outside a run stays zero.
    QByteArray result(BootpPacket::Size, '\0');
    for (const auto &[offset, run] : runs)
        result.replace(offset, run.size(), run);
    return result;
}

const QByteArray cookie = bytes({0x63, 0x82, 0x53, 0x63});
// Two MACs differing in the product byte: the reply to limaMac (88) carries DHCP options, the
// reply to otherMac (4) is a plain BOOTP reply.
const QByteArray limaMac = bytes({0x02, 0x54, 0x5a, 88, 0x12, 0x34});
const QByteArray otherMac = bytes({0x02, 0x54, 0x5a, 4, 0x00, 0x07});
// The xid every DISCOVER here carries; replies to it must echo it.
const QByteArray discoverXid = bytes({0x11, 0x22, 0x33, 0x44});

// The fields every message of the server carries, with op, xid and chaddr.
std::vector<std::pair<int, QByteArray>> header(int op, const QByteArray &xid, const QByteArray &mac)
{
    // Offset 0 holds op, hardware type 1, address length 6 and hops 0; 4 the xid; 10 the flags
    // with the broadcast bit set; 28 chaddr; 236 the magic cookie before the options at 240.
    return {{0, bytes({op, 1, 6, 0})}, {4, xid}, {10, bytes({0x80, 0})}, {28, mac}, {236, cookie}};
}

// A DISCOVER as a controller sends it: its own flags and a chaddr longer
// than the six bytes that count.
BootpPacket discoverFrom(const QByteArray &mac)
{
    // 300 bytes, shorter than BootpPacket::Size; chaddr bytes 34 to 43 carry 0xee, which no reply
    // copies, and option 61 sits at 243, where a reply puts its server identifier.
    QByteArray datagram(300, '\0');
    datagram[0] = 1;
    datagram[1] = 1;
    datagram[2] = 6;
    datagram.replace(4, 4, discoverXid);
    datagram.replace(28, 6, mac);
    datagram.replace(34, 10, QByteArray(10, char(0xee)));
    datagram.replace(236, 4, cookie);
    datagram.replace(240, 3, bytes({53, 1, 1}));
    datagram.replace(243, 3, bytes({61, 7, 1}));
    BootpPacket packet;
    packet.assign(datagram);
    return packet;
}

QHostAddress ipv4(const char *text)
{
    return QHostAddress(QString::fromLatin1(text));
}

// A record on 192.168.1.10/24 as the server prepares it.
std::unique_ptr<DhcpClient> record()
{
    auto client = std::make_unique<DhcpClient>(nullptr);
    client->addressEntry.setIp(ipv4("192.168.1.10"));
    client->addressEntry.setNetmask(ipv4("255.255.255.0"));
    client->addressEntry.setBroadcast(ipv4("192.168.1.255"));
    return client;
}

QByteArray reply(std::unique_ptr<DhcpClient> client, quint8 type)
{
    client->packet.setYiaddr(ipv4("192.168.1.50").toIPv4Address());
    client->packet.setMessageType(type);
    client->completeReply();
    return client->packet.toByteArray();
}

QByteArray answerToDiscover(const QByteArray &mac, quint8 type)
{
    auto client = record();
    client->prepareFromDiscover(discoverFrom(mac));
    return reply(std::move(client), type);
}

// A reply with no DISCOVER behind it: the xid stays zero and the MAC comes from text.
QByteArray unsolicited(const QString &mac)
{
    auto client = record();
    client->prepareUnsolicited(BootpPacket::bytesFromHex(mac));
    return reply(std::move(client), BootpPacket::Offer);
}

const QByteArray yiaddr = bytes({192, 168, 1, 50});
const QByteArray serverId = bytes({54, 4, 192, 168, 1, 10});
const QByteArray lease = bytes({51, 4, 0x00, 0x01, 0x51, 0x80});
const QByteArray mask = bytes({1, 4, 255, 255, 255, 0});

std::vector<std::pair<int, QByteArray>> with(std::vector<std::pair<int, QByteArray>> runs,
                                             const std::vector<std::pair<int, QByteArray>> &more)
{
    runs.insert(runs.end(), more.begin(), more.end());
    return runs;
}

struct PacketCase {
    std::string name;
    std::function<QByteArray()> build;
    QByteArray expected;
};

void PrintTo(const PacketCase &packetCase, std::ostream *os)
{
    *os << packetCase.name;
}

class Packets : public testing::TestWithParam<PacketCase>
{
};

TEST_P(Packets, AreByteForByte)
{
    // The size is asserted first, so the loop never indexes past either array; each differing byte
    // is reported with its offset.
    const QByteArray built = GetParam().build();
    ASSERT_EQ(built.size(), BootpPacket::Size);
    for (int i = 0; i < BootpPacket::Size; ++i)
        EXPECT_EQ(quint8(built.at(i)), quint8(GetParam().expected.at(i))) << "byte " << i;
}

// In a DHCP reply the options follow one another from 240: type 240 to 242, server identifier 243
// to 248, lease 249 to 254, mask 255 to 260, then zeros and the end option 255 in the last byte,
// 325. The unsolicited offer leaves 243 to 248 zero and keeps the lease at 249; the probe has only
// a DISCOVER type and no end option.
INSTANTIATE_TEST_SUITE_P(
    Bootp, Packets,
    testing::Values(
        PacketCase{"Probe",
                   [] { return BootpPacket::probe(bytes({0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f})).toByteArray(); },
                   message(with(header(1, bytes({0x42, 0x42, 0x42, 0x42}), bytes({0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f})),
                                {{240, bytes({53, 1, 1})}}))},
        PacketCase{"DhcpOffer", [] { return answerToDiscover(limaMac, BootpPacket::Offer); },
                   message(with(header(2, discoverXid, limaMac),
                                {{16, yiaddr}, {240, bytes({53, 1, 2})}, {243, serverId}, {249, lease}, {255, mask},
                                 {325, bytes({255})}}))},
        PacketCase{"DhcpAck", [] { return answerToDiscover(limaMac, BootpPacket::Ack); },
                   message(with(header(2, discoverXid, limaMac),
                                {{16, yiaddr}, {240, bytes({53, 1, 5})}, {243, serverId}, {249, lease}, {255, mask},
                                 {325, bytes({255})}}))},
        PacketCase{"DhcpOfferUnsolicitedHasNoServerIdentifier", [] { return unsolicited("02:54:5A:58:12:34"); },
                   message(with(header(2, bytes({0, 0, 0, 0}), limaMac),
                                {{16, yiaddr}, {240, bytes({53, 1, 2})}, {249, lease}, {255, mask}, {325, bytes({255})}}))},
        PacketCase{"BootpReplyToDiscover", [] { return answerToDiscover(otherMac, BootpPacket::Offer); },
                   message(with(header(2, discoverXid, otherMac), {{16, yiaddr}}))},
        PacketCase{"BootpReplyUnsolicited", [] { return unsolicited("02-54-5a-04-00-07"); },
                   message(with(header(2, bytes({0, 0, 0, 0}), otherMac), {{16, yiaddr}}))}),
    [](const testing::TestParamInfo<PacketCase> &info) { return info.param.name; });

// After prepareFromDiscover the op byte is still 0, byte 242 holds the discover's type value 1,
// and the server identifier already sits at 243 over option 61.
TEST(Packets, RecordFromDiscoverKeepsTheTypeByteOnlyUntilAReplyIsSent)
{
    auto client = record();
    client->prepareFromDiscover(discoverFrom(limaMac));
    EXPECT_EQ(client->packet.toByteArray(),
              message(with(header(0, discoverXid, limaMac), {{242, bytes({1})}, {243, serverId}})));
}

// The last three MAC bytes go in, then what is read back: product text, serial number and whether
// the client is ModelLima.
struct MacCase {
    int productByte;
    int serialHigh;
    int serialLow;
    const char *product;
    quint16 serial;
    bool modelLima;
};

class MacNumbers : public testing::TestWithParam<MacCase>
{
};

TEST_P(MacNumbers, GiveProductAndSerial)
{
    const MacCase &c = GetParam();
    auto client = record();
    client->prepareUnsolicited(bytes({0x02, 0x54, 0x5a, c.productByte, c.serialHigh, c.serialLow}));
    EXPECT_EQ(client->packet.productId(), c.productByte);
    EXPECT_EQ(DhcpClient::productText(client->packet.productId()), QString::fromLatin1(c.product));
    // The serial is the high byte times 256 plus the low byte: 0x12 and 0x34 give 4660.
    EXPECT_EQ(client->packet.serialNumber(), c.serial);
    EXPECT_EQ(client->isModelLima(), c.modelLima);
}

// Product bytes 4 and 200 are not among the enum's values, which run 0 to 88 in steps of 8, and
// read as empty text.
INSTANTIATE_TEST_SUITE_P(Bootp, MacNumbers,
                         testing::Values(MacCase{88, 0x12, 0x34, "ModelLima", 4660, true},
                                         MacCase{0, 0xff, 0xff, "ModelAlpha", 65535, false},
                                         MacCase{4, 0x00, 0x00, "", 0, false},
                                         MacCase{200, 0x00, 0x01, "", 1, false},
                                         MacCase{80, 0x01, 0x00, "ModelKilo", 256, false}));

TEST(ProductId, IsKnownToTheMetaObjectWithTwelveKeys)
{
    // The enum must be registered with the meta-object system for its keys and its meta-type name
    // to be found.
    const QMetaObject &meta = DhcpClient::staticMetaObject;
    const QMetaEnum products = meta.enumerator(meta.indexOfEnumerator("ProductId"));
    ASSERT_TRUE(products.isValid());
    ASSERT_EQ(products.keyCount(), 12);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(products.value(i), i * 8) << products.key(i);
    EXPECT_STREQ(QMetaType::fromType<DhcpClient::ProductId>().name(), "DhcpClient::ProductId");
}

struct HexCase {
    const char *text;
    QByteArray bytes;
};

class HexDigits : public testing::TestWithParam<HexCase>
{
};

TEST_P(HexDigits, GiveTheFirstSixBytes)
{
    EXPECT_EQ(BootpPacket::bytesFromHex(QString::fromUtf8(GetParam().text)).toHex(':'), GetParam().bytes.toHex(':'));
}

// The cases show separators and other non-hex characters skipped, digits paired in order whatever
// splits them ("0:2" gives 0x02), only the first six bytes kept, and fewer digits giving fewer
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Bootp, HexDigits,
    testing::Values(HexCase{"02:54:5a:58:12:34", limaMac}, HexCase{"02-54-5A-58-12-34", limaMac},
                    HexCase{"0254.5a58.1234", limaMac}, HexCase{"xx02:54:5a:58:12:34:56:78", limaMac},
                    HexCase{"02 \u00e954 5a 58 12 34", limaMac}, HexCase{"02:54:5a", bytes({0x02, 0x54, 0x5a})},
                    HexCase{"0:2", bytes({0x02})}, HexCase{"", QByteArray()}));

TEST(Packets, MacTextIsLowerCasePairs)
{
    BootpPacket packet;
    packet.setHardwareAddress(bytes({0x02, 0x54, 0x5A, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(packet.macText(), QStringLiteral("02:54:5a:ab:cd:ef"));
}

TEST(Packets, AssignReadsADatagramAgainstAClearedBuffer)
{
    // The first assign fills the whole buffer with 0x77, so any byte the short second datagram
    // leaves uncovered would show if it were not cleared.
    BootpPacket packet;
    packet.assign(QByteArray(BootpPacket::Size, char(0x77)));
    packet.assign(QByteArray(10, char(0x01)));
    EXPECT_EQ(packet.toByteArray(), QByteArray(10, char(0x01)) + QByteArray(BootpPacket::Size - 10, '\0'));

    // A 400-byte datagram is cut to BootpPacket::Size; byte 325, marked 0x09, checks that the last
    // kept byte is the datagram's own.
    QByteArray longer(400, char(0x05));
    longer[325] = char(0x09);
    packet.assign(longer);
    EXPECT_EQ(packet.toByteArray(), longer.left(BootpPacket::Size));
}

} // namespace
