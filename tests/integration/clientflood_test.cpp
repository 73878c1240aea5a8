// Floods of idle client connections, more than the server has files for:
// the server stays up, keeps serving the streams it has, closes what it
// has no room for and takes new clients again as soon as the flood goes.
#include "commandstream.h"
#include "fixtures.h"
#include "idleconnections.h"
#include "unarycall.h"
#include "unsolicitedstream.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

constexpr rlim_t fileLimit = 256;
constexpr int floodSize = 400;
constexpr int rounds = 2;

// A client with a channel, and so a TCP connection, of its own.
struct Client {
    explicit Client(const std::string &target)
        : stub(Rpc::Tazro::NewStub(makeChannel(target)))
    {
    }
    std::unique_ptr<Rpc::Tazro::Stub> stub;
};

class ClientFlood : public ControllerTest
{
protected:
    void SetUp() override
    {
        server.setFileLimit(fileLimit);
        ControllerTest::SetUp();
    }

    int listenerLines() const
    {
        int lines = 0;
        for (const auto &line : server.logLines())
            lines += line.find("client connections") != std::string::npos;
        return lines;
    }
};

TEST_F(ClientFlood, NewClientsAreServedAfterEachFloodAndOpenStreamsThroughout)
{
    sim.setReply("MG 1", " 1.0000\r\n:");
    Client subscriber(server.target());
    CommandStream commands(subscriber.stub.get(), address, 120s);
    ASSERT_TRUE(commands.open());
    UnsolicitedStream subscription(subscriber.stub.get(), address, 3, 120s);
    ASSERT_TRUE(waitFor([&] { return isSubscribed(subscriber.stub.get(), address, 3); }, 30s));

    const auto started = std::chrono::steady_clock::now();
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        IdleConnections flood;
        ASSERT_TRUE(flood.open("127.0.0.1", 23, floodSize));
        ASSERT_TRUE(flood.waitConnected(30s));
        // Each one is either handed on (the server speaks first) or closed
        // at once; none is left waiting to be taken.
        EXPECT_TRUE(flood.waitAnswered(30s))
            << flood.spoken() << " spoken to, " << flood.closed() << " closed of " << floodSize;
        EXPECT_GT(flood.closed(), 0);

        // While the flood holds its connections, the stream opened before
        // is served, and files are left for a new controller.
        EXPECT_EQ(commands.send("MG 1").value_or("ended"), " 1.0000\r\n:");
        CommandStream another(subscriber.stub.get(), "junkaddr-" + std::to_string(round), 120s);
        EXPECT_TRUE(another.open());
        another.cancel();
        ASSERT_TRUE(server.isRunning());

        flood.close();
        // A new client, on a connection of its own, is served within 5 s
        // of the flood's end: the point of this test.
        const auto closed = std::chrono::steady_clock::now();
        Client fresh(server.target());
        grpc::ClientContext context;
        context.set_wait_for_ready(true);
        context.set_deadline(std::chrono::system_clock::now() + 5s);
        Rpc::VersionResponse response;
        const grpc::Status status = fresh.stub->Version(&context, {}, &response);
        EXPECT_TRUE(status.ok()) << "Version ended with " << status.error_code() << ": " << status.error_message()
                                 << " after "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - closed)
                                        .count()
                                 << " ms";

        // It is another peer than the subscriber.
        EXPECT_TRUE(isSubscribed(fresh.stub.get(), address, 0));
        EXPECT_FALSE(isSubscribed(fresh.stub.get(), address, 3));
        ASSERT_TRUE(server.isRunning());
    }
    EXPECT_TRUE(isSubscribed(subscriber.stub.get(), address, 3));
    EXPECT_EQ(commands.send("MG 1").value_or("ended"), " 1.0000\r\n:");

    // The connections closed for want of room are logged, at most once a
    // second.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const int lines = listenerLines();
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, seconds.count() + 2);
    subscription.cancel();
}

} // namespace
