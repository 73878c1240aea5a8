// The pure rules of the controller listing: discovery replies, serial
// numbers and the serial-port entries.
#include "addressinfo.h"
#include "discoveryreply.h"
#include "serialportlisting.h"

#include <gtest/gtest.h>

namespace {

// When listed is false, read must return false and the model and serial are not checked.
struct ReplyCase {
    const char *name;
    QList<QByteArray> datagrams;
    bool listed;
    const char *model;
    quint32 serial;
};

class DiscoveryReplyTest : public testing::TestWithParam<ReplyCase>
{
};

TEST_P(DiscoveryReplyTest, Reads)
{
    const ReplyCase &c = GetParam();
    // Both outputs start with values no case expects, so a case expecting an empty model or a zero
    // serial shows that read wrote them.
    QString model = "unset";
    quint32 serial = 4242;
    // ASSERT stops here on a wrong result, so the outputs are never compared after a failed read.
    ASSERT_EQ(DiscoveryReply::read(c.datagrams, &model, &serial), c.listed);
    if (!c.listed)
        return;
    EXPECT_EQ(model, QString::fromUtf8(c.model));
    EXPECT_EQ(serial, c.serial);
}

// The datagrams are joined and must hold exactly two colons. Model and serial are trimmed of
// spaces, tabs and line ends. A serial that is not a plain unsigned decimal fitting 32 bits
// becomes 0, while the reply still counts as listed.
INSTANTIATE_TEST_SUITE_P(
    Replies, DiscoveryReplyTest,
    testing::Values(ReplyCase{"plain", {"ModelX: 1234: rest"}, true, "ModelX", 1234},
                    ReplyCase{"trimmed", {"  ModelX \t:\t 42 \r\n: rest"}, true, "ModelX", 42},
                    ReplyCase{"leadingZeros", {"M: 00123: x"}, true, "M", 123},
                    ReplyCase{"letters", {"M: 12ab: x"}, true, "M", 0},
                    ReplyCase{"emptySerial", {"M: : x"}, true, "M", 0},
                    ReplyCase{"largest", {"M: 4294967295: x"}, true, "M", 4294967295u},
                    ReplyCase{"above32Bits", {"M: 4294967296: x"}, true, "M", 0},
                    ReplyCase{"negative", {"M: -5: x"}, true, "M", 0},
                    ReplyCase{"emptyRest", {"M: 7:"}, true, "M", 7},
                    ReplyCase{"allEmpty", {"::"}, true, "", 0},
                    ReplyCase{"joined", {"Mod", "elJ: 9", ": x"}, true, "ModelJ", 9},
                    // A character split between datagrams is decoded per
                    // datagram, so each half becomes a replacement character.
                    ReplyCase{"splitCharacter", {"A\xc3", "\xa9: 1: x"}, true, "A\xef\xbf\xbd\xef\xbf\xbd", 1},
                    ReplyCase{"utf8Model", {"Mod\xc3\xa9le: 3: x"}, true, "Mod\xc3\xa9le", 3},
                    ReplyCase{"oneColon", {"M: 1"}, false, "", 0},
                    ReplyCase{"threeColons", {"M: 1: x: y"}, false, "", 0},
                    ReplyCase{"twoRepliesJoined", {"M: 1: x", "N: 2: y"}, false, "", 0},
                    ReplyCase{"noText", {}, false, "", 0},
                    ReplyCase{"emptyDatagram", {""}, false, "", 0}),
    [](const testing::TestParamInfo<ReplyCase> &info) { return std::string(info.param.name); });

// A null model means the entry's model must be a null QString, which is not the same as an empty
// one.
struct SerialCase {
    const char *name;
    const char *manufacturer;
    const char *description;
    const char *serialNumber;
    const char *model; // null: no model
    quint32 serial;
};

class SerialPortEntryTest : public testing::TestWithParam<SerialCase>
{
};

TEST_P(SerialPortEntryTest, FollowsTheMakerRules)
{
    const SerialCase &c = GetParam();
    // The port name goes through unchanged as the address; only the three USB strings decide the
    // model and serial.
    const AddressInfo info = SerialPortListing::entry("ttyUSB3", QString::fromUtf8(c.manufacturer),
                                                      QString::fromUtf8(c.description),
                                                      QString::fromUtf8(c.serialNumber));
    EXPECT_EQ(info.address, "ttyUSB3");
    if (c.model)
        EXPECT_EQ(info.model, QString::fromUtf8(c.model));
    else
        EXPECT_TRUE(info.model.isNull()) << info.model.toStdString();
    EXPECT_EQ(info.serial, c.serial);
    // Listed serial entries are always reachable and carry no adapter name or address.
    EXPECT_TRUE(info.reachable);
    EXPECT_TRUE(info.adapterName.isNull());
    EXPECT_TRUE(info.adapterAddress.isNull());
}

// The maker must match exactly in case and length, as otherCase and extraText show. The plain
// maker name takes the description as model; the Motion Control maker always gives ModelMike.
// Serial numbers follow the same 32-bit decimal rule as discovery replies.
INSTANTIATE_TEST_SUITE_P(
    Ports, SerialPortEntryTest,
    testing::Values(SerialCase{"makerGivesDescription", "Quarn", "ModelOscar", "17", "ModelOscar", 17},
                    SerialCase{"motionControlIsMike", "Quarn Motion Control", "Anything", "5", "ModelMike", 5},
                    SerialCase{"otherCase", "quarn", "ModelOscar", "1", nullptr, 1},
                    SerialCase{"extraText", "Quarn Inc", "ModelOscar", "1", nullptr, 1},
                    SerialCase{"otherMaker", "FTDI", "USB Serial", "", nullptr, 0},
                    SerialCase{"leadingZeros", "FTDI", "", "00123", nullptr, 123},
                    SerialCase{"letters", "FTDI", "", "A12B", nullptr, 0},
                    SerialCase{"above32Bits", "FTDI", "", "99999999999", nullptr, 0}),
    [](const testing::TestParamInfo<SerialCase> &info) { return std::string(info.param.name); });

TEST(AddressInfo, StartsEmpty)
{
    const AddressInfo info;
    EXPECT_TRUE(info.address.isNull());
    EXPECT_TRUE(info.model.isNull());
    EXPECT_EQ(info.serial, 0u);
    EXPECT_FALSE(info.reachable);
}

TEST(AddressInfo, ListPassesThroughQueuedCalls)
{
    // A queued call needs its argument type known by name to the meta-type system; this checks
    // that the list type resolves by that name.
    EXPECT_TRUE(QMetaType::fromName("QList<AddressInfo>").isValid());
}

} // namespace
