// Two server binaries on two hosts joined by a link find each other by mDNS.
#include "netns.h"
#include "serverprocess.h"
#include "systemcalls.h"

#include <gtest/gtest.h>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

class TwoServersTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(inPrivateNetwork());
        ASSERT_TRUE(host.isValid());
        ASSERT_TRUE(here.start()) << "server here did not come up";
        ASSERT_TRUE(there.start()) << "server on the peer host did not come up";
    }

    PeerHost host{1};
    ServerProcess here;
    ServerProcess there{&host};
};

auto lists(const std::string &name, const std::string &address)
{
    return [=](const std::map<std::string, std::string> &servers) {
        const auto it = servers.find(name);
        return it != servers.end() && it->second == address;
    };
}

auto lacks(const std::string &name)
{
    return [=](const std::map<std::string, std::string> &servers) { return servers.count(name) == 0; };
}

TEST_F(TwoServersTest, EachListsTheOtherButNeverItself)
{
    setPublished(here, true, "Alpha");
    setPublished(there, true, "Beta");

    EXPECT_TRUE(waitForServers(here, lists("Beta", host.peerAddress()), 15s));
    EXPECT_TRUE(waitForServers(there, lists("Alpha", host.localAddress()), 15s));
    // Its own service, seen like any other, goes at its first resolution;
    // while listed it has no address.
    EXPECT_TRUE(waitForServers(here, lacks("Alpha"), 5s));
    EXPECT_TRUE(waitForServers(there, lacks("Beta"), 5s));
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(listServers(here).count("Alpha"), 0u);
        EXPECT_EQ(listServers(there).count("Beta"), 0u);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(published(here));
    EXPECT_EQ(name(here), "Alpha");
}

TEST_F(TwoServersTest, WithdrawnServerLeavesTheOthersList)
{
    setPublished(here, true, "Alpha");
    ASSERT_TRUE(waitForServers(there, lists("Alpha", host.localAddress()), 15s));

    setPublished(here, false, "Alpha");
    EXPECT_TRUE(waitForServers(there, lacks("Alpha"), 10s));
    EXPECT_FALSE(published(here));
    EXPECT_EQ(name(here), "Alpha");
}

TEST_F(TwoServersTest, RepublishingUnderANewNameReplacesTheOld)
{
    setPublished(here, true, "Alpha");
    ASSERT_TRUE(waitForServers(there, lists("Alpha", host.localAddress()), 15s));

    setPublished(here, true, "Gamma");
    EXPECT_TRUE(waitForServers(
        there,
        [&](const std::map<std::string, std::string> &servers) {
            return lists("Gamma", host.localAddress())(servers) && lacks("Alpha")(servers);
        },
        15s));
    EXPECT_EQ(name(here), "Gamma");
}

TEST_F(TwoServersTest, NameTakenByAnotherServerStallsNothing)
{
    setPublished(there, true, "Same");
    ASSERT_TRUE(waitForServers(here, lists("Same", host.peerAddress()), 15s));

    // The second publication of the name meets the first on the network;
    // the stack withdraws one of them and nothing is reported.
    setPublished(here, true, "Same");
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(published(here));
    EXPECT_EQ(name(here), "Same");
    EXPECT_TRUE(published(there));
    // Its own name is never listed as another server's at our address.
    EXPECT_NE(listServers(there)["Same"], host.localAddress());

    // Both go on serving, browsing and publishing.
    setPublished(here, true, "Other");
    EXPECT_TRUE(waitForServers(there, lists("Other", host.localAddress()), 15s));
    setPublished(there, true, "Third");
    EXPECT_TRUE(waitForServers(here, lists("Third", host.peerAddress()), 15s));
    EXPECT_TRUE(here.isRunning());
    EXPECT_TRUE(there.isRunning());
}

} // namespace
