// An Ethernet controller's command link that drops is restored by the next
// command. Through the server binary: what a subscriber receives after a
// restore that failed part-way, and what the controller's handles hold
// while links keep dying.
#include "commandstream.h"
#include "fixtures.h"
#include "unarycall.h"
#include "unsolicitedstream.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <ostream>
#include <string>
#include <thread>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

constexpr int messages = 1;

class LinkRestore : public ControllerTest
{
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        if (HasFatalFailure())
            return;
        sim.setReply("MG 1", " 1\r\n:");
        commands = std::make_unique<CommandStream>(stub.get(), address, 300s);
        ASSERT_TRUE(commands->open());
        // The stream subscribes for the whole test; its client is this
        // test's own channel, as for every call below.
        stream = std::make_unique<UnsolicitedStream>(stub.get(), address, messages, 300s);
        ASSERT_TRUE(waitFor([&] { return reportsSubscribed(stub.get(), address, messages); }));
        ASSERT_TRUE(sim.sendMessage("first"));
        ASSERT_EQ(stream->next(20s), "1:first");
    }

    bool connected()
    {
        auto context = contextFor(address, 5s);
        Rpc::ConnectedResponse response;
        return stub->Connected(context.get(), {}, &response).ok() && response.connected();
    }

    void setTimeout(int milliseconds)
    {
        Rpc::SetTimeoutRequest request;
        request.set_timeout(milliseconds);
        ASSERT_TRUE(call<Rpc::SetTimeoutResponse>(stub.get(), &Rpc::Tazro::Stub::SetTimeout, address, request)
                        .success());
    }

    // The controller drops the command link; once the server has seen it
    // go, the next command restores it. With keepHandles the controller
    // has not noticed that the link is gone and keeps its handle.
    void dropLink(bool keepHandles)
    {
        sim.dropLinks(keepHandles);
        ASSERT_TRUE(waitFor([&] { return !connected(); }));
    }

    // The handles the controller holds for the server's host: the links and
    // the UDP handles that name its address.
    int ourHandles() const
    {
        const QByteArray ours = QByteArray::fromStdString(host.localAddress()).replace('.', ',') + " PORT ";
        int count = 0;
        for (char letter = 'A'; letter < 'A' + EthernetControllerSim::handleCount; ++letter) {
            const auto text = sim.handle(letter);
            count += text && text->contains(ours) ? 1 : 0;
        }
        return count;
    }

    // A message sent now reaches the subscriber.
    void messageArrives(const std::string &text)
    {
        ASSERT_TRUE(sim.sendMessage(QByteArray::fromStdString(text)));
        EXPECT_EQ(stream->next(20s), "1:" + text);
    }

    std::unique_ptr<CommandStream> commands;
    std::unique_ptr<UnsolicitedStream> stream;
};

enum class Failure {
    // The controller opens the handle but answers 700 ms late, against a
    // 500 ms timeout.
    OpeningAnsweredLate,
    // The handle opens, and the listing that gives its port comes late.
    ListingAfterItLate,
    // The command's client gives up while the opening waits for its answer.
    ClientCancels,
};

void PrintTo(Failure failure, std::ostream *os)
{
    const char *names[] = {"opening answered late", "listing after it late", "client cancels"};
    *os << names[int(failure)];
}

class FailedRestore : public LinkRestore, public testing::WithParamInterface<Failure>
{
};

