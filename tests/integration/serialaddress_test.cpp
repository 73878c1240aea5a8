// A serial address comes from a client. Only a serial port of this machine
// is opened: one the machine lists, or one in the test's folder of serial
// ports. Any other terminal or file stays closed, on the connection itself
// and through the server, and later probes never open it either.
#include "commandstream.h"
#include "fixtures.h"
#include "qtprinters.h"
#include "serialconnection.h"
#include "serialcontrollersim.h"
#include "serialportdirectory.h"
#include "unarycall.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <unistd.h>

namespace {

using namespace tazro::test;
using Stub = Rpc::Tazro::Stub;

const QString refusedText = QStringLiteral("The address is not a serial port of this machine");
const QByteArray fileContent = "untouched\n";

// Where a case's address may point: the simulator's pseudo-terminal is
// reachable from outside the folder of serial ports too.
struct Places {
    QString port; // the simulator's link in the folder of serial ports
    QString terminal; // the pseudo-terminal itself, /dev/pts/N
    QString outside; // a folder of the test's own, not the named one
};

struct AddressCase {
    const char *name;
    std::function<QString(const Places &)> address;
    bool opens;
};

const AddressCase addressCases[] = {
    {"TraversalThroughSysClassTty", [](const Places &p) { return "/sys/class/tty/../../.." + p.terminal; }, false},
    {"PseudoTerminalOutsideTheFolder", [](const Places &p) { return p.outside + "/ttyOutside"; }, false},
    {"EscapeFromTheFolder",
     [](const Places &p) {
         return QString::fromStdString(serialPortDirectory()) + "/../" + QFileInfo(p.outside).fileName()
             + "/ttyOutside";
     },
     false},
    {"ControllingTerminal", [](const Places &) { return QStringLiteral("/dev/tty"); }, false},
    {"RegularFile", [](const Places &p) { return p.outside + "/ttyFile"; }, false},
    {"WindowsName", [](const Places &) { return QStringLiteral("COM3"); }, false},
    {"PortInTheFolder", [](const Places &p) { return p.port; }, true},
};

std::string caseName(const testing::TestParamInfo<AddressCase> &info)
{
    return info.param.name;
}

void PrintTo(const AddressCase &c, std::ostream *os)
{
    *os << c.name;
}

// Whether process holds the lock file that the port layer makes while a
// device is open, named after the path it opened. Others on the machine,
// and processes gone, may have left one of the same name.
bool holdsLockFile(const QString &address, qint64 process)
{
    QString name = address.startsWith('/') ? address : QStringLiteral("/dev/") + address;
    if (name.startsWith(QLatin1String("/dev/")))
        name = name.mid(5);
    name.replace('/', '_');
    for (const char *folder : {"/var/lock", "/tmp"}) {
        QLockFile lock(QString::fromLatin1(folder) + "/LCK.." + name);
        qint64 holder = 0;
        if (lock.getLockInfo(&holder, nullptr, nullptr) && holder == process)
            return true;
    }
    return false;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The simulator's terminal, also linked from a folder outside the one that
// is named, and a regular file there.
class OutsidePlaces
{
public:
    bool make(const SerialControllerSim &sim)
    {
        if (!m_folder.isValid())
            return false;
        m_places.port = sim.portName();
        m_places.terminal = QFileInfo(sim.portName()).symLinkTarget();
        m_places.outside = m_folder.path();
        QFile file(m_places.outside + "/ttyFile");
        if (m_places.terminal.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(fileContent) < 0)
            return false;
        file.close();
        return link("ttyOutside");
    }
    bool link(const char *name) const
    {
        return ::symlink(QFile::encodeName(m_places.terminal).constData(),
                         QFile::encodeName(m_places.outside + '/' + name).constData())
            == 0;
    }
    const Places &places() const { return m_places; }

private:
    QTemporaryDir m_folder{QStringLiteral("/tmp/tazro-outside-XXXXXX")};
    Places m_places;
};

class SerialAddress : public testing::TestWithParam<AddressCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.start());
        ASSERT_TRUE(outside.make(sim));
        sim.setReply("MG 1", " 1.0000\r\n:");
    }

    SerialControllerSim sim;
    OutsidePlaces outside;
};

