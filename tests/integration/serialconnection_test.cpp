// The serial transport against a simulated controller on a pseudo-terminal.
#include "eventwait.h"
#include "qtprinters.h"
#include "serialconnection.h"
#include "serialcontrollersim.h"
#include "waitfor.h"

#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

namespace {

using tazro::test::serveEvents;
using tazro::test::waitForEvents;
using namespace std::chrono_literals;
using tazro::test::SerialControllerSim;
using Reply = SerialControllerSim::Reply;

// A serial connection whose clear-to-send line the test sets; unset, the
// line is unknown, as on a port without modem lines.
class LineSetByTest : public SerialConnection
{
public:
    using SerialConnection::SerialConnection;

    std::optional<bool> high;

protected:
    Line clearToSend() override
    {
        if (!high)
            return Line::Unknown;
        return *high ? Line::High : Line::Low;
    }
};

class SerialLink : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(sim.start()); }

    std::unique_ptr<SerialConnection> open() { return std::make_unique<SerialConnection>(nullptr, sim.portName()); }

    SerialControllerSim sim;
};

TEST_F(SerialLink, OpensAt115200WithHardwareFlowControl)
{
    const auto connection = open();
    EXPECT_EQ(connection->type(), Connection::Serial);
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(connection->errorString(), "Unknown error");
    EXPECT_EQ(sim.baudRate(), 115200);
}

TEST_F(SerialLink, PortThatDoesNotOpenLeavesItsReason)
{
    SerialConnection connection(nullptr, sim.portName() + QStringLiteral("-gone"));
    EXPECT_FALSE(connection.isConnected());
    EXPECT_EQ(connection.errorString(), "No such file or directory");
}

TEST_F(SerialLink, SwitchesTheEchoOffOnceAndCutsIt)
{
    sim.setReply("MG 1", " 1.0000\r\n:");
    sim.setReply("MG 2", " 2.0000\r\n:");
    const auto connection = open();
    EXPECT_EQ(connection->command("MG 1", "\r", 1000), " 1.0000\r\n:");
    EXPECT_EQ(connection->command("MG 2", "\r", 1000), " 2.0000\r\n:");
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"MG 1", "EO0", "MG 2"}));
    EXPECT_FALSE(sim.echo());
}

TEST_F(SerialLink, MessagesAreTakenOutOfRepliesAndBetweenThem)
{
    sim.setEcho(false);
    sim.setReply("MG 3", Reply{{" 1" + SerialControllerSim::message("Hi") + "2", 0},
                               {SerialControllerSim::message("Yo") + ":", 50}});
    const auto connection = open();
    QList<QByteArray> messages;
    QObject::connect(connection.get(), &Connection::messageReceived,
                     [&messages](QByteArray bytes) { messages.append(bytes); });

    EXPECT_EQ(connection->command("MG 3", "\r", 1000), " 12:");
    EXPECT_EQ(messages, (QList<QByteArray>{"Hi", "Yo"}));

    sim.send(SerialControllerSim::message("Event"));
    EXPECT_TRUE(waitForEvents([&] { return messages.size() == 3; }));
    EXPECT_EQ(messages.value(2), "Event");
}

TEST_F(SerialLink, DataRecordStaysWithTheReply)
{
    sim.setEcho(false);
    const QByteArray record = SerialControllerSim::dataRecord(40);
    sim.setReply("QR", Reply{{record.left(10), 0}, {record.mid(10) + ":", 30}});
    const auto connection = open();
    int messages = 0;
    QObject::connect(connection.get(), &Connection::messageReceived, [&messages](QByteArray) { ++messages; });
    EXPECT_EQ(connection->command("QR", "\r", 1000), record + ":");
    EXPECT_EQ(messages, 0);
}

TEST_F(SerialLink, MessagesAloneKeepAReadWaiting)
{
    sim.setEcho(false);
    sim.setReply("MG 5", Reply{{SerialControllerSim::message("A"), 0},
                               {SerialControllerSim::message("B"), 300},
                               {":", 300}});
    const auto connection = open();
    // Each message restarts the wait, so the reply 600 ms later still counts.
    EXPECT_EQ(connection->command("MG 5", "\r", 400), ":");
}

