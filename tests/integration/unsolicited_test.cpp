// Unsolicited data and progress from a simulated Ethernet controller through
// the server binary to several clients.
#include "commandstream.h"
#include "ethernetcontrollersim.h"
#include "fixtures.h"
#include "netns.h"
#include "progressreader.h"
#include "serverprocess.h"
#include "unsolicitedstream.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

// One client: a channel of its own, so the server sees it as its own peer.
struct Client {
    explicit Client(const std::string &target)
        : stub(Rpc::Tazro::NewStub(makeChannel(target)))
    {
    }

    bool isSubscribed(const std::string &address, int type)
    {
        auto context = contextFor(address, 5s);
        Rpc::IsSubscribedRequest request;
        request.set_type(type);
        Rpc::IsSubscribedResponse response;
        return stub->IsSubscribed(context.get(), request, &response).ok() && response.subscribed();
    }

    std::unique_ptr<Rpc::Tazro::Stub> stub;
};

class Unsolicited : public ControllerTest
{
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        if (HasFatalFailure())
            return;
        commands = std::make_unique<CommandStream>(commandClient.stub.get(), address);
        ASSERT_TRUE(commands->open());
    }

    // An array of size digits, downloaded by the Commands stream's client:
    // true when the controller took it.
    bool download(const std::string &name, int size)
    {
        Rpc::SetArrayRequest array;
        array.set_name(name);
        array.set_array(std::string(size_t(size), '5'));
        auto context = contextFor(address, 20s);
        Rpc::SetArrayResponse response;
        return commandClient.stub->SetArray(context.get(), array, &response).ok() && response.success();
    }

    Client commandClient{"127.0.0.1:23"};
    std::unique_ptr<CommandStream> commands;
};

TEST_F(Unsolicited, EachClientReceivesItsOwnKindsInOrder)
{
    Client messages("127.0.0.1:23"), others("127.0.0.1:23");
    UnsolicitedStream first(messages.stub.get(), address, 1);
    ASSERT_TRUE(waitFor([&] { return messages.isSubscribed(address, 1); }));
    UnsolicitedStream second(others.stub.get(), address, 2 | 4);
    ASSERT_TRUE(waitFor([&] { return others.isSubscribed(address, 6); }));
    const char handle = sim.udpHandle();
    ASSERT_NE(handle, 0);

    ASSERT_TRUE(sim.sendDatagram(handle, "first message"));
    ASSERT_TRUE(sim.sendDatagram(handle, EthernetControllerSim::interruptDatagram("\x85\x11")));
    ASSERT_TRUE(sim.sendDatagram(handle, EthernetControllerSim::dataRecord(40, 'r')));
    ASSERT_TRUE(sim.sendDatagram(handle, "second message"));

    EXPECT_EQ(first.next(), "1:first message");
    EXPECT_EQ(first.next(), "1:second message");
    EXPECT_EQ(second.next(), "2:\x85");
    EXPECT_EQ(second.next(), "2:\x11");
    EXPECT_EQ(second.next(), "4:" + EthernetControllerSim::dataRecord(40, 'r').toStdString());
}

TEST_F(Unsolicited, AStreamWhoseSubscriptionFailsIsRefused)
{
    // Every handle of the controller is taken: none is left for the data.
    for (char letter = 'A'; letter < 'A' + EthernetControllerSim::handleCount; ++letter)
        if (!sim.handle(letter))
            sim.setHandle(letter, "TCP PORT 23 TO IP ADDRESS 10,200,1,9 PORT 4000");
    Client client("127.0.0.1:23");
    UnsolicitedStream stream(client.stub.get(), address, 1);
    EXPECT_EQ(stream.next(), "");
    const grpc::Status status = stream.finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "Couldn't subscribe to unsolicited data!");

    auto context = contextFor(address);
    Rpc::ErrorResponse error;
    ASSERT_TRUE(client.stub->Error(context.get(), {}, &error).ok());
    EXPECT_EQ(error.error(), "No handles available on controller!");
    EXPECT_FALSE(client.isSubscribed(address, 1));
}

