// A client that gives up stops costing anything: the command it left
// running ends at once, and streams opened and cancelled while their
// controller is busy are finished and freed without waiting for it.
#include "commandstream.h"
#include "connection.h"
#include "ethernetcontrollersim.h"
#include "fixtures.h"
#include "serverprocess.h"
#include "unarycall.h"
#include "unsolicitedstream.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <vector>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

// The longest timeout a request can carry.
constexpr int longestTimeout = std::numeric_limits<int32_t>::max();

// Opens count Commands streams to address, and beside them a fifth as many
// UnsolicitedData and Progress streams each, and cancels them all once the
// server has taken them in: a call made after them on the same connection
// has been answered.
void openAndCancel(Rpc::Tazro::Stub *stub, const std::string &address, int count)
{
    struct Opened {
        std::unique_ptr<grpc::ClientContext> context;
        std::unique_ptr<grpc::ClientReaderWriter<Rpc::CommandRequest, Rpc::CommandResponse>> commands;
        std::unique_ptr<grpc::ClientReader<Rpc::UnsolicitedDataResponse>> unsolicited;
        std::unique_ptr<grpc::ClientReader<Rpc::ProgressResponse>> progress;
    };
    std::vector<Opened> opened;
    for (int i = 0; i < count; ++i) {
        opened.push_back({contextFor(address, 60s), {}, {}, {}});
        // A call that the server holds holds its metadata too: this makes a
        // held call stand out against the noise of the allocator.
        opened.back().context->AddMetadata("padding", std::string(6000, 'p'));
        opened.back().commands = stub->Commands(opened.back().context.get());
        if (i % 5 != 0)
            continue;
        Rpc::UnsolicitedDataRequest request;
        request.set_type(UnsolicitedMessage);
        opened.push_back({contextFor(address, 60s), {}, {}, {}});
        opened.back().unsolicited = stub->UnsolicitedData(opened.back().context.get(), request);
        opened.push_back({contextFor(address, 60s), {}, {}, {}});
        opened.back().progress = stub->Progress(opened.back().context.get(), {});
    }
    ASSERT_TRUE(versionAnswers(stub));
    for (Opened &stream : opened)
        stream.context->TryCancel();
    for (Opened &stream : opened) {
        if (stream.commands)
            stream.commands->Finish();
        else if (stream.unsolicited)
            stream.unsolicited->Finish();
        else
            stream.progress->Finish();
    }
}

// A command left running on a controller that does not answer it ends when
// its client cancels, whatever the link: another client's command is
// served next, long before the first one's timeout.
void expectACancelledCommandEnds(ServerProcess &server, const std::string &address,
                                 const std::function<void(bool)> &silent, const std::function<bool()> &heard)
{
    auto stub = server.stub();
    CommandStream first(stub.get(), address);
    ASSERT_TRUE(first.open());
    silent(true);
    auto hung = std::async(std::launch::async, [&first] { return first.send("HANG", "\r", longestTimeout); });
    EXPECT_TRUE(waitFor(heard, 10s));
    first.cancel();
    hung.get(); // joins the sender, whose read its own cancel has ended

    silent(false);
    auto other = server.stub();
    CommandStream second(other.get(), address, 30s);
    EXPECT_TRUE(second.open());
    EXPECT_EQ(second.send("MG 1").value_or("ended"), " 1\r\n:");
}

} // namespace

using AbandonedSerialCalls = SerialControllerTest;
using AbandonedPciCalls = PciCardTest;

TEST_F(AbandonedSerialCalls, ACancelledCommandEnds)
{
    sim.setReply("MG 1", " 1\r\n:");
    expectACancelledCommandEnds(
        server, address,
        [this](bool on) {
            if (on)
                sim.setSilent("HANG");
        },
        [this] { return sim.commands().contains("HANG"); });
}

TEST_F(AbandonedPciCalls, ACancelledCommandEnds)
{
    card.setReply("MG 1", " 1\r\n:");
    expectACancelledCommandEnds(
        server, address, [this](bool on) { card.setSilent(on); },
        [this] { return card.commands().contains("HANG"); });
}

class AbandonedCalls : public ControllerTest
{
protected:
    void SetUp() override
    {
        // One malloc arena in the server, so that its resident memory shows
        // what it holds rather than how memory spreads over its threads'
        // arenas.
        setenv("MALLOC_ARENA_MAX", "1", 1);
        ControllerTest::SetUp();
        // Only this server: what the process starts later gets its own.
        unsetenv("MALLOC_ARENA_MAX");
        sim.setSilent("HANG");
    }

    // Sends a command that the controller never answers, with a timeout
    // that never passes, and returns once the controller has it.
    std::future<std::optional<std::string>> hang(CommandStream &stream)
    {
        auto reply = std::async(std::launch::async, [&stream] { return stream.send("HANG", "\r", longestTimeout); });
        EXPECT_TRUE(waitFor([this] { return sim.commands().contains("HANG"); }, 10s));
        return reply;
    }

