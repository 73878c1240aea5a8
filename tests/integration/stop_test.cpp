// Stopping the server binary with SIGTERM or SIGINT, as a service manager or
// Ctrl+C does: its streams end with a status that says so, each controller
// closes the handles it opened and its link, and the process exits with 0
// within a few seconds; a second signal ends it at once.
#include "commandstream.h"
#include "dhcpdatagrams.h"
#include "discoverysim.h"
#include "ethernetcontrollersim.h"
#include "fixtures.h"
#include "health.grpc.pb.h"
#include "listingcalls.h"
#include "peerprogram.h"
#include "udpendpoint.h"
#include "serverprocess.h"
#include "unarycall.h"
#include "unsolicitedstream.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

// The server gives up on whatever holds its stop within a few seconds; a
// busy machine gets a wide margin on top.
constexpr auto stopBound = 12s;

const char goingAway[] = "The server is stopping";

long long ms(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

class StopTest : public ControllerTest
{
protected:
    // A Commands stream and an UnsolicitedData stream for messages, as a
    // client that watches a controller holds them; true once the server
    // reports the subscription.
    bool subscribe()
    {
        commands = std::make_unique<CommandStream>(stub.get(), address);
        if (!commands->open())
            return false;
        messages = std::make_unique<UnsolicitedStream>(stub.get(), address, 1);
        return waitFor([&] { return reportsSubscribed(stub.get(), address, 1); });
    }

    int handlesInUse()
    {
        int used = 0;
        for (char letter = 'A'; letter < 'A' + EthernetControllerSim::handleCount; ++letter)
            used += sim.handle(letter) ? 1 : 0;
        return used;
    }

    // Sends signal and waits for the process to end: its exit code, and in
    // *took how long that was.
    int stopWith(int signal, std::chrono::steady_clock::duration *took = nullptr)
    {
        const auto sent = std::chrono::steady_clock::now();
        kill(server.pid(), signal);
        const int code = server.waitForExit(60s);
        if (took)
            *took = std::chrono::steady_clock::now() - sent;
        return code;
    }

    // A channel to the server through relay (started here), a TCP relay
    // that a test can freeze so that the client's side of the connection
    // reads nothing; null when it does not connect.
    std::shared_ptr<grpc::Channel> relayedChannel(PeerProgram &relay)
    {
        if (!relay.start({"socat", "TCP-LISTEN:2323,bind=127.0.0.1,reuseaddr", "TCP:127.0.0.1:23"}))
            return nullptr;
        auto channel = makeChannel("127.0.0.1:2323");
        if (!channel->WaitForConnected(std::chrono::system_clock::now() + 15s)) {
            ADD_FAILURE() << relay.output();
            return nullptr;
        }
        return channel;
    }

    // A goodbye that the controller never answers, and a command timeout
    // far beyond any bound of the stop.
    void neverAnswerGoodbye()
    {
        sim.setGoodbyeDelay(600000);
        longCommandTimeout();
    }

    void longCommandTimeout()
    {
        auto context = contextFor(address, 5s);
        Rpc::SetTimeoutRequest request;
        request.set_timeout(600000);
        Rpc::SetTimeoutResponse response;
        ASSERT_TRUE(stub->SetTimeout(context.get(), request, &response).ok());
        ASSERT_TRUE(response.success());
    }

    // A call under way: an array download that the controller answers only
    // once it reads again (sim.setReading(true)). Returns once the
    // controller has its first bytes.
    struct Download {
        grpc::Status status;
        bool success = false;
    };
    std::future<Download> downloadUnanswered()
    {
        longCommandTimeout();
        sim.setReading(false);
        auto download = std::async(std::launch::async, [this] {
            auto context = contextFor(address, 60s);
            Rpc::SetArrayRequest request;
            request.set_name("held");
            request.set_array("1,2,3");
            Rpc::SetArrayResponse response;
            Download result;
            result.status = stub->SetArray(context.get(), request, &response);
            result.success = response.success();
            return result;
        });
        EXPECT_TRUE(waitFor([&] { return sim.unreadBytes() > 0; }, 20s)) << "the download never reached the controller";
        return download;
    }

    // Not ended by the stop's last resort, which gives up on what holds it.
    // A test that proves a stop ends in order gives the server's own thread
    // ample time to end it after the goodbyes' bound: a loaded sanitizer
    // build may take more than the half second the last resort leaves it.
    // A stop held past its bound still shows in the time the test takes.
    void keepTheLastResortAway() { server.setEnvironment("TAZRO_TEST_STOP_MARGIN_MS", "20000"); }

    void expectStoppedInOrder()
    {
        for (const std::string &line : server.logLines())
            EXPECT_EQ(line.find("Stopped while"), std::string::npos) << line;
    }

    std::unique_ptr<CommandStream> commands;
    std::unique_ptr<UnsolicitedStream> messages;
};

class Stop : public StopTest, public testing::WithParamInterface<int>
{
};

std::string signalName(const testing::TestParamInfo<int> &info)
{
    return info.param == SIGTERM ? "Sigterm" : "Sigint";
}

TEST_P(Stop, ClosesTheControllersHandleAndLinkAndExitsWithSuccess)
{
    ASSERT_TRUE(subscribe());
    const char handle = sim.udpHandle();
    ASSERT_NE(handle, 0);

    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(stopWith(GetParam(), &took), 0);
    EXPECT_LT(took, stopBound);

    // Nothing of the server is left to close them after it has gone.
    EXPECT_TRUE(waitFor([&] { return !sim.handle(handle); })) << "the unsolicited handle stayed open";
    EXPECT_TRUE(waitFor([&] { return sim.openLinks() == 0; }));
    EXPECT_EQ(handlesInUse(), 0);

    // Both clients are told why their streams ended.
    EXPECT_EQ(messages->next(), "");
    const grpc::Status unsolicited = messages->finish();
    EXPECT_EQ(unsolicited.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(unsolicited.error_message(), goingAway);
    EXPECT_FALSE(commands->send("MG 1"));
    const grpc::Status command = commands->finish();
    EXPECT_EQ(command.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(command.error_message(), goingAway);
}

TEST_P(Stop, EveryRestartSubscribesAndLeavesNoHandleBehind)
{
    // More starts than the controller has handles: a handle left behind by
    // each would leave none for the subscription of a later one.
    for (int start = 0; start < EthernetControllerSim::handleCount + 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        if (start > 0) {
            ASSERT_TRUE(server.start());
            stub = server.stub();
        }
        ASSERT_TRUE(subscribe()) << handlesInUse() << " handles in use";
        EXPECT_EQ(stopWith(GetParam()), 0);
        commands.reset();
        messages.reset();
    }
    EXPECT_TRUE(waitFor([&] { return handlesInUse() == 0; })) << handlesInUse() << " handles left in use";
}

// A download that fills the link, the controller reading nothing, when the
// stop comes: cut short, the download drops that link, and the goodbye goes
// out on a link of its own, so the handle it closes is not left taken on the
// controller.
TEST_P(Stop, ADownloadThatFillsTheLinkLeavesNoHandleBehind)
{
    ASSERT_TRUE(subscribe());
    longCommandTimeout();
    sim.setReading(false);
    auto download = std::async(std::launch::async, [this] {
        auto context = contextFor(address, 60s);
        Rpc::FirmwareDownloadRequest request;
        request.set_firmware(std::string(200000, 'F'));
        Rpc::FirmwareDownloadResponse response;
        const grpc::Status status = stub->FirmwareDownload(context.get(), request, &response);
        return status.ok() && response.success();
    });
    ASSERT_TRUE(waitFor([&] { return sim.unreadBytes() > 0; }, 20s)) << "the download never reached the controller";

    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(stopWith(GetParam(), &took), 0);
    EXPECT_LT(took, stopBound) << ms(took) << " ms";
    sim.setReading(true);
    ASSERT_EQ(download.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(download.get());
    EXPECT_TRUE(waitFor([&] { return handlesInUse() == 0; })) << handlesInUse() << " handles left in use";
    EXPECT_TRUE(waitFor([&] { return sim.openLinks() == 0; }));
}

TEST_P(Stop, AGoodbyeThatIsNeverAnsweredHoldsTheStopOnlyWithinItsBound)
{
    ASSERT_TRUE(subscribe());
    const char handle = sim.udpHandle();
    ASSERT_NE(handle, 0);
    neverAnswerGoodbye();

    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(stopWith(GetParam(), &took), 0);
    EXPECT_LT(took, stopBound);
    // The goodbye was said, if never answered.
    EXPECT_TRUE(sim.commands().contains("IH" + QByteArray(1, handle) + "=>-1"));
    EXPECT_TRUE(waitFor([&] { return handlesInUse() == 0; }));
}

TEST_P(Stop, AClientThatReadsNothingHoldsTheStopOnlyWithinItsBound)
{
    ASSERT_TRUE(subscribe());
    const char handle = sim.udpHandle();
    ASSERT_NE(handle, 0);

    // A client whose link to the server stops being read: its connection
    // goes through a relay that is then frozen, so the server can send it
    // nothing more, nor learn that its stream has ended.
    PeerProgram relay;
    const auto channel = relayedChannel(relay);
    ASSERT_TRUE(channel);
    auto stalled = Rpc::Tazro::NewStub(channel);
    UnsolicitedStream frozen(stalled.get(), address, 1);
    ASSERT_TRUE(waitFor([&] { return reportsSubscribed(stalled.get(), address, 1); }, 15s));
    ASSERT_EQ(kill(relay.pid(), SIGSTOP), 0);
    // Far more than the flow-control windows and socket buffers hold.
    const QByteArray payload(1400, 'm');
    for (int i = 0; i < 6000; ++i) {
        ASSERT_TRUE(sim.sendDatagram(handle, payload));
        if (i % 20 == 0)
            std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(commands->send("MG 1"));

    std::chrono::steady_clock::duration took{};
    const int code = stopWith(GetParam(), &took);
    kill(relay.pid(), SIGCONT);
    EXPECT_EQ(code, 0);
    EXPECT_LT(took, stopBound);
    EXPECT_TRUE(waitFor([&] { return handlesInUse() == 0; }));
    frozen.interrupt();
}

// The server's stop grace set to graceMs (the test seam).
template <int graceMs>
class Grace : public Stop
{
protected:
    static constexpr std::chrono::milliseconds grace{graceMs};

    void SetUp() override
    {
        server.setEnvironment("TAZRO_TEST_STOP_GRACE_MS", std::to_string(graceMs));
        Stop::SetUp();
    }
};

// Holds its stop for as long as the test needs, so that a second signal
// comes while the first stop is under way, however busy the machine.
class SecondSignal : public Grace<60000>
{
};

TEST_P(SecondSignal, EndsTheProcessAtOnce)
{
    ASSERT_TRUE(subscribe());
    const char handle = sim.udpHandle();
    ASSERT_NE(handle, 0);
    neverAnswerGoodbye();

    kill(server.pid(), GetParam());
    // The stop waits for the goodbye's answer now.
    const QByteArray goodbye = "IH" + QByteArray(1, handle) + "=>-1";
    ASSERT_TRUE(waitFor([&] { return sim.commands().contains(goodbye) || !server.isRunning(); }, 30s));
    ASSERT_TRUE(sim.commands().contains(goodbye)) << "exit code " << server.waitForExit(0ms);
    EXPECT_EQ(stopWith(GetParam()), 128 + GetParam());
}

// A grace far longer than anything a busy machine delays: a stop that ends
// well within it was not held by it.
class LongGrace : public Grace<60000>
{
};

TEST_P(LongGrace, IdleClientConnectionsDoNotHoldTheStop)
{
    // Clients that keep their channels open between calls, as a GUI or a
    // supervisor does, each connected with no call under way. One of them
    // reads nothing from its connection meanwhile, as a synchronous client
    // between calls may not: its relay is frozen.
    PeerProgram relay;
    const auto relayed = relayedChannel(relay);
    ASSERT_TRUE(relayed);
    auto quiet = Rpc::Tazro::NewStub(relayed);
    auto direct = Rpc::Tazro::NewStub(makeChannel(server.target()));
    ASSERT_TRUE(versionAnswers(quiet.get()));
    ASSERT_TRUE(versionAnswers(direct.get()));
    ASSERT_TRUE(versionAnswers(stub.get()));
    ASSERT_EQ(kill(relay.pid(), SIGSTOP), 0);

    std::chrono::steady_clock::duration took{};
    const int code = stopWith(GetParam(), &took);
    kill(relay.pid(), SIGCONT);
    EXPECT_EQ(code, 0);
    EXPECT_LT(took, grace / 2) << "the stop took " << ms(took) << " ms";
}

TEST_P(LongGrace, AnOpenHealthWatchDoesNotHoldTheStop)
{
    // A supervisor or a load balancer that follows the server's health.
    auto health = grpc::health::v1::Health::NewStub(server.channel());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    auto watch = health->Watch(&context, grpc::health::v1::HealthCheckRequest());
    grpc::health::v1::HealthCheckResponse status;
    ASSERT_TRUE(watch->Read(&status));
    ASSERT_EQ(status.status(), grpc::health::v1::HealthCheckResponse::SERVING);

    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(stopWith(GetParam(), &took), 0);
    // Held by the Watch, the stop would last the whole grace; a loaded
    // sanitizer build took 5.6 s for a sound one.
    EXPECT_LT(took, grace / 4) << "the stop took " << ms(took) << " ms";
    // The watcher learns that the server no longer serves, or at least
    // that it goes.
    std::vector<int> seen;
    while (watch->Read(&status))
        seen.push_back(status.status());
    const grpc::Status ended = watch->Finish();
    for (const int each : seen)
        EXPECT_EQ(each, grpc::health::v1::HealthCheckResponse::NOT_SERVING);
    EXPECT_EQ(ended.error_code(), grpc::StatusCode::UNAVAILABLE) << ended.error_message();
}

TEST_P(LongGrace, ACallUnderWayKeepsItsConnectionAndEndsWithItsAnswer)
{
    ASSERT_TRUE(subscribe());
    // Another client, idle, beside the one whose call is under way.
    auto idle = Rpc::Tazro::NewStub(makeChannel(server.target()));
    ASSERT_TRUE(versionAnswers(idle.get()));
    auto download = downloadUnanswered();

    const auto sent = std::chrono::steady_clock::now();
    kill(server.pid(), GetParam());
    // The stop is under way once the streams have ended.
    EXPECT_EQ(messages->next(), "");
    EXPECT_EQ(messages->finish().error_message(), goingAway);
    EXPECT_TRUE(server.isRunning());
    EXPECT_EQ(download.wait_for(0s), std::future_status::timeout) << "the call ended with the streams";

    // The controller answers within the grace: the call gets that answer.
    sim.setReading(true);
    const Download done = download.get();
    EXPECT_TRUE(done.status.ok()) << done.status.error_code() << ": " << done.status.error_message();
    EXPECT_TRUE(done.success);
    EXPECT_EQ(server.waitForExit(60s), 0);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, grace / 2) << "the stop took " << ms(took) << " ms";
}

// A grace whose early end a busy machine cannot hide.
class ShortGrace : public Grace<4000>
{
};

TEST_P(ShortGrace, ACallUnderWayIsCutNoEarlierThanTheGrace)
{
    ASSERT_TRUE(subscribe());
    auto download = downloadUnanswered();

    // Just past a whole second of the monotonic clock (the one the server's
    // timers count on): a timer allowed to round its end to a whole second
    // by up to 5% (Qt's coarse timers are) would end this grace some 100 to
    // 200 ms early.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto nextSecond = std::chrono::ceil<std::chrono::seconds>(now);
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(nextSecond + 100ms));
    const auto sent = std::chrono::steady_clock::now();
    kill(server.pid(), GetParam());

    // The call is cancelled at the grace's end, and its client told so,
    // before the cut ends the controller's wait and answers it.
    const Download done = download.get();
    const auto answered = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(answered, grace) << "the call was cut after " << ms(answered) << " ms, with status "
                               << done.status.error_code() << " and success " << done.success;
    EXPECT_EQ(done.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_FALSE(done.success);
    EXPECT_EQ(server.waitForExit(60s), 0);
}

// The soft open-file limit of process pid, from /proc; 0 when it cannot be
// read.
rlim_t softFileLimit(pid_t pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) != 0)
            continue;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        rlim_t soft = 0;
        fields >> soft;
        return soft;
    }
    return 0;
}

// A stop in the first moments of start-up, as when a service manager stops
// the server right after starting it.
class StartUp : public testing::TestWithParam<int>
{
};

TEST_P(StartUp, ASignalInTheFirstMomentsStopsTheServerInOrder)
{
    ASSERT_TRUE(inPrivateNetwork());
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(own.rlim_max, 64u);
    // How soon after its main has begun the signal comes; each a few times.
    for (const auto delay : {0us, 0us, 0us, 0us, 500us, 1000us, 2000us, 5000us, 10000us, 20000us}) {
        SCOPED_TRACE(std::to_string(delay.count()) + " us after main began");
        ServerProcess server;
        // The server's main first takes the stop signals in hand, then
        // raises its soft file limit to the hard one: started below it, the
        // raise shows from outside that main has begun.
        rlimit lowered = own;
        lowered.rlim_cur = own.rlim_max - 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const bool started = server.start(false);
        setrlimit(RLIMIT_NOFILE, &own);
        ASSERT_TRUE(started);
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (softFileLimit(server.pid()) != own.rlim_max && server.isRunning()
               && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(100us);
        ASSERT_EQ(softFileLimit(server.pid()), own.rlim_max) << "main never began; exit code " << server.waitForExit(0ms);
        std::this_thread::sleep_for(delay);
        kill(server.pid(), GetParam());
        // In order, with 0: never ended by the signal, nor taken for a
        // failure to start.
        EXPECT_EQ(server.waitForExit(60s), 0);
        for (const auto &line : server.logLines())
            EXPECT_EQ(line.find("Failed to start server!"), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, Stop, testing::Values(SIGTERM, SIGINT), signalName);
INSTANTIATE_TEST_SUITE_P(Signals, SecondSignal, testing::Values(SIGTERM, SIGINT), signalName);
INSTANTIATE_TEST_SUITE_P(Signals, LongGrace, testing::Values(SIGTERM, SIGINT), signalName);
INSTANTIATE_TEST_SUITE_P(Signals, ShortGrace, testing::Values(SIGTERM, SIGINT), signalName);
INSTANTIATE_TEST_SUITE_P(Signals, StartUp, testing::Values(SIGTERM, SIGINT), signalName);

// Cuts the stop's waits short at once, so that every goodbye is said cut
// short.
class CutShort : public Grace<1>
{
};

// A goodbye cut short still closes the handle while a reply is owed: it
// does not wait for that reply, and its link closes after it, so the late
// reply can reach no command.
TEST_P(CutShort, AGoodbyeWithAReplyOwedStillClosesTheHandle)
{
    ASSERT_TRUE(subscribe());
    const char handle = sim.udpHandle();
    ASSERT_NE(handle, 0);
    sim.setReply("MG 7", EthernetControllerSim::Reply{{" 7\r\n:", 500}});
    EXPECT_EQ(commands->send("MG 7", "\r", 100).value_or("ended"), "");

    EXPECT_EQ(stopWith(GetParam()), 0);
    EXPECT_TRUE(waitFor([&] { return !sim.handle(handle); })) << "the unsolicited handle stayed open";
    EXPECT_TRUE(sim.commands().contains("IH" + QByteArray(1, handle) + "=>-1"));
}

INSTANTIATE_TEST_SUITE_P(Signals, CutShort, testing::Values(SIGTERM, SIGINT), signalName);

// Many clients' listings queued on the server's main thread, where each
// pauses 100 ms for the controllers' replies; their clients still wait for
// them, or have given up.
enum class Clients { Waiting, Gone };

const char *clientsText(Clients clients)
{
    return clients == Clients::Waiting ? "Waiting" : "Gone";
}

void PrintTo(Clients clients, std::ostream *out)
{
    *out << clientsText(clients);
}

std::string clientsName(const testing::TestParamInfo<Clients> &info)
{
    return clientsText(info.param);
}

class QueuedListings : public StopTest, public testing::WithParamInterface<Clients>
{
protected:
    // Each listing holds the main thread a quarter of a second: a stop held
    // until the queue had run out would take ten seconds (one held past the
    // grace is ended two seconds after it by the last resort, which logs
    // it). Longer listings would hold the main thread, and so the stop's
    // end, past the cut. The grace stays the server's own: the last resort
    // comes two seconds after it, and a shorter grace left a loaded
    // sanitizer build too little time for a stop in order.
    static constexpr std::chrono::milliseconds listingWait{250};

    void SetUp() override
    {
        ASSERT_TRUE(listener.isValid());
        ASSERT_TRUE(discovery.start());
        server.setEnvironment("TAZRO_TEST_LISTING_WAIT_MS", std::to_string(listingWait.count()));
        keepTheLastResortAway();
        StopTest::SetUp();
    }

    // Hears the query of each listing that runs.
    PeerHost listener{2};
    DiscoverySim discovery{listener};
};

TEST_P(QueuedListings, DoNotHoldTheStop)
{
    ASSERT_TRUE(subscribe());
    const char handle = sim.udpHandle();
    ASSERT_NE(handle, 0);

    // Ten seconds of the main thread, if each ran.
    constexpr int listings = 40;
    ListingCalls calls(stub.get(), listings);
    ASSERT_TRUE(waitFor([&] { return !discovery.queries().isEmpty(); }, 30s)) << "no listing began";
    if (GetParam() == Clients::Gone) {
        calls.cancel();
        ASSERT_TRUE(calls.waitUntilEnded(30s));
    }

    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(stopWith(SIGTERM, &took), 0);
    // The grace at most, with room for a busy machine; the queue run out
    // would take twice this bound.
    EXPECT_LT(took, listings * listingWait / 2) << "the stop took " << ms(took) << " ms";
    expectStoppedInOrder();
    EXPECT_TRUE(waitFor([&] { return !sim.handle(handle); })) << "the controller said no goodbye";

    ASSERT_TRUE(calls.waitUntilEnded(30s));
    const int ran = int(discovery.queries().size());
    if (GetParam() == Clients::Gone) {
        // Only those that began before the clients' cancels came.
        EXPECT_LT(ran, listings / 2) << "listings whose clients had gone were run";
        return;
    }
    // Those answered within the grace, and the one under way at its end;
    // those still queued then were not run, and their clients told so.
    const auto endings = calls.endings();
    const int answered = endings.count(grpc::StatusCode::OK) ? endings.at(grpc::StatusCode::OK) : 0;
    const int refused = endings.count(grpc::StatusCode::UNAVAILABLE) ? endings.at(grpc::StatusCode::UNAVAILABLE) : 0;
    // On a busy machine some calls reach the server only as it stops: the
    // server's end refuses them before they are queued.
    const int late = endings.count(grpc::StatusCode::CANCELLED) ? endings.at(grpc::StatusCode::CANCELLED) : 0;
    std::string seen;
    for (const auto &[code, count] : endings)
        seen += " " + std::to_string(int(code)) + ":" + std::to_string(count);
    EXPECT_EQ(answered + refused + late, listings) << "endings (code:count):" << seen;
    EXPECT_GT(refused, 0) << "endings (code:count):" << seen;
    EXPECT_LE(ran, answered + 1);
}

INSTANTIATE_TEST_SUITE_P(Clients, QueuedListings, testing::Values(Clients::Waiting, Clients::Gone), clientsName);

// A stop while an address assignment waits on the main thread, for the
// controller's REQUEST or in the pause after it.
struct Assignment {
    const char *name;
    // The server's waits for the REQUEST and for the ARP answer (its test
    // seam); 0 keeps its own 100 ms.
    int waitMs;
    // The controller requests the address offered, so the assignment goes
    // on to its one-second pause and the ARP check.
    bool requests;
    // The stop's grace (its test seam): far longer than the pause, so that
    // the call is answered within it however busy the machine, or the
    // server's own, far shorter than the wait, so that a stop held by the
    // wait takes many times the bound (a shorter one would bring the last
    // resort, two seconds after the grace, within a loaded machine's reach).
    int graceMs;
    // How the call ends: answered within the grace, or cancelled at its end.
    grpc::StatusCode ending;
};

void PrintTo(const Assignment &assignment, std::ostream *out)
{
    *out << assignment.name;
}

std::string assignmentName(const testing::TestParamInfo<Assignment> &info)
{
    return info.param.name;
}

class StopDuringAssignment : public StopTest, public testing::WithParamInterface<Assignment>
{
protected:
    void SetUp() override
    {
        if (GetParam().waitMs > 0)
            server.setEnvironment("TAZRO_TEST_DHCP_WAIT_MS", std::to_string(GetParam().waitMs));
        server.setEnvironment("TAZRO_TEST_STOP_GRACE_MS", std::to_string(GetParam().graceMs));
        keepTheLastResortAway();
        StopTest::SetUp();
        ASSERT_TRUE(dhcpClient.isValid());
    }

    // True once the server lists the controller's request; a DISCOVER that
    // came while the server was starting is sent again.
    bool requestListed()
    {
        return waitFor(
            [&] {
                if (!dhcpClient.sendTo("255.255.255.255", 67, requestDatagram(mac, dhcpDiscover)))
                    return false;
                auto context = contextFor(address, 5s);
                Rpc::IpRequestsResponse response;
                if (!stub->IpRequests(context.get(), google::protobuf::Empty(), &response).ok())
                    return false;
                for (const Rpc::IpRequest &request : response.iprequests())
                    if (request.mac() == macText(mac))
                        return true;
                return false;
            },
            30s);
    }

    // The next reply of the given type that reaches the controller.
    bool replyCame(int type)
    {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            const auto datagram = dhcpClient.receive(1s);
            if (datagram && isReplyOfType(datagram->data, type))
                return true;
        }
        return false;
    }

    // A controller of the kind that requests its address (product 88), on
    // the controller's host, as yet without one.
    const Bytes mac = {0x02, 0x54, 0x5a, 88, 0x51, 0x0e};
    UdpEndpoint dhcpClient{&host, 68, [this] {
                               UdpEndpoint::Options options;
                               options.device = host.peerInterface();
                               return options;
                           }()};
};

TEST_P(StopDuringAssignment, EndsWithinTheGraceAndEveryGoodbyeIsSaid)
{
    ASSERT_TRUE(subscribe());
    const char handle = sim.udpHandle();
    ASSERT_NE(handle, 0);
    ASSERT_TRUE(requestListed());

    auto assignment = std::async(std::launch::async, [this] {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        Rpc::AssignIpRequest request;
        request.set_mac(macText(mac));
        // The controller's host answers the ARP check at its own address.
        request.set_ip(host.peerAddress());
        Rpc::AssignIpResponse response;
        return stub->AssignIp(&context, request, &response);
    });
    // The assignment waits for the REQUEST now; or, once the ACK has come,
    // pauses.
    ASSERT_TRUE(replyCame(dhcpOffer));
    if (GetParam().requests) {
        ASSERT_TRUE(dhcpClient.sendTo("255.255.255.255", 67, requestDatagram(mac, dhcpRequest)));
        ASSERT_TRUE(replyCame(dhcpAck));
    }

    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(stopWith(SIGTERM, &took), 0);
    // Held by the grace or by the wait, the stop would take four times this.
    EXPECT_LT(took, stopBound) << "the stop took " << ms(took) << " ms";
    expectStoppedInOrder();
    EXPECT_TRUE(waitFor([&] { return !sim.handle(handle); })) << "the controller said no goodbye";
    const grpc::Status status = assignment.get();
    EXPECT_EQ(status.error_code(), GetParam().ending) << status.error_message();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StopDuringAssignment,
    testing::Values(Assignment{"InThePauseAfterTheRequest", 0, true, 48000, grpc::StatusCode::OK},
                    Assignment{"InAWaitLongerThanTheGrace", 48000, false, 2000, grpc::StatusCode::UNAVAILABLE}),
    assignmentName);

} // namespace
