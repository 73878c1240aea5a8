// The calls whose work runs on the server's main thread, one at a time,
// through the server binary: what one client queues there holds up another
// client's call only briefly, the queue is bounded for each client and as a
// whole, and a stop answers the call under way there as one that may have
// run.
#include "discoverysim.h"
#include "listingcalls.h"
#include "mainthreadcalls.h"
#include "netns.h"
#include "serverprocess.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

constexpr int perClient = int(MainThreadCalls::maxQueuedPerClient);
constexpr int overall = int(MainThreadCalls::maxQueued);

long long ms(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::string seen(const ListingCalls &calls)
{
    std::string text;
    for (const auto &[message, count] : calls.messages())
        text += "\n  " + std::to_string(count) + " x " + message;
    return text;
}

int count(const std::map<grpc::StatusCode, int> &endings, grpc::StatusCode code)
{
    const auto it = endings.find(code);
    return it == endings.end() ? 0 : it->second;
}

std::string refusal(const char *text)
{
    return std::to_string(int(grpc::StatusCode::RESOURCE_EXHAUSTED)) + ": " + text;
}

class MainThreadQueue : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(inPrivateNetwork());
        ASSERT_TRUE(host.isValid());
        ASSERT_TRUE(discovery.start());
    }

    // listingWaitMs, when given, is how long each listing holds the main
    // thread (the server's own wait is 100 ms).
    bool start(int listingWaitMs = 0)
    {
        if (listingWaitMs > 0)
            server.setEnvironment("TAZRO_TEST_LISTING_WAIT_MS", std::to_string(listingWaitMs));
        return server.start();
    }

    // A client of its own: a connection of its own to the server.
    std::unique_ptr<Rpc::Tazro::Stub> client()
    {
        auto channel = makeChannel(server.target());
        EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 15s));
        return Rpc::Tazro::NewStub(channel);
    }

    bool listingBegan()
    {
        return waitFor([&] { return !discovery.queries().isEmpty(); }, 30s);
    }

    // Hears the query of each listing that runs.
    PeerHost host{1};
    DiscoverySim discovery{host};
    ServerProcess server;
};

TEST_F(MainThreadQueue, OneClientsQueuedListingsHoldUpAnotherClientBriefly)
{
    ASSERT_TRUE(start());
    auto queuer = client();
    auto other = client();

    // Twenty seconds of the main thread: each listing pauses 100 ms there.
    constexpr int queued = 200;
    ListingCalls calls(queuer.get(), queued);
    ASSERT_TRUE(listingBegan()) << "no listing began";

    const auto start = std::chrono::steady_clock::now();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    Rpc::AddressesResponse response;
    const grpc::Status status = other->Addresses(&context, google::protobuf::Empty(), &response);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(status.ok()) << status.error_message();
    // Behind the other client's whole queue it would wait some twenty
    // seconds; taking turns, a listing or two.
    EXPECT_LT(took, 3s) << "answered after " << ms(took) << " ms";
    EXPECT_GT(queued - calls.ended(), queued / 2) << "the queue had drained before the check";
}

// Clients that queue more than the main thread takes, while a listing holds
// it: past a client's bound, or the bound of the whole queue, a call is
// refused at once, saying why.
struct Crowd {
    const char *name;
    int clients;
    int callsEach;
    int refused;
    const char *text;
};

void PrintTo(const Crowd &crowd, std::ostream *out)
{
    *out << crowd.name;
}

std::string crowdName(const testing::TestParamInfo<Crowd> &info)
{
    return info.param.name;
}

class Crowds : public MainThreadQueue, public testing::WithParamInterface<Crowd>
{
};

TEST_P(Crowds, PastTheBoundAreRefusedAtOnce)
{
    // The first listing holds the main thread for the whole test; no
    // other runs meanwhile.
    ASSERT_TRUE(start(60000));
    const Crowd &crowd = GetParam();
    std::vector<std::unique_ptr<Rpc::Tazro::Stub>> clients;
    for (int i = 0; i < crowd.clients; ++i)
        clients.push_back(client());
    std::vector<std::unique_ptr<ListingCalls>> calls;
    for (const auto &stub : clients)
        calls.push_back(std::make_unique<ListingCalls>(stub.get(), crowd.callsEach));

    auto refused = [&] {
        int sum = 0;
        for (const auto &each : calls)
            sum += count(each->endings(), grpc::StatusCode::RESOURCE_EXHAUSTED);
        return sum;
    };
    EXPECT_TRUE(waitFor([&] { return refused() >= crowd.refused; }, 60s));
    int ended = 0;
    std::map<std::string, int> messages;
    for (const auto &each : calls) {
        ended += each->ended();
        for (const auto &[message, n] : each->messages())
            messages[message] += n;
    }
    // Only the refused have ended: the rest still wait behind the listing.
    EXPECT_EQ(ended, crowd.refused);
    EXPECT_EQ(messages, (std::map<std::string, int>{{refusal(crowd.text), crowd.refused}}));
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, Crowds,
    testing::Values(Crowd{"OneClient", 1, perClient + 20, 20, MainThreadCalls::clientBusyText},
                    Crowd{"ManyClients", overall / perClient + 1, perClient, perClient, MainThreadCalls::busyText}),
    crowdName);

TEST_F(MainThreadQueue, ManyCallsFromOneClientKeepMemoryBounded)
{
    ASSERT_TRUE(start());
    auto queuer = client();
    {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        Rpc::AddressesResponse response;
        ASSERT_TRUE(queuer->Addresses(&context, google::protobuf::Empty(), &response).ok());
    }
    const long before = server.residentKilobytes();
    ASSERT_GT(before, 0);

    // Half an hour of the main thread, if every one were queued.
    constexpr int sent = 20000;
    ListingCalls calls(queuer.get(), sent);
    // Once the server has taken them all, all but those still queued (the
    // client's bound at most) have been answered or refused.
    const bool taken = waitFor(
        [&] {
            const auto endings = calls.endings();
            return count(endings, grpc::StatusCode::OK) + count(endings, grpc::StatusCode::RESOURCE_EXHAUSTED)
                >= sent - perClient;
        },
        60s);
    const long grown = server.residentKilobytes() - before;
    EXPECT_TRUE(taken) << "ended " << calls.ended() << ":" << seen(calls);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator holds freed memory back in quarantine and
    // pads every block: its figure says nothing of the server's. The plain
    // build proves the bound.
    (void)grown;
#else
    EXPECT_LT(grown, 100 * 1024) << "the server grew by " << grown / 1024 << " MB";
#endif
}

TEST_F(MainThreadQueue, AStopTellsTheCallUnderWayThatItMayHaveRun)
{
    // The first listing still runs when the stop's grace ends.
    ASSERT_TRUE(start(60000));
    auto stub = client();
    constexpr int listings = 3;
    ListingCalls calls(stub.get(), listings);
    ASSERT_TRUE(listingBegan()) << "no listing began";

    kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.waitForExit(60s), 0);
    ASSERT_TRUE(calls.waitUntilEnded(30s));
    EXPECT_EQ(discovery.queries().size(), 1) << "a listing queued behind it ran";
    const std::string unavailable = std::to_string(int(grpc::StatusCode::UNAVAILABLE)) + ": ";
    EXPECT_EQ(calls.messages(), (std::map<std::string, int>{{unavailable + MainThreadCalls::mayHaveRunText, 1},
                                                            {unavailable + "The server is stopping", listings - 1}}))
        << seen(calls);
}

} // namespace