    // A client of its own opens a stream and sends a command that the
    // controller answers at once; its call has a deadline of 30 s.
    bool servedAfterwards()
    {
        auto other = server.stub();
        CommandStream stream(other.get(), address, 30s);
        return stream.open() && stream.send("MG 1", "\r", 2000).value_or("ended") == ":";
    }
};

TEST_F(AbandonedCalls, ACancelledCommandEndsAndCancelledOpeningsAreFreedAtOnce)
{
    CommandStream first(stub.get(), address);
    ASSERT_TRUE(first.open());
    auto hung = hang(first);

    // Each cancelled opening waited behind the hanging command, its call
    // held until the controller got to it, which is never: the server grew
    // by some 27 KiB for each. Finished and freed at once, their memory is
    // used again round after round, once the first rounds have brought the
    // allocator and the library's own pools to their working size.
    for (int round = 0; round < 2; ++round)
        openAndCancel(stub.get(), address, 250);
    const long before = server.residentKilobytes();
    ASSERT_GT(before, 0);
    for (int round = 0; round < 4; ++round)
        openAndCancel(stub.get(), address, 250);
    [[maybe_unused]] const long grown = server.residentKilobytes() - before;
    // The sanitizer's allocator keeps freed memory aside for a while, so
    // there the rounds run for what else they show.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(grown, 12 * 1024) << "KiB grown over 1000 cancelled openings";
#endif

    // The hanging command's client leaves; the controller is free again for
    // another client at once, not when that command's timeout would end.
    first.cancel();
    hung.get(); // joins the sender, whose read its own cancel has ended
    EXPECT_TRUE(servedAfterwards());
    EXPECT_TRUE(server.isRunning());
}

TEST_F(AbandonedCalls, ACommandWhoseStreamIsPastItsDeadlineEnds)
{
    CommandStream expiring(stub.get(), address, 3s);
    ASSERT_TRUE(expiring.open());
    // Joins the sender: the client's own deadline ends its read whatever
    // the server does; the next client's command shows what the server did.
    hang(expiring).get();
    EXPECT_TRUE(servedAfterwards());
}

TEST_F(AbandonedCalls, OpeningsPastTheQueuesBoundAreRefused)
{
    CommandStream first(stub.get(), address);
    ASSERT_TRUE(first.open());
    auto hung = hang(first);

    // Calls enough to fill the controller's queue, from several connections
    // so that no client limit holds them back.
    std::vector<std::unique_ptr<Rpc::Tazro::Stub>> stubs;
    for (int i = 0; i < 4; ++i)
        stubs.push_back(Rpc::Tazro::NewStub(makeChannel(server.target())));
    // One call more than the controller's queue holds: that one is answered
    // at once with its failure value, which shows that the queue is full.
    // The others wait behind the hanging command.
    const int count = 4096 + 1;
    grpc::CompletionQueue queue;
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientAsyncResponseReader<Rpc::ConnectedResponse>>> calls;
    std::vector<Rpc::ConnectedResponse> responses(count);
    std::vector<grpc::Status> statuses(count);
    for (int i = 0; i < count; ++i) {
        contexts.push_back(contextFor(address, 120s));
        calls.push_back(stubs[size_t(i) % stubs.size()]->AsyncConnected(contexts.back().get(), {}, &queue));
        calls.back()->Finish(&responses[size_t(i)], &statuses[size_t(i)], reinterpret_cast<void *>(intptr_t(i)));
    }
    void *tag = nullptr;
    bool ok = false;
    ASSERT_EQ(queue.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 60s), grpc::CompletionQueue::GOT_EVENT)
        << "no call found the queue full";
    {
        const auto index = size_t(reinterpret_cast<intptr_t>(tag));
        EXPECT_TRUE(statuses[index].ok()) << statuses[index].error_message();
        EXPECT_FALSE(responses[index].connected());
    }

    // A stream that would wait behind them is told why at once.
    {
        CommandStream refused(stub.get(), address, 20s);
        EXPECT_FALSE(refused.open());
        const grpc::Status status = refused.finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
        EXPECT_NE(status.error_message().find("waiting"), std::string::npos) << status.error_message();
    }
    {
        UnsolicitedStream refused(stub.get(), address, UnsolicitedMessage, 20s);
        Rpc::UnsolicitedDataResponse item;
        EXPECT_FALSE(refused.read(&item));
        const grpc::Status status = refused.finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    }

    // Once the hanging command's client leaves, every queued call is answered.
    first.cancel();
    hung.get(); // joins the sender, whose read its own cancel has ended
    int answered = 1;
    while (answered < count
           && queue.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 30s) == grpc::CompletionQueue::GOT_EVENT) {
        ++answered;
        const auto &status = statuses[size_t(reinterpret_cast<intptr_t>(tag))];
        EXPECT_TRUE(status.ok()) << status.error_message();
    }
    EXPECT_EQ(answered, count);
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
    EXPECT_TRUE(servedAfterwards());
}
