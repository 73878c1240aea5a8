// One controller's trouble holds up no call to another: a probe to a healthy
// controller answers quickly while another is silent, busy, unreachable or
// buried under queued calls; a call whose client gave up before its turn is
// never sent.
#include "commandstream.h"
#include "ethernetcontrollersim.h"
#include "fixtures.h"
#include "netns.h"
#include "serverprocess.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// What these tests prove, wide of both sides: a probe held up by the
// trouble would wait for the rest of a hold of six seconds or more, and one
// on a busy machine, beside hundreds of queued calls, has taken 360 ms.
constexpr auto probeBound = 1500ms;
// The same beside connection attempts, which hold for a second each: a
// probe behind one would wait most of it, and without hundreds of calls
// beside it takes tens of milliseconds.
constexpr auto connectProbeBound = 500ms;

} // namespace

class Isolation : public ControllerTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fastHost.isValid());
        ASSERT_TRUE(fast.start());
        ControllerTest::SetUp();
        fastAddress = fastHost.peerAddress();
        probe = std::make_unique<CommandStream>(stub.get(), fastAddress);
        ASSERT_TRUE(probe->open());
    }

    // The slowest of several probes to the fast controller while trouble
    // goes on elsewhere: a new stream's opening and commands on a stream
    // already open.
    Clock::duration slowestProbe(int rounds = 5)
    {
        Clock::duration slowest{};
        for (int i = 0; i < rounds; ++i) {
            auto start = Clock::now();
            EXPECT_EQ(probe->send("MG 1").value_or("ended"), ":");
            slowest = std::max(slowest, Clock::now() - start);

            start = Clock::now();
            CommandStream fresh(stub.get(), fastAddress);
            EXPECT_TRUE(fresh.open());
            EXPECT_EQ(fresh.send("MG 2").value_or("ended"), ":");
            slowest = std::max(slowest, Clock::now() - start);
            std::this_thread::sleep_for(50ms);
        }
        return slowest;
    }

    PeerHost fastHost{2};
    EthernetControllerSim fast{fastHost};
    std::string fastAddress;
    std::unique_ptr<CommandStream> probe;
};

TEST_F(Isolation, ASilentControllerHoldsUpNoOther)
{
    sim.setSilent("HANG");
    CommandStream stuck(stub.get(), address);
    ASSERT_TRUE(stuck.open());
    auto hung = std::async(std::launch::async, [&] { return stuck.send("HANG", "\r", 6000); });
    ASSERT_TRUE(waitFor([&] { return sim.commands().contains("HANG"); }));

    EXPECT_LT(slowestProbe(), probeBound);
    EXPECT_EQ(hung.get().value_or("ended"), "");
}

TEST_F(Isolation, OpeningAStreamToABusyControllerHoldsUpNoOther)
{
    sim.setReply("BUSY", EthernetControllerSim::Reply{{":", 6000}});
    CommandStream busy(stub.get(), address);
    ASSERT_TRUE(busy.open());
    auto working = std::async(std::launch::async, [&] { return busy.send("BUSY", "\r", 15000); });
    ASSERT_TRUE(waitFor([&] { return sim.commands().contains("BUSY"); }));

    // The second stream's opening asks the busy controller whether its link
    // stands, and waits for its turn there.
    CommandStream second(stub.get(), address);
    auto opening = std::async(std::launch::async, [&] { return second.open(); });
    std::this_thread::sleep_for(100ms);

    EXPECT_LT(slowestProbe(), probeBound);
    EXPECT_EQ(working.get().value_or("ended"), ":");
    EXPECT_TRUE(opening.get());
}

