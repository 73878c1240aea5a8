// The DHCP/BOOTP address service against hand-made datagrams from
// controllers on a second host: request collection, expiry, the start-up
// probe, assignment and the ARP check.
#include "dhcpclient.h"
#include "dhcpdatagrams.h"
#include "dhcpserver.h"
#include "eventwait.h"
#include "netns.h"
#include "udpendpoint.h"

#include <QNetworkInterface>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

const uint16_t serverPort = 67;
const uint16_t clientPort = 68;

const Bytes limaMac = {0x02, 0x54, 0x5a, 88, 0x12, 0x34};
const Bytes otherMac = {0x02, 0x54, 0x5a, 4, 0x00, 0x07};
const Bytes sentinelMac = {0x02, 0x54, 0x5a, 0x00, 0xff, 0xfe};

QString qMac(const Bytes &mac)
{
    return QString::fromStdString(macText(mac));
}

Bytes slice(const Bytes &data, size_t offset, size_t length)
{
    return Bytes(data.begin() + long(offset), data.begin() + long(offset + length));
}

bool allZero(const Bytes &data, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (data[i] != 0)
            return false;
    return true;
}

// Serves the test thread's events until the given moment.
void serveUntil(Clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    serveEvents(std::max(left, std::chrono::milliseconds(0)));
}

// Lifetimes short enough for a test to wait them out.
DhcpServer::Timing lifetimes(int requestMs, int modelLimaRequestMs)
{
    DhcpServer::Timing timing;
    timing.requestLifetimeMs = requestMs;
    timing.modelLimaRequestLifetimeMs = modelLimaRequestMs;
    return timing;
}

// Waits for a controller's REQUEST and for the ARP answer long enough for a
// busy machine: each ends as soon as its answer comes, so a test that
// expects the answer loses no time.
const int patientWaitMs = 10000;

DhcpServer::Timing patient()
{
    DhcpServer::Timing timing;
    timing.requestWaitMs = patientWaitMs;
    timing.arpWaitMs = patientWaitMs;
    return timing;
}

// True once nothing holds port 68 in the test's own namespace any more:
// the server's start-up probe has ended.
bool probePhaseOver()
{
    UdpEndpoint::Options exclusive;
    exclusive.reuse = false;
    return UdpEndpoint(nullptr, clientPort, exclusive).isValid();
}

class DhcpServerTest : public testing::Test
{
protected:
    static UdpEndpoint::Options onDevice(const std::string &device)
    {
        UdpEndpoint::Options options;
        options.device = device;
        return options;
    }

    void SetUp() override
    {
        ASSERT_TRUE(inPrivateNetwork());
        ASSERT_TRUE(host.isValid());
        ASSERT_TRUE(controller.isValid());
    }

    void start(const DhcpServer::Timing &timing = DhcpServer::Timing())
    {
        server = std::make_unique<DhcpServer>(timing);
        QObject::connect(server.get(), &DhcpServer::ipRequestsChanged, [this] { ++changes; });
    }

    // Sends as a controller does: from port 68 to everyone on its link.
    void send(const Bytes &datagram, UdpEndpoint *from = nullptr)
    {
        ASSERT_TRUE((from ? from : &controller)->sendTo("255.255.255.255", serverPort, datagram));
    }

    bool isPending(const Bytes &mac) const
    {
        for (const IpRequestInfo &info : server->ipRequests())
            if (info.mac == qMac(mac))
                return true;
        return false;
    }

    bool waitPending(const Bytes &mac, bool pending = true, std::chrono::milliseconds timeout = 20s)
    {
        return waitForEvents([&] { return isPending(mac) == pending; }, timeout);
    }

    // Sends a DISCOVER and waits until the server has recorded it.
    void discover(const Bytes &mac, UdpEndpoint *from = nullptr)
    {
        send(requestDatagram(mac, 1), from);
        ASSERT_TRUE(waitPending(mac)) << macText(mac);
    }

    // Once a DISCOVER sent after them is recorded, the server has handled
    // every datagram sent before it on the same link.
    void flush(UdpEndpoint *from = nullptr)
    {
        discover(sentinelMac, from);
    }

