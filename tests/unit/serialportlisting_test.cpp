// What a serial address may open: a port that the machine lists, named
// exactly, or an entry of the operator's directory, judged after lexical
// cleaning. Nothing here opens a device.
#include "qtprinters.h"
#include "serialconnection.h"
#include "serialportlisting.h"

#include <gtest/gtest.h>

namespace {

using Port = SerialPortListing::Port;

const QList<Port> listed = {
    Port{"ttyS0", "/dev/ttyS0", "", "", ""},
    Port{"ttyUSB1", "/dev/ttyUSB1", "FTDI", "USB Serial", "7"},
};
const QString sims = QStringLiteral("/run/tazro-sims");

struct DeviceCase {
    const char *name;
    const char *address;
    const char *directory;
    const char *device; // null: never opened
};

class SerialDeviceTest : public testing::TestWithParam<DeviceCase>
{
};

TEST_P(SerialDeviceTest, Judges)
{
    const DeviceCase &c = GetParam();
    const QString device = SerialPortListing::device(QString::fromUtf8(c.address), listed,
                                                     QString::fromUtf8(c.directory));
    if (c.device)
        EXPECT_EQ(device, QString::fromUtf8(c.device));
    else
        EXPECT_TRUE(device.isNull()) << device.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, SerialDeviceTest,
    testing::Values(
        // Listed ports, by name or by device, exactly.
        DeviceCase{"ListedName", "ttyS0", "", "/dev/ttyS0"},
        DeviceCase{"ListedDevice", "/dev/ttyS0", "", "/dev/ttyS0"},
        DeviceCase{"SecondListedName", "ttyUSB1", "/run/tazro-sims", "/dev/ttyUSB1"},
        DeviceCase{"PartOfAName", "ttyS", "", nullptr},
        DeviceCase{"NameWithMore", "ttyS01", "", nullptr},
        DeviceCase{"NameInOtherCase", "TTYS0", "", nullptr},
        DeviceCase{"DeviceWithTrailingSlash", "/dev/ttyS0/", "", nullptr},
        DeviceCase{"DeviceThroughDotDot", "/dev/../dev/ttyS0", "", nullptr},
        DeviceCase{"UnlistedPort", "ttyS1", "", nullptr},
        DeviceCase{"UnlistedDevice", "/dev/ttyS1", "", nullptr},
        DeviceCase{"WindowsName", "COM3", "", nullptr},
        DeviceCase{"ControllingTerminal", "/dev/tty", "", nullptr},
        DeviceCase{"ConsoleTerminal", "/dev/tty1", "", nullptr},
        DeviceCase{"PseudoTerminalByTraversal", "/sys/class/tty/../../../dev/pts/0", "", nullptr},
        DeviceCase{"TraversalWithADirectory", "/sys/class/tty/../../../dev/pts/0", "/run/tazro-sims", nullptr},
        // The operator's directory: its own entries only.
        DeviceCase{"EntryOfTheDirectory", "/run/tazro-sims/ttySIM0", "/run/tazro-sims", "/run/tazro-sims/ttySIM0"},
        DeviceCase{"DirectoryGivenWithSlash", "/run/tazro-sims/ttySIM0", "/run/tazro-sims/", "/run/tazro-sims/ttySIM0"},
        DeviceCase{"DotInThePath", "/run/tazro-sims/./ttySIM0", "/run/tazro-sims", "/run/tazro-sims/ttySIM0"},
        DeviceCase{"DotDotThatStaysInside", "/run/tazro-sims/sub/../ttySIM0", "/run/tazro-sims",
                   "/run/tazro-sims/ttySIM0"},
        DeviceCase{"EntryWithoutADirectory", "/run/tazro-sims/ttySIM0", "", nullptr},
        DeviceCase{"RelativeDirectory", "/run/tazro-sims/ttySIM0", "run/tazro-sims", nullptr},
        DeviceCase{"RelativeAddress", "run/tazro-sims/ttySIM0", "/run/tazro-sims", nullptr},
        DeviceCase{"NameOfAnEntryAlone", "ttySIM0", "/run/tazro-sims", nullptr},
        DeviceCase{"EscapeFromAnEntry", "/run/tazro-sims/ttySIM0/../../../dev/pts/0", "/run/tazro-sims", nullptr},
        DeviceCase{"EscapeToASibling", "/run/tazro-sims/../ttyOther", "/run/tazro-sims", nullptr},
        DeviceCase{"EntryOfASubdirectory", "/run/tazro-sims/sub/ttySIM0", "/run/tazro-sims", nullptr},
        DeviceCase{"DirectoryWithMoreToItsName", "/run/tazro-simsx/ttySIM0", "/run/tazro-sims", nullptr},
        DeviceCase{"TheDirectoryItself", "/run/tazro-sims/", "/run/tazro-sims", nullptr},
        DeviceCase{"TheDirectoryAsDot", "/run/tazro-sims/tty/..", "/run/tazro-sims", nullptr},
        // Keyed and opened by its cleaned path, which must still be a serial
        // address.
        DeviceCase{"DotDotThatTakesAwayTheSerialName", "/run/tazro-sims/tty/../SIM0", "/run/tazro-sims", nullptr},
        DeviceCase{"EntryOfADirectoryWithASerialName", "/run/ttysims/SIM0", "/run/ttysims", "/run/ttysims/SIM0"},
        DeviceCase{"ParentOfTheDirectory", "/run/tazro-sims/..", "/run/tazro-sims", nullptr}),
    [](const testing::TestParamInfo<DeviceCase> &info) { return std::string(info.param.name); });

// The listing and what may be opened come from one enumeration: every port
// that this machine lists opens as itself, by its name and by its device,
// and as nothing else.
TEST(SerialPortListing, EveryListedPortMayBeOpenedByItsNameAndDevice)
{
    const QList<Port> ports = SerialPortListing::ports();
    const QList<AddressInfo> entries = SerialConnection::addresses();
    ASSERT_EQ(entries.size(), ports.size());
    if (ports.isEmpty())
        GTEST_SKIP() << "this machine lists no serial port";
    for (qsizetype i = 0; i < ports.size(); ++i) {
        EXPECT_EQ(entries[i].address, ports[i].name);
        EXPECT_EQ(SerialPortListing::device(entries[i].address), ports[i].location);
        EXPECT_EQ(SerialPortListing::device(ports[i].location), ports[i].location);
        EXPECT_TRUE(SerialPortListing::device(entries[i].address + QLatin1Char('x')).isNull());
    }
}

} // namespace