using Kind = EthernetControllerSim::Kind;

// The kind as a stream asks for it.
int typeOf(Kind kind)
{
    return 1 << int(kind);
}

// The stream ended as a subscription that failed does.
void expectRefused(UnsolicitedStream &stream)
{
    EXPECT_EQ(stream.next(20s), "");
    const grpc::Status status = stream.finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << status.error_message();
    EXPECT_EQ(status.error_message(), "Couldn't subscribe to unsolicited data!");
}

// The controller answers the command that routes a kind to our handle with
// '?': nothing of that kind can come, so the stream that asks for it is
// refused, while one that asks only for another kind is served.
class RefusedRoute : public Unsolicited, public testing::WithParamInterface<Kind>
{
};

TEST_P(RefusedRoute, RefusesTheStreamThatAsksForIt)
{
    sim.setRefusingRoutes(GetParam(), true);
    Client client("127.0.0.1:23");
    UnsolicitedStream refused(client.stub.get(), address, typeOf(GetParam()));
    expectRefused(refused);
    EXPECT_FALSE(client.isSubscribed(address, typeOf(GetParam())));
    EXPECT_EQ(call<Rpc::ErrorResponse>(client.stub.get(), &Rpc::Tazro::Stub::Error, address,
                                       google::protobuf::Empty())
                  .error()
                  .rfind("The controller refused to route unsolicited data: ", 0),
              0u);

    // The kind the controller does route is served all the same.
    const Kind other = GetParam() == Kind::Message ? Kind::DataRecord : Kind::Message;
    UnsolicitedStream served(client.stub.get(), address, typeOf(other));
    ASSERT_TRUE(waitFor([&] { return client.isSubscribed(address, typeOf(other)); }));
    const QByteArray record = EthernetControllerSim::dataRecord(40, 'd');
    ASSERT_TRUE(other == Kind::Message ? sim.sendMessage("routed") : sim.sendDataRecord(record));
    EXPECT_EQ(served.next(20s), other == Kind::Message ? "1:routed" : "4:" + record.toStdString());
}

std::string kindName(const testing::TestParamInfo<Kind> &info)
{
    const char *names[] = {"Message", "Interrupt", "DataRecord"};
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedRoute, testing::Values(Kind::Message, Kind::Interrupt, Kind::DataRecord),
                         kindName);

// A subscriber whose controller restarts (every handle and route gone) and
// then refuses to route messages.
class RouteRefusedAfterARestart : public Unsolicited
{
protected:
    void SetUp() override
    {
        Unsolicited::SetUp();
        if (HasFatalFailure())
            return;
        stream = std::make_unique<UnsolicitedStream>(client.stub.get(), address, 1);
        ASSERT_TRUE(waitFor([&] { return client.isSubscribed(address, 1); }));
        ASSERT_TRUE(sim.sendMessage("before"));
        ASSERT_EQ(stream->next(20s), "1:before");
        sim.setReply("MG 1", " 1\r\n:");
        sim.setRefusingRoutes(Kind::Message, true);
        const char handle = sim.udpHandle();
        ASSERT_NE(handle, 0);
        sim.dropLinks(false);
        sim.freeHandle(handle);
        ASSERT_TRUE(waitFor([&] {
            return !call<Rpc::ConnectedResponse>(client.stub.get(), &Rpc::Tazro::Stub::Connected, address,
                                                 google::protobuf::Empty())
                        .connected();
        }));
    }

    Client client{"127.0.0.1:23"};
    std::unique_ptr<UnsolicitedStream> stream;
};

// The next command's restore cannot make the subscription again: it fails
// as a restore whose resubscription fails does, and writes nothing. Once
// the controller routes again, a restore gets through and messages flow.
TEST_F(RouteRefusedAfterARestart, TheRestoreFails)
{
    sim.clearReceived();
    EXPECT_EQ(commands->send("MG 1").value_or("ended"), "");
    EXPECT_FALSE(sim.commands().contains("MG 1"));

    sim.setRefusingRoutes(Kind::Message, false);
    EXPECT_EQ(commands->send("MG 1").value_or("ended"), " 1\r\n:");
    ASSERT_TRUE(sim.sendMessage("after"));
    EXPECT_EQ(stream->next(20s), "1:after");
}

