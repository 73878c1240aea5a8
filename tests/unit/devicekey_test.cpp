// The device key of an address: every spelling of one device gives one key,
// and that key is an address of the same type naming the same device.
#include "connection.h"
#include "devicekey.h"
#include "serialportlisting.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Entries of this directory are serial devices; nothing is opened here.
constexpr char sims[] = "/run/tazro-keys";

struct KeyCase {
    const char *name;
    const char *address;
    const char *key;
};

void PrintTo(const KeyCase &c, std::ostream *os)
{
    *os << c.name;
}

class DeviceKeyTest : public testing::TestWithParam<KeyCase>
{
protected:
    static void SetUpTestSuite() { qputenv(SerialPortListing::directoryVariable, sims); }
};

TEST_P(DeviceKeyTest, GivesTheDeviceAndKeepsItsType)
{
    const KeyCase &c = GetParam();
    const QString address = QString::fromUtf8(c.address);
    QString opened;
    const QString key = DeviceKey::of(address, &opened);
    EXPECT_EQ(key.toStdString(), c.key);
    // With no link to follow, the controller opens the key: it must be read
    // as the spelling was, and must give itself again.
    EXPECT_EQ(opened, key);
    EXPECT_EQ(Connection::textType(key), Connection::textType(address));
    EXPECT_EQ(DeviceKey::of(key).toStdString(), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, DeviceKeyTest,
    testing::Values(
        // PCI: the device name in upper case, only for the eight devices.
        KeyCase{"PciUpperCase", "QUARNPCI4", "QUARNPCI4"},
        KeyCase{"PciLowerCase", "quarnpci4", "QUARNPCI4"},
        KeyCase{"PciMixedCase", "QuarnPci4", "QUARNPCI4"},
        KeyCase{"PciWithMore", "QUARNPCI4xyz", "QUARNPCI4xyz"},
        KeyCase{"PciPastTheEighth", "quarnpci9", "quarnpci9"},
        KeyCase{"PciWithAFinalNewline", "quarnpci4\n", "quarnpci4\n"},
        KeyCase{"PciThatUpperCaseWouldMakeSerial", "quarnpci1com", "quarnpci1com"},
        // Serial: the device the allow-list resolves it to.
        KeyCase{"SerialPlain", "/run/tazro-keys/ttySIM0", "/run/tazro-keys/ttySIM0"},
        KeyCase{"SerialDot", "/run/tazro-keys/./ttySIM0", "/run/tazro-keys/ttySIM0"},
        KeyCase{"SerialDoubleSlash", "/run/tazro-keys//ttySIM0", "/run/tazro-keys/ttySIM0"},
        KeyCase{"SerialDotDotInside", "/run/tazro-keys/sub/../ttySIM0", "/run/tazro-keys/ttySIM0"},
        KeyCase{"SerialOtherEntry", "/run/tazro-keys/ttySIM1", "/run/tazro-keys/ttySIM1"},
        KeyCase{"SerialDotDotOutside", "/run/tazro-keys/../ttySIM0", "/run/tazro-keys/../ttySIM0"},
        KeyCase{"SerialOutsideTheDirectory", "/tmp/ttySIM0", "/tmp/ttySIM0"},
        KeyCase{"SerialDotDotThatTakesAwayTheSerialName", "/run/tazro-keys/tty/../SIM0",
                "/run/tazro-keys/tty/../SIM0"},
        KeyCase{"SerialUnlistedName", "COM3", "COM3"},
        // IPv4: the dotted form, whatever the parser takes.
        KeyCase{"Ipv4Dotted", "10.1.2.3", "10.1.2.3"},
        KeyCase{"Ipv4WithSpaces", " 10.1.2.3 ", "10.1.2.3"},
        KeyCase{"Ipv4WithTabAndNewline", "\t10.1.2.3\n", "10.1.2.3"},
        KeyCase{"Ipv4Mapped", "::ffff:10.1.2.3", "10.1.2.3"},
        KeyCase{"Ipv4MappedUpperCase", "::FFFF:10.1.2.3", "10.1.2.3"},
        KeyCase{"Ipv4MappedInFull", "0:0:0:0:0:ffff:10.1.2.3", "10.1.2.3"},
        KeyCase{"Ipv4MappedInHex", "::ffff:a01:203", "10.1.2.3"},
        KeyCase{"Ipv4AsOneDecimalNumber", "167838211", "10.1.2.3"},
        KeyCase{"Ipv4AsOneHexNumber", "0x0a010203", "10.1.2.3"},
        KeyCase{"Ipv4AsOneHexNumberUpperCase", "0X0A010203", "10.1.2.3"},
        KeyCase{"Ipv4WithOctalParts", "012.01.02.03", "10.1.2.3"},
        KeyCase{"Ipv4InThreeParts", "10.1.515", "10.1.2.3"},
        KeyCase{"Ipv4InTwoParts", "10.66051", "10.1.2.3"},
        // Other IPv6 addresses are not IPv4 ones, not even those the
        // conversion would take: their canonical form, with the zone as
        // written, since interface names are case sensitive.
        KeyCase{"Ipv6Compatible", "::10.1.2.3", "::10.1.2.3"},
        KeyCase{"Ipv6Unspecified", "::", "::"},
        KeyCase{"Ipv6InUpperCase", "FE80::1", "fe80::1"},
        KeyCase{"Ipv6InFull", "fe80:0000:0:0:0:0:0:0001", "fe80::1"},
        KeyCase{"Ipv6WithSpaces", " fe80::1 ", "fe80::1"},
        KeyCase{"Ipv6ZoneInUpperCase", "fe80::2%H3S", "fe80::2%H3S"},
        KeyCase{"Ipv6ZoneInLowerCase", "fe80::2%h3s", "fe80::2%h3s"},
        KeyCase{"Ipv6ZoneOfAnAddressInFull", "FE80:0:0::2%eth0", "fe80::2%eth0"},
        KeyCase{"Ipv6ZoneInMixedCaseOfAnAddressInUpperCase", "FE80::2%Eth0", "fe80::2%Eth0"},
        KeyCase{"Ipv6ZoneHoldingTtyInUpperCase", "fe80::2%TTY0", "fe80::2%TTY0"},
        KeyCase{"Ipv6ZoneByIndex", "FE80::2%3", "fe80::2%3"},
        // Host names: lower case, without a look-up.
        KeyCase{"HostLowerCase", "controller-7.example", "controller-7.example"},
        KeyCase{"HostMixedCase", "Controller-7.Example", "controller-7.example"},
        KeyCase{"HostUpperCase", "CONTROLLER-7.EXAMPLE", "controller-7.example"},
        KeyCase{"HostHoldingTtyInUpperCase", "MyTTYBox", "myTTYbox"},
        KeyCase{"HostHoldingTtyInMixedCase", "myTtybox", "myTTYbox"},
        KeyCase{"Empty", "", ""}),
    [](const testing::TestParamInfo<KeyCase> &info) { return std::string(info.param.name); });

// A port of the machine's listing, named or given by its device, is keyed by
// its device (not opened here).
TEST(DeviceKey, AListedPortIsKeyedByItsDevice)
{
    bool any = false;
    for (const SerialPortListing::Port &port : SerialPortListing::ports()) {
        if (Connection::textType(port.name) != Connection::Serial || port.location.isEmpty())
            continue;
        any = true;
        EXPECT_EQ(DeviceKey::of(port.name), port.location);
        EXPECT_EQ(DeviceKey::of(port.location), port.location);
    }
    if (!any)
        GTEST_SKIP() << "this machine lists no serial port";
}

// Links in the serial directory are followed: every entry that leads to one
// port gives one key, itself an entry of the directory.
struct LinkCase {
    const char *name;
    const char *address; // relative to the directory
    const char *key; // relative to the directory
};

void PrintTo(const LinkCase &c, std::ostream *os)
{
    *os << c.name;
}

class DeviceKeyLinkTest : public testing::TestWithParam<LinkCase>
{
protected:
    // Beside the directory, the ports it leads to:
    //   ttyPort, ttyOther      files standing for two terminals
    //   serial/ttyB -> <base>/ttyPort   serial/ttyA -> ../ttyPort
    //   serial/ttyC -> ttyB             a link to a link
    //   serial/aPort -> ../ttyPort      first by name, but no serial address
    //   serial/ttyOther -> ../ttyOther  serial/ttyGone -> ../ttyMissing
    //   serial/ttyZ, a file of its own, and serial/ttyY -> ttyZ
    static void SetUpTestSuite()
    {
        base = new QTemporaryDir;
        ASSERT_TRUE(base->isValid());
        const QString root = base->path();
        ASSERT_TRUE(QDir(root).mkdir(QStringLiteral("serial")));
        directory = root + QStringLiteral("/serial");
        const auto makeFile = [](const QString &path) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly);
        };
        ASSERT_TRUE(makeFile(root + QStringLiteral("/ttyPort")));
        ASSERT_TRUE(makeFile(root + QStringLiteral("/ttyOther")));
        ASSERT_TRUE(makeFile(directory + QStringLiteral("/ttyZ")));
        const QList<QPair<QString, QString>> links = {
            {QStringLiteral("ttyB"), root + QStringLiteral("/ttyPort")},
            {QStringLiteral("ttyA"), QStringLiteral("../ttyPort")},
            {QStringLiteral("ttyC"), QStringLiteral("ttyB")},
            {QStringLiteral("aPort"), QStringLiteral("../ttyPort")},
            {QStringLiteral("ttyOther"), QStringLiteral("../ttyOther")},
            {QStringLiteral("ttyGone"), QStringLiteral("../ttyMissing")},
            {QStringLiteral("ttyY"), QStringLiteral("ttyZ")},
        };
        for (const auto &[name, target] : links)
            ASSERT_EQ(symlink(target.toLocal8Bit().constData(), (directory + '/' + name).toLocal8Bit().constData()), 0)
                << name.toStdString();
    }
    static void TearDownTestSuite()
    {
        delete base;
        base = nullptr;
    }
    void SetUp() override { qputenv(SerialPortListing::directoryVariable, directory.toLocal8Bit()); }

    static inline QTemporaryDir *base = nullptr;
    static inline QString directory;
};

