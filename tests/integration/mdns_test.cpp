// The mDNS object against an mDNS implementation that is not ours
// (python3-zeroconf) on a second host: what it publishes, what it lists, and
// when it says the list changed.
#include "eventwait.h"
#include "mdns.h"
#include "netns.h"
#include "zeroconfpeer.h"

#include <gtest/gtest.h>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

class MdnsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(inPrivateNetwork());
        ASSERT_TRUE(host.isValid());
        ASSERT_TRUE(peer.start()) << "python3-zeroconf peer did not start";
        // The counter is connected before any test step, so changes also counts signals caused by
        // our own publishing and by the peer's actions, not just those seen after a later
        // baseline.
        QObject::connect(&mdns, &Mdns::servicesChanged, [this] { ++changes; });
    }

    bool listedAt(const QString &name, const QString &address)
    {
        const auto services = mdns.services();
        // A name listed with a null address, as in the IPv6-only case, gives false here, so
        // waiting on listedAt means waiting for resolution, not just for the name.
        return services.contains(name) && services.value(name) == QHostAddress(address);
    }

    PeerHost host{1};
    ZeroconfPeer peer{host};
    Mdns mdns;
    int changes = 0;
};

TEST(MdnsState, NameAndPublishedFollowTheCalls)
{
    Mdns mdns;
    EXPECT_TRUE(mdns.name().isEmpty());
    EXPECT_FALSE(mdns.isPublished());

    mdns.setPublished(true, "Alpha");
    EXPECT_TRUE(mdns.isPublished());
    EXPECT_EQ(mdns.name(), "Alpha");

    // Stopping keeps the last published name, whatever name comes with it.
    mdns.setPublished(false, "Zulu");
    EXPECT_FALSE(mdns.isPublished());
    EXPECT_EQ(mdns.name(), "Alpha");
}

TEST(MdnsState, NameTheStackRefusesStillCountsAsPublished)
{
    Mdns mdns;
    mdns.setPublished(true, QByteArray());
    // Serving events for 1.5 s lets anything queued after the call run before the state is
    // checked.
    serveEvents(1500ms);
    EXPECT_TRUE(mdns.isPublished());
    EXPECT_TRUE(mdns.name().isEmpty());
}

TEST_F(MdnsTest, PeerFindsOurServiceOnPort23AtOurAddress)
{
    peer.send("browse");
    mdns.setPublished(true, "Alpha");
    std::string added;
    // The lambda both tests and stores the peer's line, so the check below sees the exact line
    // that ended the wait, including port and address.
    EXPECT_TRUE(waitForEvents([&] { return !(added = peer.waitForLine("added Alpha", 0ms)).empty(); }, 15s));
    EXPECT_EQ(added, "added Alpha 23 " + host.localAddress());
}

TEST_F(MdnsTest, WithdrawnServiceLeavesThePeer)
{
    peer.send("browse");
    mdns.setPublished(true, "Alpha");
    ASSERT_TRUE(waitForEvents([&] { return !peer.waitForLine("added Alpha", 0ms).empty(); }, 15s));
    mdns.setPublished(false, "Alpha");
    EXPECT_TRUE(waitForEvents([&] { return !peer.waitForLine("removed Alpha", 0ms).empty(); }, 10s));
}

TEST_F(MdnsTest, PeerServiceIsListedWithItsAddress)
{
    peer.send("register Zed 23 " + host.peerAddress());
    EXPECT_TRUE(waitForEvents([&] { return listedAt("Zed", QString::fromStdString(host.peerAddress())); }, 15s));
    EXPECT_GE(changes, 1);
}

TEST_F(MdnsTest, ServiceWithOnlyAnIpv6AddressStaysUnresolved)
{
    peer.send("register Six 23 fd00::6");
    ASSERT_TRUE(waitForEvents([&] { return mdns.services().contains("Six"); }, 15s));
    // Three more seconds of events give resolution time to run; the entry must still be present
    // with a null address.
    serveEvents(3s);
    ASSERT_TRUE(mdns.services().contains("Six"));
    EXPECT_TRUE(mdns.services().value("Six").isNull());
}

TEST_F(MdnsTest, UpdatedServiceSignalsButKeepsItsEntry)
{
    const QString address = QString::fromStdString(host.peerAddress());
    peer.send("register Upd 23 " + host.peerAddress() + " v=1");
    ASSERT_TRUE(waitForEvents([&] { return listedAt("Upd", address); }, 15s));
    // Serving 500 ms after the listing lets signals from the registration settle, so before counts
    // only what the update raises.
    serveEvents(500ms);
    const int before = changes;
    const auto listed = mdns.services();

    peer.send("update Upd 23 " + host.peerAddress() + " v=2");
    EXPECT_TRUE(waitForEvents([&] { return changes > before; }, 10s));
    // The update changes only the v=1 text to v=2, so the name-to-address map must compare equal
    // to the copy taken before.
    EXPECT_EQ(mdns.services(), listed);
}

TEST_F(MdnsTest, RemovedServiceLeavesTheListWithASignal)
{
    const QString address = QString::fromStdString(host.peerAddress());
    peer.send("register Gone 23 " + host.peerAddress());
    ASSERT_TRUE(waitForEvents([&] { return listedAt("Gone", address); }, 15s));
    // The baseline is taken once the entry has resolved, so the check below counts only signals
    // after unregistering.
    const int before = changes;

    peer.send("unregister Gone");
    EXPECT_TRUE(waitForEvents([&] { return !mdns.services().contains("Gone"); }, 10s));
    EXPECT_GT(changes, before);
}

TEST_F(MdnsTest, OwnServiceIsDroppedWithoutASignal)
{
    mdns.setPublished(true, "Mine");
    // The peer sees it, so it is out on the network, and we have heard it.
    peer.send("browse");
    ASSERT_TRUE(waitForEvents([&] { return !peer.waitForLine("added Mine", 0ms).empty(); }, 15s));
    bool listedWithAddress = false;
    // The condition always returns false, so this runs the full 2 s and records whether Mine ever
    // had a non-null address at any poll.
    waitForEvents([&] {
        listedWithAddress = listedWithAddress || !mdns.services().value("Mine").isNull();
        return false;
    }, 2s);
    EXPECT_FALSE(listedWithAddress);
    EXPECT_FALSE(mdns.services().contains("Mine"));
    // changes counts from SetUp, so zero means neither publishing nor hearing our own service
    // raised any signal.
    EXPECT_EQ(changes, 0);
}

} // namespace