TEST_F(SerialLink, SilenceEndsAReadWithinItsTimeout)
{
    sim.setEcho(false);
    sim.setSilent("MG 4");
    const auto connection = open();
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(connection->command("MG 4", "\r", 200).isNull());
    // The given timeout, not the connection's 10 s: the bounds are the
    // point, the upper one wide for a busy machine.
    EXPECT_GE(clock.elapsed(), 190);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(connection->errorString(), "Unknown error");
    // A negative timeout is no timeout at all, not an endless wait.
    clock.restart();
    EXPECT_TRUE(connection->read(-1).isNull());
    EXPECT_LT(clock.elapsed(), 5000);
}

TEST_F(SerialLink, LateReplyIsNotTakenForTheNextCommand)
{
    sim.setEcho(false);
    sim.setSilent("MG 6");
    sim.setReply("MG 7", "seven:");
    const auto connection = open();
    EXPECT_TRUE(connection->command("MG 6", "\r", 100).isNull());
    // The reply comes after the command gave up, and the port reads it in.
    sim.send("six:");
    ASSERT_TRUE(tazro::test::waitFor([&] { return sim.unreadBytes() >= 4; }));
    ASSERT_TRUE(waitForEvents([&] { return sim.unreadBytes() == 0; }));
    EXPECT_EQ(connection->command("MG 7", "\r", 1000), "seven:");
}

TEST_F(SerialLink, OverlongReplyDropsTheLinkAndTheNextCommandStartsAfresh)
{
    sim.setEcho(false);
    sim.setReply("MG 8", QByteArray(5 * 1024 * 1024, 'x'));
    sim.setReply("MG 9", "nine:");
    const auto connection = open();
    int disconnected = 0;
    QObject::connect(connection.get(), &Connection::disconnected, [&disconnected] { ++disconnected; });

    // The reply never pauses as long as this timeout, even when a busy
    // machine holds up the simulator's writes: only its length may end it.
    EXPECT_TRUE(connection->command("MG 8", "\r", 20000).isNull());
    EXPECT_EQ(connection->errorString(), "Response longer than 4194304 bytes");
    EXPECT_EQ(disconnected, 1);
    // The port is opened again and probed; the probe's answer comes after
    // the rest of the long one, which goes with it.
    EXPECT_EQ(connection->command("MG 9", "\r", 20000), "nine:");
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"MG 8", "", "MG 9"}));
}

struct WriteCase {
    int size;
    QList<size_t> reports;
};

class SerialWrite : public SerialLink, public testing::WithParamInterface<WriteCase>
{
};

