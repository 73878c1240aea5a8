// The device key of an address: every spelling of one device gives one key.
// A key is an address of the same type naming the same device, but for a
// serial port, whose key is the file it is.
#include "connection.h"
#include "devicekey.h"
#include "qtprinters.h"
#include "serialportlisting.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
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
        // Serial: the path the allow-list gives, as none of these leads to
        // a file.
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
// the device it is (not opened here), and opens as the device.
TEST(DeviceKey, AListedPortIsKeyedByItsDevice)
{
    bool any = false;
    for (const SerialPortListing::Port &port : SerialPortListing::ports()) {
        if (Connection::textType(port.name) != Connection::Serial || port.location.isEmpty())
            continue;
        any = true;
        QString opened;
        const QString key = DeviceKey::of(port.name, &opened);
        EXPECT_TRUE(key.startsWith(QLatin1String(DeviceKey::serialTag))) << key.toStdString();
        EXPECT_EQ(opened, port.location);
        EXPECT_EQ(DeviceKey::of(port.location), key);
    }
    if (!any)
        GTEST_SKIP() << "this machine lists no serial port";
}

// Entries of the serial directory that lead to one port share one key,
// whatever the links in between; the key is no address, so it opens nothing.
struct LinkCase {
    const char *name;
    const char *address; // relative to the directory
    // Relative to the directory: an entry whose key this one shares, or
    // null when the address keys as its own path (it leads to no file).
    const char *sharesWith;
};

void PrintTo(const LinkCase &c, std::ostream *os)
{
    *os << c.name;
}

class DeviceKeyFolder : public testing::Test
{
protected:
    // Beside the directory, the ports it leads to:
    //   ttyPort, ttyOther      files standing for two terminals
    //   serial/ttyB -> <base>/ttyPort   serial/ttyA -> ../ttyPort
    //   serial/ttyC -> ttyB             a link to a link
    //   serial/aPort -> ../ttyPort      no serial address
    //   serial/ttyOther -> ../ttyOther  serial/ttyGone -> ../ttyMissing
    //   serial/ttyZ, a file of its own, and serial/ttyY -> ttyZ
    //   serial/ttyNull, serial/ttyNullToo  two nodes of one character device
    //   serial/ttyZero                  a node of another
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
        // Device nodes need the right to make them; without it the cases
        // that use them are skipped.
        nodes = mknod((directory + QStringLiteral("/ttyNull")).toLocal8Bit().constData(), S_IFCHR | 0600,
                      makedev(1, 3))
                == 0
            && mknod((directory + QStringLiteral("/ttyNullToo")).toLocal8Bit().constData(), S_IFCHR | 0600,
                     makedev(1, 3))
                == 0
            && mknod((directory + QStringLiteral("/ttyZero")).toLocal8Bit().constData(), S_IFCHR | 0600,
                     makedev(1, 5))
                == 0;
    }
    static void TearDownTestSuite()
    {
        delete base;
        base = nullptr;
    }
    void SetUp() override { qputenv(SerialPortListing::directoryVariable, directory.toLocal8Bit()); }

    static QString entry(const char *name) { return directory + '/' + QString::fromUtf8(name); }
    static QString key(const char *name) { return DeviceKey::of(entry(name)); }

    static inline QTemporaryDir *base = nullptr;
    static inline QString directory;
    static inline bool nodes = false;
};

class DeviceKeyLinkTest : public DeviceKeyFolder, public testing::WithParamInterface<LinkCase>
{
};

TEST_P(DeviceKeyLinkTest, EntriesThatLeadToOnePortShareItsKey)
{
    const LinkCase &c = GetParam();
    if (QString::fromUtf8(c.address).contains(QLatin1String("ttyNull")) && !nodes)
        GTEST_SKIP() << "device nodes cannot be made here";
    const QString address = entry(c.address);
    QString opened;
    const QString key = DeviceKey::of(address, &opened);
    // The key picks the controller, not what it opens.
    EXPECT_EQ(opened, QDir::cleanPath(address));
    if (!c.sharesWith) {
        EXPECT_EQ(key, QDir::cleanPath(address));
        return;
    }
    EXPECT_EQ(key, DeviceKey::of(entry(c.sharesWith)));
    // No address: the allow-list opens nothing by it, and it keys as
    // something else.
    EXPECT_TRUE(key.startsWith(QLatin1String(DeviceKey::serialTag))) << key.toStdString();
    EXPECT_TRUE(SerialPortListing::device(key).isNull());
    EXPECT_NE(DeviceKey::of(key), key);
}

