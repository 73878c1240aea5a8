// The device key of an address: every spelling of one device gives one key,
// and that key is an address of the same type naming the same device.
#include "connection.h"
#include "devicekey.h"
#include "serialportlisting.h"

#include <gtest/gtest.h>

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
    const QString key = DeviceKey::of(address);
    EXPECT_EQ(key.toStdString(), c.key);
    // The controller is made from the key: it must be read as the spelling
    // was, and must give itself again.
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
        // conversion would take.
        KeyCase{"Ipv6Compatible", "::10.1.2.3", "::10.1.2.3"},
        KeyCase{"Ipv6Unspecified", "::", "::"},
        KeyCase{"Ipv6InUpperCase", "FE80::1", "fe80::1"},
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

} // namespace