// A new Commands stream replaces the controller; the subscription that
// follows it there is refused, and the stream ends saying so.
TEST_F(RouteRefusedAfterARestart, TheSubscriberOfAReplacedControllerIsRefused)
{
    CommandStream second(commandClient.stub.get(), address);
    ASSERT_TRUE(second.open());
    EXPECT_EQ(second.send("MG 1").value_or("ended"), " 1\r\n:");
    expectRefused(*stream);
    EXPECT_FALSE(client.isSubscribed(address, 1));
}

TEST_F(Unsolicited, DataFlowsAgainAfterTheLinkIsDroppedAndRestored)
{
    Client client("127.0.0.1:23");
    UnsolicitedStream stream(client.stub.get(), address, 1);
    ASSERT_TRUE(waitFor([&] { return client.isSubscribed(address, 1); }));
    char handle = sim.udpHandle();
    ASSERT_NE(handle, 0);
    ASSERT_TRUE(sim.sendDatagram(handle, "before"));
    EXPECT_EQ(stream.next(), "1:before");

    sim.dropLinks(false);
    sim.setReply("MG 1", " 1\r\n:");
    // Once the server has seen the link go, the next command reconnects and
    // restores the subscription first.
    ASSERT_TRUE(waitFor([&] {
        auto context = contextFor(address);
        Rpc::ConnectedResponse response;
        return client.stub->Connected(context.get(), {}, &response).ok() && !response.connected();
    }));
    EXPECT_EQ(commands->send("MG 1").value_or(""), " 1\r\n:");
    EXPECT_TRUE(sim.waitForLinks(2, 5000));
    handle = sim.udpHandle();
    ASSERT_NE(handle, 0);
    ASSERT_TRUE(sim.sendDatagram(handle, "after"));
    EXPECT_EQ(stream.next(), "1:after");
}

TEST_F(Unsolicited, IsSubscribedTellsWhatThisClientReceives)
{
    Client client("127.0.0.1:23"), other("127.0.0.1:23");
    EXPECT_FALSE(client.isSubscribed(address, 3));
    EXPECT_TRUE(client.isSubscribed(address, 0));
    {
        UnsolicitedStream stream(client.stub.get(), address, 3);
        ASSERT_TRUE(waitFor([&] { return client.isSubscribed(address, 3); }));
        EXPECT_FALSE(client.isSubscribed(address, 1));
        EXPECT_FALSE(client.isSubscribed(address, 0));
        EXPECT_TRUE(other.isSubscribed(address, 0));
        EXPECT_FALSE(other.isSubscribed(address, 3));
        {
            UnsolicitedStream more(client.stub.get(), address, 4);
            ASSERT_TRUE(waitFor([&] { return client.isSubscribed(address, 7); }));
            more.cancel();
        }
        EXPECT_TRUE(waitFor([&] { return client.isSubscribed(address, 3); }));
        stream.cancel();
    }
    EXPECT_TRUE(waitFor([&] { return client.isSubscribed(address, 0); }));
    EXPECT_FALSE(client.isSubscribed(address, 3));
}

