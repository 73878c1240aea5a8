// A controller answers its commands in order, so the reply of a command that
// gave up (its timeout, its client's cancel) is still coming when the next
// command is written. Through the server binary, on each transport: every
// client gets its own command's reply, whoever gave up before it.
#include "commandstream.h"
#include "ethernetcontrollersim.h"
#include "fixtures.h"
#include "netns.h"
#include "serverprocess.h"
#include "unarycall.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

enum class Way {
    // The command's timeout passes; the same stream sends the next one.
    TimeoutThenSameStream,
    // The command's timeout passes; another client sends the next one.
    TimeoutThenAnotherClient,
    // The command's client cancels while it waits; another client sends the
    // next one.
    CancelThenAnotherClient,
    // The command's timeout passes and its stream, the address's only one,
    // ends, so its controller goes; a new stream sends the next one.
    TimeoutThenNewController,
    // The same, with the command's client cancelling it.
    CancelThenNewController,
};

// Long after the 100 ms the first command waits, and well within the time
// the next command waits for the owed reply, so that a busy machine decides
// neither.
constexpr int lateMs = 600;

struct LateCase {
    Transport transport;
    Way way;
};

void PrintTo(const LateCase &c, std::ostream *os)
{
    const char *ways[] = {"timeout, then the same stream", "timeout, then another client",
                          "cancel, then another client", "timeout, then a new controller",
                          "cancel, then a new controller"};
    *os << name(c.transport) << ": " << ways[int(c.way)];
}

class LateReply : public TransportTest, public testing::WithParamInterface<LateCase>
{
};

TEST_P(LateReply, NeverReachesALaterCommand)
{
    start(GetParam().transport);
    controller->answer("MG 900", " 900\r\n:", lateMs);
    controller->answer("MG 500", " 500\r\n:");
    controller->answer("MG 600", " 600\r\n:");

    const Way way = GetParam().way;
    const bool newController = way == Way::TimeoutThenNewController || way == Way::CancelThenNewController;
    CommandStream first(stub.get(), address);
    ASSERT_TRUE(first.open());
    // With a new controller to come, no other stream keeps this one.
    std::unique_ptr<CommandStream> other;
    if (!newController) {
        other = std::make_unique<CommandStream>(otherStub.get(), address);
        ASSERT_TRUE(other->open());
    }

    CommandStream *next = other.get();
    switch (way) {
    case Way::TimeoutThenSameStream:
        next = &first;
        [[fallthrough]];
    case Way::TimeoutThenAnotherClient:
    case Way::TimeoutThenNewController:
        EXPECT_EQ(first.send("MG 900", "\r", 100).value_or("ended"), "");
        break;
    case Way::CancelThenAnotherClient:
    case Way::CancelThenNewController: {
        auto given = std::async(std::launch::async, [&] { return first.send("MG 900", "\r", 10000); });
        ASSERT_TRUE(waitFor([&] { return controller->commands().contains("MG 900"); }));
        first.cancel();
        EXPECT_FALSE(given.get().has_value());
        break;
    }
    }
    if (newController) {
        // The controller goes as its last stream ends; the next stream's
        // controller opens the device once it has (on a serial port or the
        // card, the same byte stream), before the late reply comes.
        if (way == Way::TimeoutThenNewController)
            first.finish();
        ASSERT_TRUE(waitFor([&] { return !connected(); }));
        other = std::make_unique<CommandStream>(otherStub.get(), address);
        ASSERT_TRUE(other->open());
        next = other.get();
    }

    EXPECT_EQ(next->send("MG 500").value_or("ended"), " 500\r\n:");
    EXPECT_EQ(next->send("MG 600").value_or("ended"), " 600\r\n:");
    EXPECT_EQ(next->send("MG 500").value_or("ended"), " 500\r\n:");
    // The owed reply came in time: the link stayed, as long as its
    // controller did.
    EXPECT_EQ(controller->links(), newController && GetParam().transport == Transport::Ethernet ? 2 : 1);
}

std::string caseName(const testing::TestParamInfo<LateCase> &info)
{
    const char *ways[] = {"TimeoutThenSameStream", "TimeoutThenAnotherClient", "CancelThenAnotherClient",
                          "TimeoutThenNewController", "CancelThenNewController"};
    return std::string(name(info.param.transport)) + ways[int(info.param.way)];
}