    // The replies the controller's host receives on port 68: the first
    // expected ones however long a busy machine takes to bring them, then
    // any more within a short while.
    std::vector<UdpEndpoint::Datagram> replies(size_t expected = 0)
    {
        std::vector<UdpEndpoint::Datagram> received;
        while (received.size() < expected) {
            auto datagram = controller.receive(20s);
            if (!datagram)
                return received;
            received.push_back(std::move(*datagram));
        }
        for (auto &more : controller.receiveAll(300ms))
            received.push_back(std::move(more));
        return received;
    }

    PeerHost host{12};
    UdpEndpoint controller{&host, clientPort, onDevice(host.peerInterface())};
    std::unique_ptr<DhcpServer> server;
    int changes = 0;
};

using Collection = DhcpServerTest;

TEST_F(Collection, DiscoverRecordsOneRequestWithItsFields)
{
    start();
    discover(limaMac);
    EXPECT_EQ(changes, 1);

    const QList<IpRequestInfo> requests = server->ipRequests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].mac, QStringLiteral("02:54:5a:58:12:34"));
    EXPECT_EQ(requests[0].product, QStringLiteral("ModelLima"));
    EXPECT_EQ(requests[0].serial, 4660u);
    EXPECT_EQ(requests[0].interfaceName, QString::fromStdString(host.localInterface()));
    EXPECT_EQ(requests[0].interfaceIp, QString::fromStdString(host.localAddress()));
    // The server never answers a DISCOVER by itself.
    EXPECT_TRUE(replies().empty());
}

// The second DISCOVER comes half a lifetime after the first, so a late
// thread has half a lifetime to spare at either end.
TEST_F(Collection, RepeatedDiscoverRestartsTheExpiryWithoutASignal)
{
    start(lifetimes(3000, 30000));
    const auto first = Clock::now();
    discover(otherMac);
    ASSERT_EQ(changes, 1);

    serveUntil(first + 1500ms);
    const auto second = Clock::now();
    send(requestDatagram(otherMac, 1));
    flush();
    EXPECT_EQ(changes, 2) << "only the sentinel's record may signal";

    // Past the first DISCOVER's expiry, the request is still there.
    serveUntil(first + 3300ms);
    EXPECT_TRUE(isPending(otherMac));

    ASSERT_TRUE(waitPending(otherMac, false));
    // Timers may fire a little early (Qt's coarse timers by up to 5 %).
    EXPECT_GE(Clock::now() - second, 2700ms);
    EXPECT_GE(changes, 3);
}

TEST_F(Collection, RequestExpiresSixSecondsAfterItsDiscover)
{
    start();
    const auto sent = Clock::now();
    discover(otherMac);

    serveUntil(sent + 5s);
    EXPECT_TRUE(isPending(otherMac));
    EXPECT_EQ(changes, 1);

    ASSERT_TRUE(waitPending(otherMac, false));
    EXPECT_LT(Clock::now() - sent, 9s);
    EXPECT_EQ(changes, 2);
}

// Controllers repeat their DISCOVER at a twentieth of 30 s; the other
// products' lifetime is a twentieth of theirs, and ModelLima's is long
// enough that a slow round on a busy machine does not end it.
TEST_F(Collection, ModelLimaOutlivesARhythmThatOtherProductsDoNot)
{
    start(lifetimes(300, 30000));
    const auto rhythm = 1500ms;
    int limaDrops = 0;
    QObject::connect(server.get(), &DhcpServer::ipRequestsChanged, [&] { limaDrops += !isPending(limaMac); });

    for (int round = 0; round < 3; ++round) {
        const auto began = Clock::now();
        send(requestDatagram(limaMac, 1));
        send(requestDatagram(otherMac, 1));
        ASSERT_TRUE(waitForEvents([&] { return isPending(limaMac) && isPending(otherMac); }, 20s));
        // The other product's request ends in each pause.
        ASSERT_TRUE(waitPending(otherMac, false)) << "round " << round;
        EXPECT_TRUE(isPending(limaMac)) << "round " << round;
        serveUntil(began + rhythm);
    }
    EXPECT_TRUE(isPending(limaMac));
    EXPECT_EQ(limaDrops, 0);
    // Recorded and expired in every round: two signals each, plus the
    // ModelLima record's first.
    EXPECT_EQ(changes, 3 * 2 + 1);
}

struct FilterCase {
    std::string name;
    Bytes mac;
    int type;
    size_t length;
    bool recorded;
};

void PrintTo(const FilterCase &filterCase, std::ostream *os)
{
    *os << filterCase.name;
}

class DatagramFilter : public DhcpServerTest, public testing::WithParamInterface<FilterCase>
{
};

