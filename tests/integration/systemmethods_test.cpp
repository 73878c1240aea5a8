// The system methods through the server binary: the listing, the publishing
// settings read at start-up and written by SetPublished, and the servers
// found, against real peers on a second host.
#include "discoverysim.h"
#include "listingcalls.h"
#include "netns.h"
#include "pcicardsim.h"
#include "serialportlisting.h"
#include "serverprocess.h"
#include "systemcalls.h"
#include "waitfor.h"
#include "zeroconfpeer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>

#include <fstream>
#include <map>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

// Settings stored before the server starts, in the store it reads.
void storeSettings(const ServerProcess &server, const std::string &ini)
{
    QDir().mkpath(QString::fromStdString(server.configDir() + "/Quarn"));
    std::ofstream(server.settingsFile()) << ini;
}

QSettings storedSettings(const ServerProcess &server)
{
    return QSettings(QString::fromStdString(server.settingsFile()), QSettings::IniFormat);
}

class SystemTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(inPrivateNetwork()); }

    ServerProcess server;
};

TEST_F(SystemTest, NothingStoredPublishesNothing)
{
    ASSERT_TRUE(server.start());
    EXPECT_FALSE(published(server));
    EXPECT_EQ(name(server), "");
}

TEST_F(SystemTest, PublishedWithoutNamePublishesAnEmptyName)
{
    storeSettings(server, "[General]\npublished=true\n");
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(published(server));
    EXPECT_EQ(name(server), "");
}

TEST_F(SystemTest, NameIsNotReadWhenNotPublished)
{
    storeSettings(server, "[General]\npublished=false\nname=Echo\n");
    ASSERT_TRUE(server.start());
    EXPECT_FALSE(published(server));
    EXPECT_EQ(name(server), "");
}

TEST_F(SystemTest, NameNotValidUtf8IsAnsweredRepaired)
{
    {
        QSettings settings = storedSettings(server);
        settings.setValue("published", true);
        settings.setValue("name", QByteArray("A\xff" "B"));
    }
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(published(server));
    EXPECT_EQ(name(server), "A\xef\xbf\xbd" "B");
}

TEST_F(SystemTest, SetPublishedWritesBothKeysOnEveryCall)
{
    ASSERT_TRUE(server.start());
    setPublished(server, true, "First");
    setPublished(server, false, "Second");
    EXPECT_FALSE(published(server));
    EXPECT_EQ(name(server), "First");

    QSettings settings = storedSettings(server);
    EXPECT_FALSE(settings.value("published").toBool());
    EXPECT_EQ(settings.value("name").typeId(), QMetaType::QByteArray);
    EXPECT_EQ(settings.value("name").toByteArray(), "Second");
}

TEST_F(SystemTest, SetPublishedWithoutNameStoresAnEmptyName)
{
    ASSERT_TRUE(server.start());
    setPublished(server, true, std::nullopt);
    EXPECT_TRUE(published(server));
    EXPECT_EQ(name(server), "");

    QSettings settings = storedSettings(server);
    EXPECT_TRUE(settings.value("published").toBool());
    EXPECT_EQ(settings.value("name").typeId(), QMetaType::QByteArray);
    EXPECT_TRUE(settings.value("name").toByteArray().isEmpty());
}

TEST_F(SystemTest, NameEndsAtItsFirstNul)
{
    ASSERT_TRUE(server.start());
    setPublished(server, true, std::string("ab\0cd", 5));
    EXPECT_EQ(name(server), "ab");
    EXPECT_EQ(storedSettings(server).value("name").toByteArray(), "ab");
}

TEST_F(SystemTest, PublicationOutlivesARestart)
{
    ASSERT_TRUE(server.start());
    setPublished(server, true, "Kilo");
    server.stop();
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(published(server));
    EXPECT_EQ(name(server), "Kilo");
}

class PeerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(inPrivateNetwork());
        ASSERT_TRUE(host.isValid());
    }

    PeerHost host{1};
    ServerProcess server;
};

TEST_F(PeerTest, PeerFindsTheNameStoredAsText)
{
    ZeroconfPeer peer(host);
    ASSERT_TRUE(peer.start());
    peer.send("browse");
    storeSettings(server, "[General]\npublished=true\nname=Delta\n");
    ASSERT_TRUE(server.start());
    EXPECT_EQ(name(server), "Delta");
    EXPECT_EQ(peer.waitForLine("added Delta", 15s), "added Delta 23 " + host.localAddress());
}

TEST_F(PeerTest, ServersThePeerPublishesAreListed)
{
    ZeroconfPeer peer(host);
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(server.start());
    peer.send("register Zed 23 " + host.peerAddress());
    peer.send("register Six 23 fd00::6");

    EXPECT_TRUE(waitForServers(server, [&](const std::map<std::string, std::string> &servers) {
        const auto it = servers.find("Zed");
        return it != servers.end() && it->second == host.peerAddress();
    }, 15s));
    // A server without an IPv4 address is listed without one.
    EXPECT_TRUE(waitForServers(server, [](const auto &servers) { return servers.count("Six") != 0; }, 15s));
    // Nothing to wait for: time in which a wrongly resolved address would
    // show. A busy machine can only let a fault slip by, never fail this.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(listServers(server)["Six"], "");
}

TEST_F(PeerTest, AddressesListsTheControllerThenTheSerialPortsThenThePciDevices)
{
    DiscoverySim sim(host);
    ASSERT_TRUE(sim.start());
    // The server finds the card's devices in this directory.
    PciDeviceDirectory directory;
    ASSERT_TRUE(directory.isValid());
    PciCardSim card(directory.path(), 4);
    ASSERT_TRUE(card.start());
    sim.setReplies({{QString::fromStdString(host.peerAddress()), {"ModelBee : 00123 : x"}}});
    ASSERT_TRUE(server.start());

    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    Rpc::AddressesResponse response;
    const grpc::Status status = server.stub()->Addresses(&context, google::protobuf::Empty(), &response);
    ASSERT_TRUE(status.ok()) << status.error_message();

    const QList<AddressInfo> serial = SerialPortListing::addresses();
    ASSERT_EQ(response.addresses_size(), 1 + serial.size() + 1);
    const Rpc::AddressInfo &controller = response.addresses(0);
    EXPECT_EQ(controller.address(), host.peerAddress());
    EXPECT_EQ(controller.model(), "ModelBee");
    EXPECT_EQ(controller.serial(), 123u);
    EXPECT_EQ(controller.adaptername(), host.localInterface());
    EXPECT_EQ(controller.adapteraddress(), host.localAddress());
    EXPECT_TRUE(controller.reachable());
    for (int i = 0; i < serial.size(); ++i)
        EXPECT_EQ(response.addresses(i + 1).address(), serial[i].address.toStdString());
    const Rpc::AddressInfo &pci = response.addresses(response.addresses_size() - 1);
    EXPECT_EQ(pci.address(), "QUARNPCI4");
    EXPECT_TRUE(pci.reachable());
    EXPECT_EQ(pci.model(), "");
    EXPECT_EQ(pci.serial(), 0u);
}

TEST_F(SystemTest, AddressesWithNothingToFindIsEmpty)
{
    ASSERT_TRUE(server.start());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    Rpc::AddressesResponse response;
    const grpc::Status status = server.stub()->Addresses(&context, google::protobuf::Empty(), &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.addresses_size(), SerialPortListing::addresses().size());
}