TEST_P(DeviceKeyLinkTest, FollowsLinksToAnEntryOfTheDirectory)
{
    const LinkCase &c = GetParam();
    const QString address = directory + '/' + QString::fromUtf8(c.address);
    const QString expected = directory + '/' + QString::fromUtf8(c.key);
    QString opened;
    const QString key = DeviceKey::of(address, &opened);
    EXPECT_EQ(key, expected);
    // Following links picks the controller, not what it opens.
    EXPECT_EQ(opened, QDir::cleanPath(address));
    // A key opens as itself: the allow-list admits it, and keys it again.
    EXPECT_EQ(SerialPortListing::device(key), key);
    EXPECT_EQ(DeviceKey::of(key), key);
}

INSTANTIATE_TEST_SUITE_P(
    Links, DeviceKeyLinkTest,
    testing::Values(
        LinkCase{"TwoLinksToOnePortShareTheFirstByName", "ttyB", "ttyA"},
        LinkCase{"TheFirstLinkIsItsOwnKey", "ttyA", "ttyA"},
        LinkCase{"ALinkToALink", "ttyC", "ttyA"},
        LinkCase{"ALinkSpelledWithADot", "./ttyB", "ttyA"},
        LinkCase{"ALinkSpelledWithADotDot", "sub/../ttyC", "ttyA"},
        LinkCase{"ALinkToAnotherPort", "ttyOther", "ttyOther"},
        LinkCase{"ALinkWhoseTargetIsMissing", "ttyGone", "ttyGone"},
        LinkCase{"AnEntryThatIsNotThere", "ttyNone", "ttyNone"},
        LinkCase{"AnEntryThatIsNoLink", "ttyZ", "ttyY"},
        LinkCase{"ALinkToAnEntry", "ttyY", "ttyY"}),
    [](const testing::TestParamInfo<LinkCase> &info) { return std::string(info.param.name); });

// The port a link leads to is no entry of the directory: named itself it
// keys as itself, and shares nothing with the links to it.
TEST_F(DeviceKeyLinkTest, ThePortBehindTheLinksIsNotTheirKey)
{
    const QString port = base->path() + QStringLiteral("/ttyPort");
    EXPECT_TRUE(SerialPortListing::device(port).isNull());
    EXPECT_EQ(DeviceKey::of(port), port);
}

} // namespace