INSTANTIATE_TEST_SUITE_P(
    Table, LateReply,
    testing::Values(LateCase{Transport::Ethernet, Way::TimeoutThenSameStream},
                    LateCase{Transport::Ethernet, Way::TimeoutThenAnotherClient},
                    LateCase{Transport::Ethernet, Way::CancelThenAnotherClient},
                    LateCase{Transport::Ethernet, Way::TimeoutThenNewController},
                    LateCase{Transport::Ethernet, Way::CancelThenNewController},
                    LateCase{Transport::Serial, Way::TimeoutThenSameStream},
                    LateCase{Transport::Serial, Way::TimeoutThenAnotherClient},
                    LateCase{Transport::Serial, Way::CancelThenAnotherClient},
                    LateCase{Transport::Serial, Way::TimeoutThenNewController},
                    LateCase{Transport::Serial, Way::CancelThenNewController},
                    LateCase{Transport::Pci, Way::TimeoutThenSameStream},
                    LateCase{Transport::Pci, Way::TimeoutThenAnotherClient},
                    LateCase{Transport::Pci, Way::CancelThenAnotherClient},
                    LateCase{Transport::Pci, Way::TimeoutThenNewController},
                    LateCase{Transport::Pci, Way::CancelThenNewController}),
    caseName);

class EachTransport : public TransportTest, public testing::WithParamInterface<Transport>
{
};

// A reply that never comes is awaited only so long: the next command goes
// out and gets its own reply, on Ethernet over a new link, so that the
// reply can never reach a later command however late it comes.
TEST_P(EachTransport, AReplyThatNeverComesHoldsUpTheNextCommandOnlyBriefly)
{
    start(GetParam());
    controller->answer("MG 900", QByteArray());
    controller->answer("MG 500", " 500\r\n:");
    CommandStream first(stub.get(), address);
    ASSERT_TRUE(first.open());
    CommandStream other(otherStub.get(), address);
    ASSERT_TRUE(other.open());

    EXPECT_EQ(first.send("MG 900", "\r", 100).value_or("ended"), "");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(other.send("MG 500", "\r", 10000).value_or("ended"), " 500\r\n:");
    // The wait is bounded, and far short of the command's own timeout: the
    // bound is the point, the margin wide for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    EXPECT_EQ(controller->links(), GetParam() == Transport::Ethernet ? 2 : 1);
    EXPECT_EQ(other.send("MG 500").value_or("ended"), " 500\r\n:");
}

// A client that gives up while its command waits for the reply owed before
// it ends that wait at once; its command is never sent, and the reply is
// still awaited before the next one.
TEST_P(EachTransport, AClientThatCancelsWhileTheOwedReplyIsAwaitedSendsNothing)
{
    start(GetParam());
    controller->answer("MG 900", " 900\r\n:", lateMs);
    controller->answer("MG 500", " 500\r\n:");
    controller->answer("MG 600", " 600\r\n:");
    CommandStream first(stub.get(), address);
    ASSERT_TRUE(first.open());
    CommandStream cancelled(otherStub.get(), address);
    ASSERT_TRUE(cancelled.open());
    CommandStream third(otherStub.get(), address);
    ASSERT_TRUE(third.open());

    EXPECT_EQ(first.send("MG 900", "\r", 100).value_or("ended"), "");
    auto given = std::async(std::launch::async, [&] { return cancelled.send("MG 500", "\r", 10000); });
    // Time to reach the wait; if it has not, the cancel takes it out of the
    // queue, which sends nothing either.
    std::this_thread::sleep_for(100ms);
    cancelled.cancel();
    EXPECT_FALSE(given.get().has_value());

    EXPECT_EQ(third.send("MG 600").value_or("ended"), " 600\r\n:");
    EXPECT_FALSE(controller->commands().contains("MG 500"));
    EXPECT_EQ(controller->links(), 1);
}

// A link the controller dropped is restored by the next command, with
// commands of the server's own: "TH" to find the old link's handles, and the
// subscription checks. Those leave a reply owed like any other command.
class Restore : public TransportTest
{
protected:
    void SetUp() override
    {
        start(Transport::Ethernet);
        sim = controller->ethernet();
        sim->setReply("MG 3", " 3\r\n:");
        sim->setReply("MG 100", " 100\r\n:");
        sim->setReply("MG 200", " 200\r\n:");
    }

