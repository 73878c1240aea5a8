// Calls that end at the worst moment, and clients that stop reading: the
// server stays up, ends every call once, and bounds what it holds.
#include "commandstream.h"
#include "connection.h"
#include "ethernetcontrollersim.h"
#include "fixtures.h"
#include "serverprocess.h"
#include "unarycall.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

// Runs call(context) many times on several threads at once, each call ended
// early by its client: cancelled after a short random delay, or given a
// deadline that has all but passed when the call starts.
template <typename Call>
void endCallsEarly(int threads, int rounds, Call call)
{
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t, rounds, &call] {
            std::mt19937 random(unsigned(t) * 7919u + 1u);
            for (int round = 0; round < rounds; ++round) {
                grpc::ClientContext context;
                std::thread canceller;
                if (random() % 2 == 0) {
                    context.set_deadline(std::chrono::system_clock::now() + std::chrono::microseconds(random() % 2000));
                } else {
                    context.set_deadline(std::chrono::system_clock::now() + 5s);
                    const auto delay = std::chrono::microseconds(random() % 3000);
                    canceller = std::thread([&context, delay] {
                        std::this_thread::sleep_for(delay);
                        context.TryCancel();
                    });
                }
                call(context);
                if (canceller.joinable())
                    canceller.join();
            }
        });
    for (auto &worker : workers)
        worker.join();
}

} // namespace

class CallEnds : public ControllerTest
{
};

TEST_F(CallEnds, RefusedProgressCallsEndedEarlyLeaveTheServerUp)
{
    // No Commands stream: every Progress call is refused, and many of them
    // are cancelled or past their deadline before the refusal goes out.
    endCallsEarly(8, 250, [this](grpc::ClientContext &context) {
        context.AddMetadata("address", address);
        auto reader = stub->Progress(&context, {});
        Rpc::ProgressResponse item;
        while (reader->Read(&item)) {
        }
        reader->Finish();
    });
    EXPECT_TRUE(server.isRunning());
    EXPECT_TRUE(versionAnswers(stub.get()));
}

TEST_F(CallEnds, UnsolicitedStreamsEndedWhileSubscribingLeaveTheServerUp)
{
    CommandStream commands(stub.get(), address);
    ASSERT_TRUE(commands.open());

    // Messages flow all the while, so deliveries race with every end.
    std::atomic<bool> flowing{true};
    std::thread sender([this, &flowing] {
        while (flowing) {
            sim.sendMessage("tick\r\n");
            std::this_thread::sleep_for(200us);
        }
    });
    endCallsEarly(6, 60, [this](grpc::ClientContext &context) {
        context.AddMetadata("address", address);
        Rpc::UnsolicitedDataRequest request;
        request.set_type(UnsolicitedMessage | UnsolicitedInterrupt | UnsolicitedDataRecord);
        auto reader = stub->UnsolicitedData(&context, request);
        Rpc::UnsolicitedDataResponse item;
        for (int read = 0; read < 3 && reader->Read(&item); ++read) {
        }
        context.TryCancel();
        reader->Finish();
    });
    flowing = false;
    sender.join();

    EXPECT_TRUE(server.isRunning());
    EXPECT_TRUE(versionAnswers(stub.get()));
    // The controller still serves the stream that stayed open.
    EXPECT_EQ(commands.send("MG 1").value_or("ended"), ":");
}

TEST_F(CallEnds, AClientThatStopsReadingIsCutOffWithAReason)
{
    CommandStream commands(stub.get(), address);
    ASSERT_TRUE(commands.open());

    grpc::ClientContext context;
    context.AddMetadata("address", address);
    context.set_deadline(std::chrono::system_clock::now() + 120s);
    Rpc::UnsolicitedDataRequest request;
    request.set_type(UnsolicitedMessage);
    auto reader = stub->UnsolicitedData(&context, request);
    ASSERT_TRUE(waitFor([this] { return sim.route(EthernetControllerSim::Kind::Message) != 0; }));

    // Far more than a client's flow-control window and the stream's bound
    // together, while the client reads nothing.
    const QByteArray message = QByteArray(1400, 'm') + "\r\n";
    // Paced so that a slow (sanitizer) build still takes them off its
    // socket; a full send buffer refuses a datagram for a moment, and it is
    // sent again. Once the stream has been cut off, its subscription goes
    // and the controller has nowhere left to send.
    // The client still answers its connection's keepalive pings while it
    // reads nothing of the stream: a synchronous client polls only inside a
    // call, so one goes on beside.
    std::atomic<bool> sending{true};
    std::thread heartbeat([this, &sending] {
        while (sending) {
            versionAnswers(stub.get());
            std::this_thread::sleep_for(50ms);
        }
    });
    // Sent until the stream is cut off, which the controller sees as its
    // subscription going while the client still reads nothing; the bounds
    // are only there to end a test whose server never cuts it off.
    const int total = 200000;
    int sent = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (sent < total && std::chrono::steady_clock::now() < until
           && sim.route(EthernetControllerSim::Kind::Message) != 0) {
        if (!sim.sendMessage(message)) {
            std::this_thread::sleep_for(100us);
            continue;
        }
        if (++sent % 50 == 0)
            std::this_thread::sleep_for(5ms);
    }
    sending = false;
    heartbeat.join();
    EXPECT_EQ(sim.route(EthernetControllerSim::Kind::Message), 0)
        << "still subscribed after " << sent << " messages to a client that reads nothing";

    Rpc::UnsolicitedDataResponse item;
    int received = 0;
    while (reader->Read(&item))
        ++received;
    const grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    EXPECT_NE(status.error_message().find("dropped"), std::string::npos) << status.error_message();
    EXPECT_GT(received, 0);
    EXPECT_LT(received, sent);

    EXPECT_TRUE(server.isRunning());
    EXPECT_EQ(commands.send("MG 1").value_or("ended"), ":");
}