TEST_P(SerialWrite, SendsIn450BytePiecesWithProgressAfterEach)
{
    const auto connection = open();
    QList<std::pair<size_t, size_t>> reports;
    QObject::connect(connection.get(), &Connection::progress,
                     [&reports](size_t current, size_t max) { reports.append({current, max}); });
    QByteArray data(GetParam().size, 'x');
    EXPECT_TRUE(connection->write(data, 1000));
    QList<std::pair<size_t, size_t>> expected;
    for (const size_t current : GetParam().reports)
        expected.append({current, size_t(GetParam().size)});
    EXPECT_EQ(reports, expected);
    // Every piece has left the port when write returns.
    EXPECT_TRUE(tazro::test::waitFor([&] { return sim.received().size() >= data.size(); }, 2s));
    EXPECT_EQ(sim.received(), data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SerialWrite,
                         testing::Values(WriteCase{450, {}}, WriteCase{451, {0, 450}},
                                         WriteCase{1000, {0, 450, 900}}),
                         [](const testing::TestParamInfo<WriteCase> &info) {
                             return "Bytes" + std::to_string(info.param.size);
                         });

struct LoaderCase {
    const char *name;
    Reply answer;
    bool inLoader;
};

class LoaderPrompt : public SerialLink, public testing::WithParamInterface<LoaderCase>
{
};

TEST_P(LoaderPrompt, IsTheAnswerToACarriageReturn)
{
    sim.setEcho(false);
    sim.setReply("", GetParam().answer);
    const auto connection = open();
    EXPECT_EQ(connection->isInLoader(), GetParam().inLoader);
    EXPECT_EQ(sim.received(), "\r");
}

INSTANTIATE_TEST_SUITE_P(Answers, LoaderPrompt,
                         testing::Values(LoaderCase{"Prompt", Reply{{">", 0}}, true},
                                         LoaderCase{"Executed", Reply{{":", 0}}, false},
                                         LoaderCase{"Silent", Reply(), false}),
                         [](const testing::TestParamInfo<LoaderCase> &info) { return info.param.name; });

TEST_F(SerialLink, SubscribesToMessagesOnly)
{
    sim.setEcho(false);
    const auto connection = open();
    EXPECT_TRUE(connection->subscribe(UnsolicitedMessage));
    EXPECT_TRUE(connection->isSubscribed(UnsolicitedMessage));
    EXPECT_TRUE(connection->subscribe(UnsolicitedType(0)));
    EXPECT_TRUE(connection->isSubscribed(UnsolicitedType(0)));
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"CW1", "CFS", "CF?", "CW1", "CFA", "CF?"}));
    EXPECT_EQ(connection->errorString(), "Unknown error");

    sim.clearReceived();
    EXPECT_FALSE(connection->subscribe(UnsolicitedType(UnsolicitedMessage | UnsolicitedInterrupt)));
    EXPECT_EQ(connection->errorString(), "Only messages are supported on serial connections!");
    EXPECT_FALSE(connection->isSubscribed(UnsolicitedDataRecord));
    serveEvents(100ms);
    EXPECT_TRUE(sim.received().isEmpty());
}

TEST_F(SerialLink, SubscriptionFailsWhenTheRouteIsNotAnswered)
{
    sim.setEcho(false);
    sim.setSilent("CFS");
    const auto connection = open();
    EXPECT_FALSE(connection->subscribe(UnsolicitedMessage));
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"CW1", "CFS"}));
}

TEST_F(SerialLink, BaudRateIsCheckedWithAnEmptyCommand)
{
    sim.setEcho(false);
    const auto connection = open();
    EXPECT_TRUE(connection->setBaudRate(57600));
    EXPECT_EQ(sim.baudRate(), 57600);
    EXPECT_EQ(sim.commands(), QList<QByteArray>{""});

    sim.setSilentAtRate(9600);
    EXPECT_FALSE(connection->setBaudRate(9600));
    EXPECT_EQ(connection->errorString(), "No response from controller after setting baud rate");
    EXPECT_EQ(sim.baudRate(), 9600);

    sim.setSilentAtRate(0);
    // An answer that is all echo leaves nothing that ends like a reply.
    sim.setReply("", "\r:");
    EXPECT_FALSE(connection->setBaudRate(19200));
    EXPECT_EQ(connection->errorString(), "Bad response from controller after setting baud rate");

    EXPECT_FALSE(connection->setBaudRate(0));
    EXPECT_EQ(connection->errorString(), "Failed to set baud rate on port");
}

TEST_F(SerialLink, UnknownLineNeitherClosesThePortNorHoldsWrites)
{
    const auto connection = open();
    int disconnected = 0;
    QObject::connect(connection.get(), &Connection::disconnected, [&disconnected] { ++disconnected; });
    serveEvents(1500ms);
    EXPECT_EQ(disconnected, 0);
    // A write held for the line would take its whole timeout: the bound is
    // the point, wide for a busy machine.
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(connection->write("xyz", 20000));
    EXPECT_LT(clock.elapsed(), 10000);
}

TEST_F(SerialLink, LowLineClosesThePortAndTheNextCallProbes)
{
    sim.setEcho(false);
    LineSetByTest connection(nullptr, sim.portName());
    connection.high = true;
    int disconnected = 0;
    QObject::connect(&connection, &Connection::disconnected, [&disconnected] { ++disconnected; });
    serveEvents(1200ms);
    EXPECT_EQ(disconnected, 0);

    connection.high = false;
    ASSERT_TRUE(waitForEvents([&] { return disconnected == 1; }, 2500ms));
    EXPECT_TRUE(sim.commands().isEmpty());

    // The line is up again; the port is reopened and probed, and the
    // controller does not answer the probe.
    connection.high = true;
    sim.setSilent("");
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(connection.isConnected());
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_EQ(sim.commands(), QList<QByteArray>{""});
    // The port stayed open: no second probe.
    EXPECT_TRUE(connection.isConnected());
    EXPECT_EQ(sim.commands(), QList<QByteArray>{""});
}