// A full DISCOVER first leaves its bytes in the server's buffer; the case's
// datagram must be judged on its own bytes alone.
TEST_P(DatagramFilter, KeepsOnlyFullRequestsFromTheVendorsControllers)
{
    const FilterCase &c = GetParam();
    start();
    const Bytes primer = {0x02, 0x54, 0x5a, 0x00, 0x00, 0x01};
    discover(primer);
    send(requestDatagram(c.mac, c.type, c.length));
    flush();
    EXPECT_EQ(isPending(c.mac), c.recorded);
    EXPECT_EQ(server->ipRequests().size(), c.recorded ? 3 : 2);
    EXPECT_EQ(changes, c.recorded ? 3 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Dhcp, DatagramFilter,
    testing::Values(FilterCase{"VendorOui", {0x02, 0x54, 0x5a, 0x10, 0x00, 0x09}, 1, 300, true},
                    FilterCase{"OtherThirdByte", {0x02, 0x54, 0x5b, 0x10, 0x00, 0x09}, 1, 300, false},
                    FilterCase{"OtherFirstByte", {0x03, 0x54, 0x5a, 0x10, 0x00, 0x09}, 1, 300, false},
                    FilterCase{"OtherSecondByte", {0x02, 0x55, 0x5a, 0x10, 0x00, 0x09}, 1, 300, false},
                    FilterCase{"TypeOffer", {0x02, 0x54, 0x5a, 0x10, 0x00, 0x09}, 2, 300, false},
                    FilterCase{"TypeAck", {0x02, 0x54, 0x5a, 0x10, 0x00, 0x09}, 5, 300, false},
                    FilterCase{"TypeZero", {0x02, 0x54, 0x5a, 0x10, 0x00, 0x09}, 0, 300, false},
                    FilterCase{"Length243", {0x02, 0x54, 0x5a, 0x10, 0x00, 0x09}, 1, 243, true},
                    FilterCase{"Length242", {0x02, 0x54, 0x5a, 0x10, 0x00, 0x09}, 1, 242, false},
                    FilterCase{"Length30", {0x02, 0x54, 0x5a, 0x10, 0x00, 0x09}, 1, 30, false},
                    FilterCase{"Length326", {0x02, 0x54, 0x5a, 0x10, 0x00, 0x09}, 1, 326, true},
                    FilterCase{"Length600", {0x02, 0x54, 0x5a, 0x10, 0x00, 0x09}, 1, 600, true}),
    [](const testing::TestParamInfo<FilterCase> &info) { return info.param.name; });

TEST_F(Collection, RequestWithoutAnOfferEndsTheRequestSilently)
{
    start();
    discover(limaMac);
    send(requestDatagram(limaMac, 3));
    ASSERT_TRUE(waitPending(limaMac, false));
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(replies().empty());
}

Bytes countedMac(int i)
{
    return {0x02, 0x54, 0x5a, 0x00, uint8_t(i >> 8), uint8_t(i)};
}

// Lifetimes longer than the test, however slowly a busy machine runs it.
TEST_F(Collection, PendingRequestsAreBounded)
{
    start(lifetimes(600000, 600000));
    const int bound = int(DhcpServer::maxPendingRequests);
    // In batches small enough for any receive buffer.
    const int batch = 64;
    for (int i = 0; i < bound; i += batch) {
        for (int j = i; j < i + batch; ++j)
            send(requestDatagram(countedMac(j), 1));
        ASSERT_TRUE(waitForEvents([&] { return server->ipRequests().size() == i + batch; }, 20s))
            << server->ipRequests().size() << " of " << i + batch;
    }
    ASSERT_EQ(server->ipRequests().size(), bound);
    ASSERT_EQ(changes, bound);

    // Past the bound, new controllers are not recorded and signal nothing.
    const Bytes extra = {0x02, 0x54, 0x5a, 0x01, 0x00, 0x00};
    send(requestDatagram(extra, 1));
    send(requestDatagram(limaMac, 1));
    // A REQUEST without an offer ends the first request: once that is seen,
    // the server has handled the datagrams sent before it.
    send(requestDatagram(countedMac(0), 3));
    ASSERT_TRUE(waitPending(countedMac(0), false));
    EXPECT_FALSE(isPending(extra));
    EXPECT_FALSE(isPending(limaMac));
    EXPECT_EQ(server->ipRequests().size(), bound - 1);
    EXPECT_EQ(changes, bound + 1);
}

// Controllers that power up together, while the server's thread serves
// nothing (as in an assignment's pause): the socket holds as many
// DISCOVERs as the server keeps requests.
TEST_F(Collection, BurstWhileTheServerIsBusyIsRecordedInFull)
{
    start(lifetimes(600000, 600000));
    const int bound = int(DhcpServer::maxPendingRequests);
    for (int i = 0; i < bound; ++i)
        send(requestDatagram(countedMac(i), 1));
    EXPECT_TRUE(waitForEvents([&] { return server->ipRequests().size() == bound; }, 20s))
        << server->ipRequests().size() << " of " << bound;
}

TEST_F(Collection, RequestFromAMacNotPendingChangesNothing)
{
    start();
    send(requestDatagram(limaMac, 3));
    flush();
    EXPECT_EQ(server->ipRequests().size(), 1);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(replies().empty());
}

TEST_F(Collection, InterfaceWithTwoAddressesAnswersFromTheLast)
{
    ASSERT_TRUE(run("ip addr add 10.200.12.3/24 brd + dev " + host.localInterface()));
    start();
    discover(limaMac);
    ASSERT_EQ(server->ipRequests().size(), 1);
    EXPECT_EQ(server->ipRequests()[0].interfaceIp, QStringLiteral("10.200.12.3"));
}

TEST_F(Collection, InterfaceWithoutIpv4SignalsButRecordsNothing)
{
    ASSERT_TRUE(run("ip -4 addr flush dev " + host.localInterface()));
    start();
    send(requestDatagram(limaMac, 1));
    ASSERT_TRUE(waitForEvents([&] { return changes == 1; }));
    EXPECT_TRUE(server->ipRequests().isEmpty());
}

TEST_F(Collection, IpRequestsListsByMacTextWithEmptyTextForUnknownProducts)
{
    start();
    discover({0x02, 0x54, 0x5a, 88, 0x00, 0x03});
    discover({0x02, 0x54, 0x5a, 4, 0x00, 0x01});
    discover({0x02, 0x54, 0x5a, 0, 0x00, 0x02});

    const QList<IpRequestInfo> requests = server->ipRequests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[0].mac, QStringLiteral("02:54:5a:00:00:02"));
    EXPECT_EQ(requests[0].product, QStringLiteral("ModelAlpha"));
    EXPECT_EQ(requests[0].serial, 2u);
    EXPECT_EQ(requests[1].mac, QStringLiteral("02:54:5a:04:00:01"));
    EXPECT_EQ(requests[1].product, QString());
    EXPECT_EQ(requests[1].serial, 1u);
    EXPECT_EQ(requests[2].mac, QStringLiteral("02:54:5a:58:00:03"));
    EXPECT_EQ(requests[2].product, QStringLiteral("ModelLima"));
}