TEST_P(SerialAddress, OpensOnlyAPortOfThisMachine)
{
    const AddressCase &c = GetParam();
    const QString address = c.address(outside.places());
    SerialConnection connection(nullptr, address);
    EXPECT_EQ(holdsLockFile(address, QCoreApplication::applicationPid()), c.opens);
    if (c.opens) {
        EXPECT_TRUE(connection.isConnected());
        EXPECT_EQ(connection.command("MG 1", "\r", 5000), " 1.0000\r\n:");
        return;
    }
    EXPECT_FALSE(connection.isConnected());
    EXPECT_EQ(connection.errorString(), refusedText);
    EXPECT_TRUE(connection.command("MG 1", "\r", 500).isNull());
    // The probe of a port that is not open does not open this one either.
    EXPECT_FALSE(connection.isConnected());
    EXPECT_TRUE(sim.received().isEmpty()) << sim.received().toStdString();
    EXPECT_EQ(contentOf(outside.places().outside + "/ttyFile"), fileContent);
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialAddress, testing::ValuesIn(addressCases), caseName);

// A device that appears only after the connection was made is looked for
// again by every later probe; one outside the folder is never opened.
TEST(SerialAddressLater, TerminalThatAppearsOutsideTheFolderIsNeverOpened)
{
    SerialControllerSim sim;
    ASSERT_TRUE(sim.start());
    OutsidePlaces outside;
    ASSERT_TRUE(outside.make(sim));
    SerialConnection connection(nullptr, outside.places().outside + "/ttyLate");
    EXPECT_FALSE(connection.isConnected());
    ASSERT_TRUE(outside.link("ttyLate"));
    EXPECT_FALSE(connection.isConnected());
    EXPECT_EQ(connection.errorString(), refusedText);
    EXPECT_TRUE(sim.commands().isEmpty());
}

// The same addresses from a client, through the server binary.
class SerialAddressThroughServer : public SerialControllerTest, public testing::WithParamInterface<AddressCase>
{
protected:
    void SetUp() override
    {
        SerialControllerTest::SetUp();
        ASSERT_TRUE(outside.make(sim));
        sim.setReply("MG 1", " 1.0000\r\n:");
    }

    OutsidePlaces outside;
};

TEST_P(SerialAddressThroughServer, OpensOnlyAPortOfThisMachine)
{
    const AddressCase &c = GetParam();
    const QString address = c.address(outside.places());
    const std::string text = address.toStdString();
    CommandStream stream(stub.get(), text);
    ASSERT_TRUE(stream.open());
    const bool connected =
        call<Rpc::ConnectedResponse>(stub.get(), &Stub::Connected, text, google::protobuf::Empty()).connected();
    // Asked before a command fails and records its own text.
    const std::string error = call<Rpc::ErrorResponse>(stub.get(), &Stub::Error, text, google::protobuf::Empty()).error();
    const std::string reply = stream.send("MG 1").value_or("ended");
    EXPECT_EQ(holdsLockFile(address, server.pid()), c.opens);
    if (c.opens) {
        EXPECT_EQ(reply, " 1.0000\r\n:");
        EXPECT_TRUE(connected);
        return;
    }
    EXPECT_EQ(reply, "");
    EXPECT_FALSE(connected);
    EXPECT_EQ(error, refusedText.toStdString());
    EXPECT_TRUE(sim.received().isEmpty()) << sim.received().toStdString();
    EXPECT_EQ(contentOf(outside.places().outside + "/ttyFile"), fileContent);
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialAddressThroughServer, testing::ValuesIn(addressCases), caseName);

} // namespace