TEST_F(SerialLink, SuccessfulProbeWatchesTheLineAgain)
{
    sim.setEcho(false);
    LineSetByTest connection(nullptr, sim.portName());
    connection.high = false;
    int disconnected = 0;
    QObject::connect(&connection, &Connection::disconnected, [&disconnected] { ++disconnected; });
    ASSERT_TRUE(waitForEvents([&] { return disconnected == 1; }, 2500ms));

    connection.high = true;
    EXPECT_TRUE(connection.isConnected());
    EXPECT_EQ(sim.commands(), QList<QByteArray>{""});
    connection.high = false;
    EXPECT_TRUE(waitForEvents([&] { return disconnected == 2; }, 2500ms));
}

// The line check reopens a port that was missing and probes it from the
// event loop, between operations. Work handed to the thread meanwhile (the
// next operation) must wait for the probe, not run inside it.
TEST_F(SerialLink, PortThatAppearsIsProbedWithoutLettingOtherWorkIn)
{
    const QByteArray link = QFile::encodeName(sim.portName());
    const QByteArray away = link + ".away";
    ASSERT_EQ(::rename(link.constData(), away.constData()), 0);
    SerialConnection connection(nullptr, sim.portName());
    ASSERT_FALSE(connection.isConnected());
    // The probe's answer takes 2 s, well within the probe's wait: work let
    // in would run at once, and the watcher may notice the probe late on a
    // busy machine without that showing.
    ASSERT_TRUE(connection.setTimeout(10000));
    sim.setEcho(false);
    sim.setReply("", Reply{{":", 2000}});
    ASSERT_EQ(::rename(away.constData(), link.constData()), 0);

    QElapsedTimer clock;
    std::atomic<qint64> probeSeen {-1};
    std::atomic<qint64> workRan {-1};
    QObject context;
    std::thread watcher([&] {
        if (!tazro::test::waitFor([&] { return sim.commands().contains(""); }, 20s))
            return;
        probeSeen = clock.elapsed();
        QMetaObject::invokeMethod(&context, [&] { workRan = clock.elapsed(); }, Qt::QueuedConnection);
    });
    clock.start();
    EXPECT_TRUE(waitForEvents([&] { return workRan >= 0; }, 20000ms));
    watcher.join();
    ASSERT_GE(probeSeen, 0);
    EXPECT_GE(workRan - probeSeen, 1000);
    EXPECT_TRUE(connection.isConnected());
}

TEST_F(SerialLink, LowLineFailsAWriteWithinItsTimeout)
{
    LineSetByTest connection(nullptr, sim.portName());
    connection.high = false;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(connection.write("MG 1\r", 200));
    // The bounds are the point, the upper one wide for a busy machine.
    EXPECT_GE(clock.elapsed(), 200);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(connection.errorString(), "Unknown error");
    serveEvents(200ms);
    EXPECT_TRUE(sim.received().isEmpty());

    // A command that cannot be written drops the link, so nothing of it
    // goes once the line is up again.
    int disconnected = 0;
    QObject::connect(&connection, &Connection::disconnected, [&disconnected] { ++disconnected; });
    EXPECT_TRUE(connection.command("MG 1", "\r", 200).isNull());
    EXPECT_EQ(connection.errorString(), "Failed to write!");
    EXPECT_EQ(disconnected, 1);
    connection.high = true;
    serveEvents(1500ms);
    EXPECT_FALSE(sim.received().contains("MG 1"));
}

TEST_F(SerialLink, DestructionClosesThePortAndSaysSoTwice)
{
    auto connection = open();
    int disconnected = 0;
    QObject::connect(connection.get(), &Connection::disconnected, [&disconnected] { ++disconnected; });
    connection.reset();
    EXPECT_EQ(disconnected, 2);
}

} // namespace