// A second link, on which a DHCP server of another kind answers the probe.
class Probe : public DhcpServerTest
{
protected:
    PeerHost other{13};
    UdpEndpoint otherController{&other, clientPort, onDevice(other.peerInterface())};
};

TEST_F(Probe, ForeignServerSilencesItsLinkForGood)
{
    ASSERT_TRUE(other.isValid());
    UdpEndpoint foreignServer(&host, serverPort, onDevice(host.peerInterface()));
    ASSERT_TRUE(foreignServer.isValid());
    std::atomic<bool> answered{false};
    std::vector<UdpEndpoint::Datagram> probes;
    std::thread answering([&] {
        if (auto probe = foreignServer.receive(20s)) {
            probes.push_back(*probe);
            answered = foreignServer.sendTo("255.255.255.255", clientPort, {2, 1, 6, 0});
        }
    });

    start();
    ASSERT_TRUE(waitForEvents([&] { return answered.load(); }, 20s));
    answering.join();
    ASSERT_TRUE(waitForEvents(probePhaseOver, 20s));

    send(requestDatagram(limaMac, 1));
    send(requestDatagram(limaMac, 3));
    flush(&otherController);
    EXPECT_FALSE(isPending(limaMac));
    EXPECT_EQ(changes, 1);

    // The probe as the foreign server saw it: a DISCOVER from the link's
    // hardware address to the link's broadcast address, without end option.
    ASSERT_EQ(probes.size(), 1u);
    const UdpEndpoint::Datagram &probe = probes[0];
    EXPECT_EQ(probe.senderPort, clientPort);
    EXPECT_EQ(probe.destination, "10.200.12.255");
    ASSERT_EQ(probe.data.size(), 326u);
    EXPECT_EQ(slice(probe.data, 0, 12), (Bytes{1, 1, 6, 0, 0x42, 0x42, 0x42, 0x42, 0, 0, 0x80, 0}));
    EXPECT_TRUE(allZero(probe.data, 12, 28));
    const QString hardware = QNetworkInterface::interfaceFromName(QString::fromStdString(host.localInterface()))
                                 .hardwareAddress()
                                 .toLower();
    EXPECT_EQ(macText(slice(probe.data, 28, 6)), hardware.toStdString());
    EXPECT_TRUE(allZero(probe.data, 34, 236));
    EXPECT_EQ(slice(probe.data, 236, 7), (Bytes{0x63, 0x82, 0x53, 0x63, 53, 1, 1}));
    EXPECT_TRUE(allZero(probe.data, 243, 326));
}