TEST_F(Unsolicited, ASlowClientDelaysNeitherOthersNorCommands)
{
    Client slow("127.0.0.1:23"), quick("127.0.0.1:23");
    UnsolicitedStream stalled(slow.stub.get(), address, 1);
    ASSERT_TRUE(waitFor([&] { return slow.isSubscribed(address, 1); }));
    UnsolicitedStream reading(quick.stub.get(), address, 1);
    ASSERT_TRUE(waitFor([&] { return quick.isSubscribed(address, 1); }));
    const char handle = sim.udpHandle();
    ASSERT_NE(handle, 0);

    // Far more than the flow-control windows hold, so the stalled client's
    // items pile up in the server while the other reads on.
    const int count = 600;
    const QByteArray payload(1000, 'm');
    auto received = std::async(std::launch::async, [&] {
        int n = 0;
        while (n < count && reading.next() == "1:" + payload.toStdString())
            ++n;
        return n;
    });
    sim.setReply("MG 1", " 1\r\n:");
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(sim.sendDatagram(handle, payload));
        if (i % 50 == 0) {
            // A command held up by the stalled client's deliveries would not
            // come back at all; the bound, the claim itself, also catches a
            // partial hold-up and leaves a busy machine two seconds.
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(commands->send("MG 1", "\r", 10000).value_or(""), " 1\r\n:");
            EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        }
        if (i % 20 == 0)
            std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(received.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(received.get(), count);
}

TEST_F(Unsolicited, StreamsOpeningOnASlowControllerHoldUpNoOtherCall)
{
    // Every subscription lists the handles first; the controller is slow to.
    sim.setReply("TH", EthernetControllerSim::Reply());
    Rpc::SetTimeoutRequest timeout;
    timeout.set_timeout(400);
    auto context = contextFor(address);
    Rpc::SetTimeoutResponse set;
    ASSERT_TRUE(commandClient.stub->SetTimeout(context.get(), timeout, &set).ok() && set.success());

    Client client("127.0.0.1:23");
    sim.clearReceived();
    std::vector<std::unique_ptr<UnsolicitedStream>> streams;
    for (int i = 0; i < 12; ++i)
        streams.push_back(std::make_unique<UnsolicitedStream>(client.stub.get(), address, 1));
    // The controller is asked for its listing: the subscriptions have begun,
    // and at least eleven more wait 400 ms each behind the first.
    EXPECT_TRUE(waitFor([&] { return sim.commands().contains("TH"); }, 30s));

    // A call held up behind them would take 4.4 s or more; the bound is
    // what this proves and leaves a busy machine two seconds.
    const auto start = std::chrono::steady_clock::now();
    grpc::ClientContext versionContext;
    versionContext.set_deadline(std::chrono::system_clock::now() + 30s);
    Rpc::VersionResponse version;
    const grpc::Status status = client.stub->Version(&versionContext, {}, &version);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // The listing never comes, so every stream is refused in the end.
    for (auto &stream : streams) {
        EXPECT_EQ(stream->next(), "");
        EXPECT_EQ(stream->finish().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    }
}

TEST_F(Unsolicited, ProgressFollowsAnArrayDownload)
{
    Client watcher("127.0.0.1:23");
    auto context = contextFor(address, 60s);
    auto progress = watcher.stub->Progress(context.get(), {});
    // Every item as it comes, read on a thread of its own.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<uint32_t, uint32_t>> all;
    bool ended = false;
    std::thread reader([&] {
        Rpc::ProgressResponse item;
        while (progress->Read(&item)) {
            std::lock_guard<std::mutex> lock(mutex);
            all.emplace_back(item.current(), item.max());
            arrived.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        arrived.notify_all();
    });
    const auto waitForItems = [&](const std::function<bool()> &done, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, timeout, [&] { return ended || done(); }) && !ended;
    };

    // The stream has no first item of its own: shorter downloads (two
    // pieces, one report) go first until one of them is reported, and then
    // the stream surely listens.
    bool listening = false;
    for (int attempt = 0; attempt < 100 && !listening; ++attempt) {
        EXPECT_TRUE(download("B", 898));
        listening = waitForItems([&] { return !all.empty(); }, 200ms);
    }
    EXPECT_TRUE(listening) << "no download was reported";

    // With the terminator this download writes 2000 bytes: 450-byte pieces.
    EXPECT_TRUE(download("A", 1998));
    std::vector<std::pair<uint32_t, uint32_t>> items;
    const auto ofThisDownload = [&] {
        items.clear();
        for (const auto &item : all)
            if (item.second == 2000u)
                items.push_back(item);
        return items.size() >= 4;
    };
    EXPECT_TRUE(waitForItems(ofThisDownload, 20s));
    context->TryCancel();
    reader.join();
    progress->Finish();
    ASSERT_GE(items.size(), 4u);
    items.resize(4);
    uint32_t previous = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].second, 2000u);
        EXPECT_LE(items[i].first, 450u * (i + 1));
        EXPECT_GE(items[i].first, previous);
        previous = items[i].first;
    }

    // The stream let go of the controller: with the Commands stream gone too,
    // its thread ends.
    EXPECT_EQ(commands->finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(waitFor([&] { return server.threadsNamed("controller") == 0; }));
}

