// The controller listing against simulated controllers on peer hosts: the
// discovery query, the replies joined per sender and ordered by its text,
// and where each reply arrived.
#include "connection.h"
#include "discoverysim.h"
#include "ethernetconnection.h"
#include "netns.h"
#include "pcicardsim.h"
#include "serialportlisting.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <cstdlib>
#include <sched.h>
#include <thread>

using namespace tazro::test;

namespace {

using Reply = DiscoverySim::Reply;

// The listing waits for the simulators' replies as long as a busy machine
// may take to bring them (a test seam); the test without a network keeps
// the listing's own wait.
class ListingTest : public testing::Test
{
protected:
    void SetUp() override
    {
        setenv("TAZRO_TEST_LISTING_WAIT_MS", "3000", 1);
        ASSERT_TRUE(inPrivateNetwork());
        ASSERT_TRUE(host.isValid());
        ASSERT_TRUE(sim.start());
    }

    void TearDown() override { unsetenv("TAZRO_TEST_LISTING_WAIT_MS"); }

    PeerHost host{1};
    DiscoverySim sim{host};
};

TEST_F(ListingTest, QueryGoesFromEveryLocalAddressToTheGroup)
{
    ASSERT_TRUE(run("ip addr add 10.200.1.3/24 brd + dev " + host.localInterface()));
    EthernetConnection::addresses();
    // The queries are out when the listing returns; the simulator may
    // not have read them yet.
    ASSERT_TRUE(waitFor([&] { return sim.queries().size() >= 2; }, std::chrono::seconds(20)));

    QStringList senders;
    for (const DiscoverySim::Query &query : sim.queries()) {
        EXPECT_EQ(query.payload, DiscoverySim::expectedQuery());
        senders.append(query.sender);
    }
    senders.sort();
    EXPECT_EQ(senders, QStringList({"10.200.1.1", "10.200.1.3"}));
    EXPECT_EQ(EthernetConnection::discoveryRequest(), DiscoverySim::expectedQuery());
    EXPECT_EQ(EthernetConnection::discoveryRequest().size(), 22);
}

TEST_F(ListingTest, ControllersAreOrderedByTheirAddressText)
{
    // Two controllers on this host, one on another: 10.200.1.10 sorts
    // before 10.200.1.9 as text.
    ASSERT_TRUE(host.ip("addr add 10.200.1.9/24 brd + dev " + host.peerInterface()));
    ASSERT_TRUE(host.ip("addr add 10.200.1.10/24 brd + dev " + host.peerInterface()));
    PeerHost other(2);
    ASSERT_TRUE(other.isValid());
    DiscoverySim otherSim(other);
    ASSERT_TRUE(otherSim.start());
    sim.setReplies({{"10.200.1.9", {"ModelNine: 9: x"}}, {"10.200.1.10", {"ModelTen : 10 : x"}}});
    otherSim.setReplies({{"10.200.2.2", {"ModelTwo: 2:"}}});

    const QList<AddressInfo> entries = EthernetConnection::addresses();
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0].address, "10.200.1.10");
    EXPECT_EQ(entries[1].address, "10.200.1.9");
    EXPECT_EQ(entries[2].address, "10.200.2.2");

    EXPECT_EQ(entries[0].model, "ModelTen");
    EXPECT_EQ(entries[0].serial, 10u);
    EXPECT_EQ(entries[0].adapterName, QString::fromStdString(host.localInterface()));
    EXPECT_EQ(entries[0].adapterAddress, "10.200.1.1");
    EXPECT_TRUE(entries[0].reachable);
    EXPECT_EQ(entries[2].model, "ModelTwo");
    EXPECT_EQ(entries[2].adapterName, QString::fromStdString(other.localInterface()));
    EXPECT_EQ(entries[2].adapterAddress, "10.200.2.1");
    EXPECT_TRUE(entries[2].reachable);
}