TEST_F(Isolation, OpeningStreamsToAnUnreachableAddressHoldsUpNoOther)
{
    // On the link's subnet, but no host answers there: each connection
    // attempt waits out its time.
    const std::string nowhere = "10.200.1.77";
    std::vector<std::unique_ptr<CommandStream>> streams;
    std::vector<std::future<bool>> openings;
    for (int i = 0; i < 4; ++i) {
        streams.push_back(std::make_unique<CommandStream>(stub.get(), nowhere));
        CommandStream *stream = streams.back().get();
        openings.push_back(std::async(std::launch::async, [stream] { return stream->open(); }));
    }
    std::this_thread::sleep_for(50ms);

    EXPECT_LT(slowestProbe(), connectProbeBound);
    for (auto &opening : openings)
        EXPECT_TRUE(opening.get());
}

TEST_F(Isolation, HundredsOfCallsQueuedOnOneControllerHoldUpNoOther)
{
    sim.setSilent("HANG");
    // Several channels, so the client's own limit on streams per
    // connection does not hold the calls back.
    std::vector<std::unique_ptr<Rpc::Tazro::Stub>> stubs;
    for (int i = 0; i < 6; ++i)
        stubs.push_back(Rpc::Tazro::NewStub(makeChannel(server.target())));

    const int count = 600;
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientAsyncResponseReader<Rpc::ConnectedResponse>>> calls;
    std::vector<Rpc::ConnectedResponse> responses(count);
    std::vector<grpc::Status> statuses(count);
    grpc::CompletionQueue queue;
    CommandStream stuck(stub.get(), address);
    ASSERT_TRUE(stuck.open());
    auto hung = std::async(std::launch::async, [&] { return stuck.send("HANG", "\r", 8000); });
    ASSERT_TRUE(waitFor([&] { return sim.commands().contains("HANG"); }));
    for (int i = 0; i < count; ++i) {
        contexts.push_back(contextFor(address, 20s));
        calls.push_back(stubs[size_t(i) % stubs.size()]->AsyncConnected(contexts.back().get(), {}, &queue));
        calls.back()->Finish(&responses[size_t(i)], &statuses[size_t(i)], reinterpret_cast<void *>(intptr_t(i)));
    }
    std::this_thread::sleep_for(200ms);

    EXPECT_LT(slowestProbe(), probeBound);

    // Every queued call is answered once the silent command has timed out.
    int answered = 0;
    void *tag = nullptr;
    bool ok = false;
    while (answered < count && queue.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 30s)
               == grpc::CompletionQueue::GOT_EVENT) {
        ++answered;
        const auto &status = statuses[size_t(reinterpret_cast<intptr_t>(tag))];
        EXPECT_TRUE(status.ok()) << status.error_message();
    }
    EXPECT_EQ(answered, count);
    EXPECT_EQ(hung.get().value_or("ended"), "");
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
}

TEST_F(Isolation, ACallGivenUpBeforeItsTurnIsNeverSent)
{
    sim.setReply("SLOW", EthernetControllerSim::Reply{{":", 1000}});
    CommandStream first(stub.get(), address);
    CommandStream cancelled(stub.get(), address);
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(cancelled.open());
    CommandStream expiring(stub.get(), address, 600ms);
    ASSERT_TRUE(expiring.open());

    auto slow = std::async(std::launch::async, [&] { return first.send("SLOW", "\r", 5000); });
    std::this_thread::sleep_for(100ms);
    // Both queue behind the slow command; their clients give up long
    // before it is done: one by cancelling, one by its deadline.
    auto late = std::async(std::launch::async, [&] { return expiring.send("EXPIRED"); });
    auto dropped = std::async(std::launch::async, [&] { return cancelled.send("CANCELLED"); });
    std::this_thread::sleep_for(200ms);
    cancelled.cancel();

    EXPECT_EQ(slow.get().value_or("ended"), ":");
    EXPECT_FALSE(late.get().has_value());
    EXPECT_FALSE(dropped.get().has_value());

    // The controller is free again and has seen none of the abandoned calls.
    EXPECT_EQ(first.send("MG 3").value_or("ended"), ":");
    const auto commands = sim.commands();
    EXPECT_FALSE(commands.contains("EXPIRED"));
    EXPECT_FALSE(commands.contains("CANCELLED"));
    EXPECT_TRUE(commands.contains("MG 3"));
}