// A Progress stream open while its controller is replaced (the link
// dropped, and a new Commands stream found it gone) moves to the controller
// in its place: it reports the downloads there, and the replaced
// controller's thread ends all the same.
TEST_F(Unsolicited, AProgressStreamFollowsItsControllersReplacement)
{
    Client watcher("127.0.0.1:23");
    ProgressReader progress(watcher.stub.get(), address);
    // Two pieces, one report: until one is reported, the stream may not yet
    // listen.
    bool listening = false;
    for (int attempt = 0; attempt < 100 && !listening; ++attempt) {
        ASSERT_TRUE(download("B", 898));
        listening = progress.waitUntil([](const ProgressReader::Items &items) { return !items.empty(); }, 200ms);
    }
    ASSERT_TRUE(listening) << "no download was reported";

    sim.dropLinks(false);
    ASSERT_TRUE(waitFor([&] {
        return !call<Rpc::ConnectedResponse>(commandClient.stub.get(), &Rpc::Tazro::Stub::Connected, address,
                                             google::protobuf::Empty())
                    .connected();
    }));
    CommandStream second(commandClient.stub.get(), address);
    ASSERT_TRUE(second.open());
    EXPECT_TRUE(sim.waitForLinks(2, 20000));
    EXPECT_TRUE(waitFor([&] { return server.threadsNamed("controller") == 1; }, 20s));

    // With the terminator this download writes 2000 bytes.
    EXPECT_TRUE(download("A", 1998));
    EXPECT_TRUE(progress.waitUntil(
        [](const ProgressReader::Items &items) {
            for (const auto &item : items)
                if (item.second == 2000u)
                    return true;
            return false;
        },
        20s));
    EXPECT_FALSE(progress.ended());

    // The stream lets go of the controller in its place as it ends.
    EXPECT_EQ(progress.finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(second.finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(commands->finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(waitFor([&] { return server.threadsNamed("controller") == 0; }, 20s));
}

} // namespace

TEST_F(Unsolicited, MessagesSentDuringALongCommandAllArrive)
{
    Client messages("127.0.0.1:23");
    UnsolicitedStream stream(messages.stub.get(), address, 1);
    ASSERT_TRUE(waitFor([&] { return messages.isSubscribed(address, 1); }));

    // The controller thread waits for this reply until the last datagram
    // has gone (well within the server's ten seconds); the datagrams of that
    // time must not pile up unread in the socket until it is over. Far more
    // than its buffer holds, paced so that a busy machine still serves the
    // socket in time.
    sim.setSilent("SLOW");
    auto slow = std::async(std::launch::async, [&] { return commands->send("SLOW", "\r", 15000); });
    ASSERT_TRUE(waitFor([&] { return sim.commands().contains("SLOW"); }));
    const int count = 2000;
    for (int i = 0; i < count; i += 20) {
        QList<QByteArray> batch;
        for (int j = i; j < i + 20; ++j)
            batch.append(QByteArray::number(j));
        ASSERT_EQ(sim.sendMessages(batch), 20);
        std::this_thread::sleep_for(20ms);
    }
    sim.sendOnLinks(":");
    EXPECT_EQ(slow.get().value_or("ended"), ":");

    for (int i = 0; i < count; ++i)
        ASSERT_EQ(stream.next(), "1:" + std::to_string(i));
}