    // Drops the command link and waits until the server has seen it go, so
    // that the next command restores it.
    void dropLink()
    {
        sim->dropLinks();
        ASSERT_TRUE(waitFor([&] { return !connected(); }));
        sim->clearReceived();
    }

    static constexpr char listing[] = "IP ADDRESS 10,200,1,2\r\nIHA AVAILABLE\r\n:";
    EthernetControllerSim *sim = nullptr;
};

// A restore whose "TH" times out has failed: the command fails as one whose
// write failed, and the late listing reaches no command, neither that one
// nor the next.
TEST_F(Restore, WhoseOwnCommandTimesOutFailsTheCommandAndItsReplyReachesNoCommand)
{
    CommandStream stream(stub.get(), address);
    ASSERT_TRUE(stream.open());
    Rpc::SetTimeoutRequest timeout;
    timeout.set_timeout(200);
    ASSERT_TRUE(call<Rpc::SetTimeoutResponse>(stub.get(), &Rpc::Tazro::Stub::SetTimeout, address, timeout).success());
    EXPECT_EQ(stream.send("MG 3").value_or("ended"), " 3\r\n:");
    dropLink();

    sim->setReply("TH", EthernetControllerSim::Reply{{listing, lateMs}});
    EXPECT_EQ(stream.send("MG 3", "\r", 5000).value_or("ended"), "");
    EXPECT_FALSE(sim->commands().contains("MG 3"));
    Rpc::ErrorResponse error =
        call<Rpc::ErrorResponse>(stub.get(), &Rpc::Tazro::Stub::Error, address, google::protobuf::Empty());
    EXPECT_EQ(error.error(), "Failed to write!");

    sim->clearReply("TH");
    EXPECT_EQ(stream.send("MG 3", "\r", 5000).value_or("ended"), " 3\r\n:");
    EXPECT_EQ(stream.send("MG 3", "\r", 5000).value_or("ended"), " 3\r\n:");
}

// A client that gives up while the restore waits for its "TH" has its
// command not written at all; another client's command then gets its own
// reply.
TEST_F(Restore, AClientThatCancelsDuringItSendsNothing)
{
    CommandStream cancelled(stub.get(), address);
    ASSERT_TRUE(cancelled.open());
    CommandStream other(otherStub.get(), address);
    ASSERT_TRUE(other.open());
    EXPECT_EQ(other.send("MG 200").value_or("ended"), " 200\r\n:");
    dropLink();

    sim->setReply("TH", EthernetControllerSim::Reply{{listing, 1500}});
    auto given = std::async(std::launch::async, [&] { return cancelled.send("MG 100", "\r", 10000); });
    ASSERT_TRUE(waitFor([&] { return sim->commands().contains("TH"); }));
    cancelled.cancel();
    EXPECT_FALSE(given.get().has_value());

    sim->clearReply("TH");
    EXPECT_EQ(other.send("MG 200", "\r", 10000).value_or("ended"), " 200\r\n:");
    EXPECT_EQ(other.send("MG 200", "\r", 10000).value_or("ended"), " 200\r\n:");
    EXPECT_FALSE(sim->commands().contains("MG 100"));
}

// A link that stays down fails every command that tries to restore it; the
// log says it went down once, in the server's words, not once per command.
TEST_F(Restore, ALinkThatStaysDownIsLoggedOnce)
{
    CommandStream stream(stub.get(), address);
    ASSERT_TRUE(stream.open());
    EXPECT_EQ(stream.send("MG 3").value_or("ended"), " 3\r\n:");
    sim->stopListening();
    dropLink();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(stream.send("MG 3").value_or("ended"), "");

    // A line logged after those commands: every line before it has been read.
    CommandStream unaddressed(stub.get());
    unaddressed.finish();
    ASSERT_TRUE(server.waitForLog("No address in context!", 30s));
    int down = 0;
    for (const std::string &line : server.logLines()) {
        EXPECT_EQ(line.find("QIODevice"), std::string::npos) << line;
        down += line.find("command link to " + address + " is down") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(down, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, EachTransport, testing::Values(Transport::Ethernet, Transport::Serial, Transport::Pci),
                         [](const testing::TestParamInfo<Transport> &info) { return std::string(name(info.param)); });

} // namespace