INSTANTIATE_TEST_SUITE_P(
    Links, DeviceKeyLinkTest,
    testing::Values(LinkCase{"TwoLinksToOnePort", "ttyB", "ttyA"}, LinkCase{"ALinkToALink", "ttyC", "ttyA"},
                    LinkCase{"ALinkSpelledWithADot", "./ttyB", "ttyA"},
                    LinkCase{"ALinkSpelledWithADotDot", "sub/../ttyC", "ttyA"},
                    LinkCase{"ALinkToAnEntry", "ttyY", "ttyZ"}, LinkCase{"AnEntryThatIsNoLink", "ttyZ", "ttyZ"},
                    LinkCase{"TwoNodesOfOneDevice", "ttyNullToo", "ttyNull"},
                    LinkCase{"ALinkWhoseTargetIsMissing", "ttyGone", nullptr},
                    LinkCase{"AnEntryThatIsNotThere", "ttyNone", nullptr}),
    [](const testing::TestParamInfo<LinkCase> &info) { return std::string(info.param.name); });

// Different ports, and what the allow-list does not admit, share no key.
TEST_F(DeviceKeyFolder, DifferentPortsHaveDifferentKeys)
{
    QStringList keys = {key("ttyA"), key("ttyOther"), key("ttyZ"), key("ttyGone"), key("ttyNone"), key("aPort"),
                        DeviceKey::of(base->path() + QStringLiteral("/ttyPort"))};
    if (nodes)
        keys << key("ttyNull") << key("ttyZero");
    for (qsizetype i = 0; i < keys.size(); ++i)
        for (qsizetype j = i + 1; j < keys.size(); ++j)
            EXPECT_NE(keys[i], keys[j]) << i << " and " << j << ": " << keys[i].toStdString();
}

// The port the links lead to is no entry of the directory: named itself it
// opens nothing and keys as its text.
TEST_F(DeviceKeyFolder, ThePortBehindTheLinksIsNotAdmitted)
{
    const QString port = base->path() + QStringLiteral("/ttyPort");
    EXPECT_TRUE(SerialPortListing::device(port).isNull());
    EXPECT_EQ(DeviceKey::of(port), port);
}

// Links added to or removed from the directory while streams use a port
// change no key: a stream keyed before the change and one keyed after share
// a controller.
TEST_F(DeviceKeyFolder, LinksAddedOrRemovedChangeNoKey)
{
    const QString before = key("ttyB");
    // A link that sorts before every other entry.
    const QString first = entry("tty0");
    ASSERT_EQ(symlink("../ttyPort", first.toLocal8Bit().constData()), 0);
    EXPECT_EQ(key("ttyB"), before);
    EXPECT_EQ(key("tty0"), before);
    ASSERT_EQ(unlink(first.toLocal8Bit().constData()), 0);
    EXPECT_EQ(key("ttyB"), before);
    // A stream keyed through a link that has gone since shares its key with
    // every other way to the port.
    EXPECT_EQ(key("ttyA"), before);
    EXPECT_EQ(key("ttyC"), before);
}

// A client's text that spells a port's key, in any way, keys as something
// else: only a path the allow-list admits reaches a port's controller.
struct SpelledKeyCase {
    const char *name;
    QString (*spell)(const QString &key);
};

void PrintTo(const SpelledKeyCase &c, std::ostream *os)
{
    *os << c.name;
}

class DeviceKeySpelledTest : public DeviceKeyFolder, public testing::WithParamInterface<SpelledKeyCase>
{
};

TEST_P(DeviceKeySpelledTest, NeverReachesThePort)
{
    const QString port = key("ttyA");
    ASSERT_TRUE(port.startsWith(QLatin1String(DeviceKey::serialTag)));
    const QString text = GetParam().spell(port);
    const QString got = DeviceKey::of(text);
    EXPECT_NE(got, port);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DeviceKeySpelledTest,
    testing::Values(SpelledKeyCase{"AsItIs", [](const QString &k) { return k; }},
                    SpelledKeyCase{"InLowerCase", [](const QString &k) { return k.toLower(); }},
                    SpelledKeyCase{"InUpperCase", [](const QString &k) { return k.toUpper(); }},
                    SpelledKeyCase{"WithSpaces", [](const QString &k) { return ' ' + k + ' '; }},
                    SpelledKeyCase{"HoldingTty", [](const QString &k) { return k + QStringLiteral(" tty"); }},
                    SpelledKeyCase{"HoldingCom", [](const QString &k) { return k + QStringLiteral("COM"); }},
                    SpelledKeyCase{"HoldingTtyInUpperCase", [](const QString &k) { return k + QStringLiteral("TTY"); }},
                    SpelledKeyCase{"HoldingThePciName",
                                   [](const QString &k) { return k + QStringLiteral("QUARNPCI1"); }},
                    SpelledKeyCase{"AsAZone", [](const QString &k) { return QStringLiteral("fe80::1%") + k; }},
                    // Admitted, but leading to no file.
                    SpelledKeyCase{"AsAnEntryOfTheDirectory",
                                   [](const QString &k) {
                                       return qEnvironmentVariable(SerialPortListing::directoryVariable)
                                           + QStringLiteral("/tty") + k;
                                   }}),
    [](const testing::TestParamInfo<SpelledKeyCase> &info) { return std::string(info.param.name); });

} // namespace