TEST_F(SystemTest, ListingsInProgressHoldUpNoOtherCall)
{
    // A second host that hears each listing's query, so the test knows when
    // the listings are under way.
    PeerHost host{1};
    ASSERT_TRUE(host.isValid());
    DiscoverySim sim(host);
    ASSERT_TRUE(sim.start());
    // Each listing waits a second for replies on the main thread: ten keep
    // it busy for ten seconds or more, while a loaded sanitizer build, which
    // took some 2.4 s for each listing's own work, still ends them all well
    // within their deadlines.
    server.setEnvironment("TAZRO_TEST_LISTING_WAIT_MS", "1000");
    ASSERT_TRUE(server.start());
    auto stub = server.stub();
    constexpr int listings = 10;
    ListingCalls calls(stub.get(), listings);
    EXPECT_TRUE(waitFor([&] { return !sim.queries().isEmpty(); }, 30s)) << "no listing began";

    // Handled on gRPC's threads alone: answered while the listings go on.
    // Behind them it would wait 9 s or more; the bound is what this proves,
    // and leaves a busy machine most of two seconds.
    const auto start = std::chrono::steady_clock::now();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    Rpc::VersionResponse version;
    EXPECT_TRUE(stub->Version(&context, google::protobuf::Empty(), &version).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    EXPECT_LT(calls.ended(), listings) << "the listings ended before the check";
    ASSERT_TRUE(calls.waitUntilEnded(60s));
    EXPECT_EQ(calls.endings(), (std::map<grpc::StatusCode, int>{{grpc::StatusCode::OK, listings}}));
    server.stop();
}

// Listings whose clients have gone (cancelled, or past their deadline)
// before the main thread gets to them.
enum class Gone { Cancelled, PastDeadline };

const char *goneText(Gone gone)
{
    return gone == Gone::Cancelled ? "Cancelled" : "PastDeadline";
}

void PrintTo(Gone gone, std::ostream *out)
{
    *out << goneText(gone);
}

std::string goneName(const testing::TestParamInfo<Gone> &info)
{
    return goneText(info.param);
}

class GoneClients : public SystemTest, public testing::WithParamInterface<Gone>
{
};

TEST_P(GoneClients, ListingsAreNotRun)
{
    // Hears the query of each listing that runs.
    PeerHost host{1};
    ASSERT_TRUE(host.isValid());
    DiscoverySim sim(host);
    ASSERT_TRUE(sim.start());
    // Each listing holds the main thread for seconds: forty would take far
    // longer than the check below waits.
    constexpr auto listingWait = 3s;
    server.setEnvironment("TAZRO_TEST_LISTING_WAIT_MS", std::to_string(listingWait / 1ms));
    ASSERT_TRUE(server.start());
    auto stub = server.stub();

    constexpr int listings = 40;
    std::unique_ptr<ListingCalls> first;
    std::unique_ptr<ListingCalls> calls;
    if (GetParam() == Gone::Cancelled) {
        calls = std::make_unique<ListingCalls>(stub.get(), listings);
        ASSERT_TRUE(waitFor([&] { return !sim.queries().isEmpty(); }, 30s)) << "no listing began";
        calls->cancel();
    } else {
        // A client that stays holds the main thread: the others' deadlines
        // pass while they wait behind it, with no race against the first
        // listing's start on a slow build.
        first = std::make_unique<ListingCalls>(stub.get(), 1);
        ASSERT_TRUE(waitFor([&] { return !sim.queries().isEmpty(); }, 30s)) << "no listing began";
        calls = std::make_unique<ListingCalls>(stub.get(), listings, listingWait / 3);
    }
    ASSERT_TRUE(calls->waitUntilEnded(30s));

    // A client that stays is answered once the main thread gets to it.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10 * listingWait);
    Rpc::AddressesResponse response;
    const grpc::Status status = stub->Addresses(&context, google::protobuf::Empty(), &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // Its listing ran, and those that began before their clients had gone.
    EXPECT_LT(sim.queries().size(), listings / 2) << "listings whose clients had gone were run";
}

INSTANTIATE_TEST_SUITE_P(Clients, GoneClients, testing::Values(Gone::Cancelled, Gone::PastDeadline), goneName);

} // namespace