// The controller restarted while the link was down, so every handle of
// ours is gone, and the first restore fails while it opens the unsolicited
// handle again. Once a later restore gets through, messages reach the
// subscriber again, and the controller holds no half-made handle of ours.
TEST_P(FailedRestore, LeavesNothingHalfMadeForTheNextOne)
{
    // Opened before the link drops: a new stream would replace a controller
    // that is not connected.
    CommandStream cancelled(stub.get(), address);
    ASSERT_TRUE(cancelled.open());
    setTimeout(500);
    const char handle = sim.udpHandle();
    ASSERT_NE(handle, 0);
    dropLink(false);
    sim.freeHandle(handle);
    ASSERT_EQ(ourHandles(), 0);
    sim.clearReceived();

    const auto opening = [&] {
        for (const QByteArray &command : sim.commands())
            if (command.startsWith("IH") && command.contains('<'))
                return true;
        return false;
    };
    switch (GetParam()) {
    case Failure::OpeningAnsweredLate:
        sim.delayAnswer("IH", 700);
        EXPECT_EQ(commands->send("MG 1", "\r", 5000).value_or("ended"), "");
        break;
    case Failure::ListingAfterItLate:
        sim.delayAnswer("TH", 700, "IH");
        EXPECT_EQ(commands->send("MG 1", "\r", 5000).value_or("ended"), "");
        break;
    case Failure::ClientCancels: {
        sim.delayAnswer("IH", 2000);
        auto given = std::async(std::launch::async, [&] { return cancelled.send("MG 1", "\r", 10000); });
        ASSERT_TRUE(waitFor(opening));
        cancelled.cancel();
        EXPECT_FALSE(given.get().has_value());
        break;
    }
    }
    ASSERT_TRUE(opening());
    EXPECT_FALSE(sim.commands().contains("MG 1"));

    EXPECT_EQ(commands->send("MG 1", "\r", 5000).value_or("ended"), " 1\r\n:");
    EXPECT_TRUE(reportsSubscribed(stub.get(), address, messages));
    messageArrives("after");
    messageArrives("and more");
    // The command link and one UDP handle.
    EXPECT_EQ(ourHandles(), 2);
}

std::string caseName(const testing::TestParamInfo<Failure> &info)
{
    const char *names[] = {"OpeningAnsweredLate", "ListingAfterItLate", "ClientCancels"};
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Table, FailedRestore,
                         testing::Values(Failure::OpeningAnsweredLate, Failure::ListingAfterItLate,
                                         Failure::ClientCancels),
                         caseName);

// Each cycle the link dies without the controller noticing, and so does the
// link of the restore that follows, while that restore waits for a slow
// listing; the restore after that gets through. It closes the handles of
// both lost links, so the controller never fills up with ours, and none
// outlives the server.
TEST_F(LinkRestore, LinksLostDuringARestoreLeaveNoHandlesBehind)
{
    for (int cycle = 0; cycle < 8; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        dropLink(true);
        sim.setSilent("TH");
        const qsizetype listings = sim.commands().count("TH");
        auto failed = std::async(std::launch::async, [&] { return commands->send("MG 1", "\r", 10000); });
        ASSERT_TRUE(waitFor([&] { return sim.commands().count("TH") > listings; }));
        sim.dropLinks(true);
        EXPECT_EQ(failed.get().value_or("ended"), "");
        sim.clearReply("TH");
        EXPECT_EQ(commands->send("MG 1", "\r", 10000).value_or("ended"), " 1\r\n:");
        EXPECT_LE(ourHandles(), 3);
    }
    // The command link and the UDP handle.
    EXPECT_EQ(ourHandles(), 2);
    EXPECT_EQ(commands->send("MG 1", "\r", 10000).value_or("ended"), " 1\r\n:");
    messageArrives("still here");

    server.stop();
    EXPECT_TRUE(waitFor([&] { return ourHandles() == 0; })) << ourHandles() << " handles left";
}

// Links dropped every 0.7 s without the controller noticing, and a quarter
// of its answers late: whatever the restores meet, the handles we hold stay
// bounded, and once the link holds again the controller answers and the
// subscriber receives.
TEST_F(LinkRestore, AFlakyLinkNeverUsesUpTheControllersHandles)
{
    constexpr int drops = 20;
    setTimeout(500);
    sim.setLateAnswers(0.25, 700);
    std::atomic<bool> dropping{true};
    std::thread dropper([&] {
        for (int i = 0; i < drops; ++i) {
            std::this_thread::sleep_for(700ms);
            sim.dropLinks(true);
        }
        dropping = false;
    });
    int most = 0;
    while (dropping) {
        commands->send("MG 1", "\r", 500);
        most = std::max(most, ourHandles());
    }
    dropper.join();
    sim.setLateAnswers(0, 0);

    // Late answers still under way are awaited and dropped.
    EXPECT_TRUE(waitFor([&] { return commands->send("MG 1", "\r", 2000) == " 1\r\n:"; }, 30s));
    EXPECT_LE(ourHandles(), 3);
    EXPECT_EQ(commands->send("MG 1", "\r", 2000).value_or("ended"), " 1\r\n:");
    messageArrives("steady again");
    EXPECT_LT(most, EthernetControllerSim::handleCount) << "handles of ours held at once during the drops";
}

} // namespace
