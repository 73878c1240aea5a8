// Address typing and the factory. Host lookups happen here, so this runs in
// the test's own namespace, where only loopback and our peers exist.
#include "connection.h"
#include "ethernetcontrollersim.h"
#include "netns.h"
#include "serialcontrollersim.h"

#include <QObject>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The name becomes the test's suffix through the name generator below, and type is the kind
// addressType must return.
struct AddressCase {
    const char *name;
    const char *address;
    Connection::Type type;
};

class AddressType : public testing::TestWithParam<AddressCase>
{
};

// inPrivateNetwork is asserted for each case, because whether "localhost" resolves and ".invalid"
// fails depends on the namespace the lookup runs in.
TEST_P(AddressType, IsDecidedByTheFirstRuleThatHolds)
{
    ASSERT_TRUE(tazro::test::inPrivateNetwork());
    EXPECT_EQ(Connection::addressType(QString::fromUtf8(GetParam().address)), GetParam().type);
}

// The order of the rules shows in these cases. "COM" and "tty" inside any name make it Serial; the
// check is case-sensitive, so "com3" falls through to a lookup that fails. PCI names match in
// either case. Only then do IPv4 text or a resolvable name give Ethernet, and everything else, the
// empty string included, is Unknown.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressType,
    testing::Values(AddressCase{"WindowsPort", "COM3", Connection::Serial},
                    AddressCase{"UnixPort", "/dev/ttyUSB0", Connection::Serial},
                    AddressCase{"LowerCasePortIsAHostName", "com3", Connection::Unknown},
                    AddressCase{"HostNameHoldingCom", "MYCOMPUTER", Connection::Serial},
                    AddressCase{"HostNameHoldingTty", "pretty.example", Connection::Serial},
                    AddressCase{"PciUpperCase", "QUARNPCI3", Connection::Pci},
                    AddressCase{"PciLowerCase", "quarnpci3", Connection::Pci},
                    AddressCase{"Ipv4Text", "192.168.1.20", Connection::Ethernet},
                    AddressCase{"ResolvableName", "localhost", Connection::Ethernet},
                    AddressCase{"UnresolvableName", "no-such-controller.invalid", Connection::Unknown},
                    AddressCase{"Empty", "", Connection::Unknown}),
    [](const testing::TestParamInfo<AddressCase> &info) { return info.param.name; });

TEST(ConnectionFactory, GivesNoConnectionForAnUnknownAddress)
{
    QObject parent;
    EXPECT_EQ(Connection::fromAddress(&parent, QString()), nullptr);
    // No child was created and then left behind under the parent when the factory returned null.
    EXPECT_TRUE(parent.children().isEmpty());
}

TEST(ConnectionFactory, GivesAnEthernetConnectionOwnedByTheParent)
{
    // The simulator listens on a peer host in the test's network, so the factory's lookup and
    // connect reach it for real.
    tazro::test::PeerHost host(1);
    ASSERT_TRUE(host.isValid());
    tazro::test::EthernetControllerSim sim(host);
    ASSERT_TRUE(sim.start());

    QObject parent;
    Connection *connection = Connection::fromAddress(&parent, sim.address());
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->parent(), &parent);
    EXPECT_EQ(connection->type(), Connection::Ethernet);
    EXPECT_TRUE(connection->isConnected());
    // The meta-object names Connection itself, so the factory hands back that class and not a
    // QObject subclass of it.
    EXPECT_STREQ(connection->metaObject()->className(), "Connection");
    // Deleting the child also takes it out of the parent's list of children, so the parent does
    // not delete it a second time.
    delete connection;
}

TEST(ConnectionFactory, GivesASerialConnectionForAPortPath)
{
    tazro::test::SerialControllerSim sim;
    ASSERT_TRUE(sim.start());
    QObject parent;
    Connection *connection = Connection::fromAddress(&parent, sim.portName());
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->parent(), &parent);
    EXPECT_EQ(connection->type(), Connection::Serial);
    EXPECT_TRUE(connection->isConnected());
    EXPECT_STREQ(connection->metaObject()->className(), "Connection");
    delete connection;
}

} // namespace