TEST_F(ListingTest, ReplyToTheBroadcastAddressIsNotReachable)
{
    Reply reply{"10.200.1.2", {"ModelBee: 77: x"}};
    reply.toBroadcast = true;
    sim.setReplies({reply});

    const QList<AddressInfo> entries = EthernetConnection::addresses();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].address, "10.200.1.2");
    EXPECT_EQ(entries[0].model, "ModelBee");
    EXPECT_EQ(entries[0].serial, 77u);
    EXPECT_EQ(entries[0].adapterName, QString::fromStdString(host.localInterface()));
    EXPECT_EQ(entries[0].adapterAddress, "10.200.1.255");
    EXPECT_FALSE(entries[0].reachable);
}

TEST_F(ListingTest, OnlyRepliesWithExactlyTwoColonsMakeEntries)
{
    for (const char *address : {"10.200.1.11", "10.200.1.12", "10.200.1.13", "10.200.1.14"})
        ASSERT_TRUE(host.ip(std::string("addr add ") + address + "/24 brd + dev " + host.peerInterface()));
    sim.setReplies({
        {"10.200.1.11", {"ModelOne: 1"}},
        {"10.200.1.12", {"ModelThree: 3: x: y"}},
        // Two replies of one controller join into four ':'.
        {"10.200.1.13", {"ModelA: 1: x", "ModelB: 2: y"}},
        // One reply in two datagrams joins into two.
        {"10.200.1.14", {"ModelSp", "lit: 14: x"}},
    });

    const QList<AddressInfo> entries = EthernetConnection::addresses();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].address, "10.200.1.14");
    EXPECT_EQ(entries[0].model, "ModelSplit");
    EXPECT_EQ(entries[0].serial, 14u);
}

TEST_F(ListingTest, ControllerThatHearsTwoQueriesIsNotListed)
{
    // The controller answers the query of each of our two addresses; its
    // two replies join into one text with four ':'.
    ASSERT_TRUE(run("ip addr add 10.200.1.3/24 brd + dev " + host.localInterface()));
    sim.setReplies({{"10.200.1.2", {"ModelEcho: 5: x"}}});

    EXPECT_TRUE(EthernetConnection::addresses().isEmpty());
    EXPECT_EQ(sim.queries().size(), 2);
}

TEST_F(ListingTest, ListingPutsEthernetBeforeSerialPorts)
{
    sim.setReplies({{"10.200.1.2", {"ModelBee: 1: x"}}});
    const QList<AddressInfo> entries = Connection::addresses();
    const QList<AddressInfo> serial = SerialPortListing::addresses();
    ASSERT_EQ(entries.size(), 1 + serial.size());
    EXPECT_EQ(entries[0].address, "10.200.1.2");
    for (qsizetype i = 0; i < serial.size(); ++i)
        EXPECT_EQ(entries[i + 1].address, serial[i].address);
}

TEST_F(ListingTest, ListingPutsEthernetThenSerialPortsThenPciDevices)
{
    PciDeviceDirectory directory;
    ASSERT_TRUE(directory.isValid());
    PciCardSim card(directory.path(), 2);
    ASSERT_TRUE(card.start());
    sim.setReplies({{"10.200.1.2", {"ModelBee: 1: x"}}});
    const QList<AddressInfo> entries = Connection::addresses();
    const QList<AddressInfo> serial = SerialPortListing::addresses();
    ASSERT_EQ(entries.size(), 1 + serial.size() + 1);
    EXPECT_EQ(entries[0].address, "10.200.1.2");
    for (qsizetype i = 0; i < serial.size(); ++i)
        EXPECT_EQ(entries[i + 1].address, serial[i].address);
    EXPECT_EQ(entries.back().address, "QUARNPCI2");
    EXPECT_TRUE(entries.back().reachable);
}

// The listing's own wait: replies count only within 100 ms.
TEST(ListingWithoutNetwork, NoIpv4AddressGivesNoControllersAfterTheWait)
{
    QList<AddressInfo> entries{AddressInfo{}};
    qint64 elapsed = 0;
    // A namespace of its own for this thread: not even loopback is up.
    std::thread lonely([&] {
        if (unshare(CLONE_NEWNET) != 0)
            return;
        QElapsedTimer timer;
        timer.start();
        entries = EthernetConnection::addresses();
        elapsed = timer.elapsed();
    });
    lonely.join();
    EXPECT_TRUE(entries.isEmpty());
    EXPECT_GE(elapsed, 100);
    EXPECT_LT(elapsed, 2000);
}

} // namespace