TEST_F(Probe, OwnBroadcastsDuringTheProbeDoNotSilenceALink)
{
    start(patient());
    // A reply broadcast on the link while the probe socket still listens.
    ASSERT_TRUE(server->assignIp(qMac(otherMac), QString::fromStdString(host.peerAddress())));
    ASSERT_FALSE(replies(1).empty());
    ASSERT_TRUE(waitForEvents(probePhaseOver, 20s));
    discover(limaMac);
}

using Assignment = DhcpServerTest;

TEST_F(Assignment, OtherProductGetsOneBootpReplyAndLeaves)
{
    start(patient());
    discover(otherMac);
    const int before = changes;

    EXPECT_TRUE(server->assignIp(qMac(otherMac), QString::fromStdString(host.peerAddress())));
    EXPECT_FALSE(isPending(otherMac));
    EXPECT_EQ(changes, before + 1);

    const auto received = replies(1);
    ASSERT_EQ(received.size(), 1u);
    const Bytes &reply = received[0].data;
    EXPECT_EQ(received[0].sender, host.localAddress());
    EXPECT_EQ(received[0].senderPort, serverPort);
    EXPECT_EQ(received[0].destination, "10.200.12.255");
    ASSERT_EQ(reply.size(), 326u);
    EXPECT_EQ(slice(reply, 0, 12), (Bytes{2, 1, 6, 0, 0xa1, 0xb2, 0xc3, 0xd4, 0, 0, 0x80, 0}));
    EXPECT_EQ(slice(reply, 16, 4), (Bytes{10, 200, 12, 2}));
    EXPECT_EQ(slice(reply, 28, 16), (Bytes{0x02, 0x54, 0x5a, 4, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slice(reply, 236, 4), (Bytes{0x63, 0x82, 0x53, 0x63}));
    EXPECT_TRUE(allZero(reply, 240, 326));
}

// The service's own waits: the check gives up after its 100 ms, not after
// the system's ARP time-out of seconds.
TEST_F(Assignment, AddressNobodyAnswersAtFails)
{
    start();
    discover(otherMac);
    const auto began = Clock::now();
    EXPECT_FALSE(server->assignIp(qMac(otherMac), QStringLiteral("10.200.12.77")));
    const auto took = Clock::now() - began;
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(isPending(otherMac));
    EXPECT_EQ(replies(1).size(), 1u);
}

// The controller's side of a ModelLima assignment: it requests the offered
// address at once, or only once the test lets it.
class ModelLimaController
{
public:
    enum Request { AtOnce, WhenReleased };

    ModelLimaController(UdpEndpoint &endpoint, Request request)
        : m_thread([this, &endpoint, request] {
            const auto until = Clock::now() + 30s;
            while (Clock::now() < until && !m_stop) {
                auto datagram = endpoint.receive(50ms);
                if (!datagram)
                    continue;
                received.push_back(*datagram);
                if (datagram->data.size() == 326 && datagram->data[242] == 2) {
                    offers = offers + 1;
                    while (request == WhenReleased && !m_released && !m_stop && Clock::now() < until)
                        std::this_thread::sleep_for(5ms);
                    requests = requests + endpoint.sendTo("255.255.255.255", serverPort, requestDatagram(limaMac, 3));
                }
                if (datagram->data.size() == 326 && datagram->data[242] == 5)
                    break;
            }
        })
    {
    }
    ~ModelLimaController()
    {
        m_stop = true;
        finish();
    }
    void release() { m_released = true; }
    // Waits until it has received the ACK, or at most until its time is up.
    void finish()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // What it received; read only after finish().
    std::vector<UdpEndpoint::Datagram> received;
    // The OFFERs it received and the REQUESTs it sent so far.
    std::atomic<int> offers{0};
    std::atomic<int> requests{0};

private:
    std::atomic<bool> m_released{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The DHCP form as the ModelLima controller on 10.200.12.0/24 receives it.
void expectDhcpForm(const Bytes &reply, int type, const Bytes &xid, bool withServerIdentifier)
{
    ASSERT_EQ(reply.size(), 326u);
    EXPECT_EQ(slice(reply, 0, 4), (Bytes{2, 1, 6, 0}));
    EXPECT_EQ(slice(reply, 4, 4), xid);
    EXPECT_EQ(slice(reply, 10, 2), (Bytes{0x80, 0}));
    EXPECT_EQ(slice(reply, 16, 4), (Bytes{10, 200, 12, 2}));
    EXPECT_EQ(slice(reply, 28, 6), limaMac);
    EXPECT_EQ(slice(reply, 236, 7), (Bytes{0x63, 0x82, 0x53, 0x63, 53, 1, uint8_t(type)}));
    if (withServerIdentifier)
        EXPECT_EQ(slice(reply, 243, 6), (Bytes{54, 4, 10, 200, 12, 1}));
    else
        EXPECT_TRUE(allZero(reply, 243, 249));
    EXPECT_EQ(slice(reply, 249, 12), (Bytes{51, 4, 0x00, 0x01, 0x51, 0x80, 1, 4, 255, 255, 255, 0}));
    EXPECT_TRUE(allZero(reply, 261, 325));
    EXPECT_EQ(reply[325], 255);
}

TEST_F(Assignment, ModelLimaRequestInTimeGetsAnAckAndTheCheck)
{
    start(patient());
    discover(limaMac);
    const int before = changes;
    ModelLimaController peer(controller, ModelLimaController::AtOnce);

    const auto began = Clock::now();
    EXPECT_TRUE(server->assignIp(qMac(limaMac), QString::fromStdString(host.peerAddress())));
    EXPECT_GE(Clock::now() - began, 1s) << "the pause before the check";
    EXPECT_EQ(changes, before + 1);
    EXPECT_FALSE(isPending(limaMac));

    peer.finish();
    ASSERT_EQ(peer.received.size(), 2u);
    expectDhcpForm(peer.received[0].data, 2, discoverXid, true);
    expectDhcpForm(peer.received[1].data, 5, discoverXid, true);
}

// The service's own wait for the REQUEST, and a pause that would stand out.
TEST_F(Assignment, ModelLimaWithoutRequestFailsAndStaysListed)
{
    DhcpServer::Timing timing;
    timing.modelLimaSettleMs = 60000;
    start(timing);
    discover(limaMac);

    const auto began = Clock::now();
    EXPECT_FALSE(server->assignIp(qMac(limaMac), QString::fromStdString(host.peerAddress())));
    const auto took = Clock::now() - began;
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 10s) << "no pause and no check after a missing REQUEST";
    EXPECT_TRUE(isPending(limaMac));

    const auto received = replies(1);
    ASSERT_EQ(received.size(), 1u);
    expectDhcpForm(received[0].data, 2, discoverXid, true);
}

// The REQUEST comes only once the assignment has given up on it.
TEST_F(Assignment, ModelLimaLateRequestStillGetsItsAck)
{
    start();
    discover(limaMac);
    ModelLimaController peer(controller, ModelLimaController::WhenReleased);

    EXPECT_FALSE(server->assignIp(qMac(limaMac), QString::fromStdString(host.peerAddress())));
    peer.release();
    ASSERT_TRUE(waitPending(limaMac, false)) << peer.offers << " offers, " << peer.requests << " requests";
    peer.finish();
    ASSERT_EQ(peer.received.size(), 2u);
    expectDhcpForm(peer.received[1].data, 5, discoverXid, true);
}

struct UnsolicitedCase {
    std::string name;
    std::string mac;
    bool modelLima;
};

void PrintTo(const UnsolicitedCase &unsolicitedCase, std::ostream *os)
{
    *os << unsolicitedCase.name;
}

class Unsolicited : public DhcpServerTest, public testing::WithParamInterface<UnsolicitedCase>
{
};

TEST_P(Unsolicited, IsBroadcastOnTheSubnetThatHoldsTheAddress)
{
    const UnsolicitedCase &c = GetParam();
    start(patient());
    EXPECT_TRUE(server->assignIp(QString::fromStdString(c.mac), QString::fromStdString(host.peerAddress())));
    // Only a non-ModelLima assignment signals, though the list did not change.
    EXPECT_EQ(changes, c.modelLima ? 0 : 1);
    EXPECT_TRUE(server->ipRequests().isEmpty());

    const auto received = replies(1);
    ASSERT_EQ(received.size(), 1u);
    const Bytes &reply = received[0].data;
    EXPECT_EQ(received[0].destination, "10.200.12.255");
    if (c.modelLima) {
        expectDhcpForm(reply, 2, {0, 0, 0, 0}, false);
    } else {
        ASSERT_EQ(reply.size(), 326u);
        EXPECT_EQ(slice(reply, 0, 12), (Bytes{2, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0x80, 0}));
        EXPECT_EQ(slice(reply, 28, 6), (Bytes{0x02, 0x54, 0x5a, 0x20, 0xab, 0xcd}));
        EXPECT_TRUE(allZero(reply, 240, 326));
    }
}

INSTANTIATE_TEST_SUITE_P(Dhcp, Unsolicited,
                         testing::Values(UnsolicitedCase{"ModelLima", "02:54:5a:58:12:34", true},
                                         UnsolicitedCase{"OtherProduct", "02-54-5A-20-AB-CD", false}),
                         [](const testing::TestParamInfo<UnsolicitedCase> &info) { return info.param.name; });

TEST_F(Assignment, UnsolicitedOutsideEverySubnetSendsNothing)
{
    start();
    for (const char *ip : {"10.201.0.5", "not an address", ""}) {
        EXPECT_FALSE(server->assignIp(qMac(otherMac), QString::fromLatin1(ip))) << ip;
    }
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(replies().empty());
}

TEST_F(Assignment, PendingRequestWithAnIpThatIsNoAddressIsDropped)
{
    start();
    discover(otherMac);
    EXPECT_FALSE(server->assignIp(qMac(otherMac), QStringLiteral("10.200.12")));
    EXPECT_FALSE(isPending(otherMac));
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(replies().empty());
}

TEST_F(Assignment, MacIsLookedUpCharacterForCharacter)
{
    start(patient());
    discover(limaMac);
    // Not the pending request's text: an unsolicited reply, and no wait for
    // the controller's REQUEST.
    EXPECT_TRUE(server->assignIp(QStringLiteral("02:54:5A:58:12:34"), QString::fromStdString(host.peerAddress())));
    EXPECT_TRUE(isPending(limaMac));
    const auto received = replies(1);
    ASSERT_EQ(received.size(), 1u);
    expectDhcpForm(received[0].data, 2, {0, 0, 0, 0}, false);
}

using Arp = DhcpServerTest;

TEST_F(Arp, AnswerGivesTheHardwareAddressOfTheHost)
{
    QString peerHardware;
    host.runInside([&] {
        peerHardware =
            QNetworkInterface::interfaceFromName(QString::fromStdString(host.peerInterface())).hardwareAddress();
    });
    ASSERT_EQ(peerHardware.size(), 17);
    const QString answer = DhcpServer::arping(QString::fromStdString(host.localAddress()),
                                              QString::fromStdString(host.peerAddress()), patientWaitMs);
    EXPECT_EQ(answer, peerHardware.toLower().replace(':', '-'));
}

// The service's own wait: empty after its 100 ms, not the system's seconds.
TEST_F(Arp, NoAnswerOrNoAddressGivesAnEmptyTextSoon)
{
    const QString local = QString::fromStdString(host.localAddress());
    const std::vector<std::pair<QString, QString>> cases = {
        {local, QStringLiteral("10.200.12.77")},
        {local, QStringLiteral("10.200.12")},
        {QStringLiteral("nonsense"), QString::fromStdString(host.peerAddress())},
        {QStringLiteral("10.201.0.1"), QString::fromStdString(host.peerAddress())},
    };
    for (const auto &[source, destination] : cases) {
        const auto began = Clock::now();
        EXPECT_EQ(DhcpServer::arping(source, destination), QString()) << source.toStdString() << " "
                                                                      << destination.toStdString();
        EXPECT_LT(Clock::now() - began, 2s);
    }
}

} // namespace
