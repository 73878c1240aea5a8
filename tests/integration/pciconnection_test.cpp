// The PCI transport and its driver thread against a simulated card.
#include "eventwait.h"
#include "pciconnection.h"
#include "pcicardsim.h"
#include "qtprinters.h"
#include "threads.h"
#include "waitfor.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <unistd.h>

namespace {

using namespace tazro::test;
using namespace std::chrono_literals;

// What a connection emitted, in order, and whether any of it came on a
// thread other than the connection's.
struct Events {
    QStringList list;
    bool offThread = false;

    void watch(Connection *connection)
    {
        const auto note = [this, connection](const QString &event) {
            if (QThread::currentThread() != connection->thread())
                offThread = true;
            list << event;
        };
        QObject::connect(connection, &Connection::messageReceived, connection,
                         [note](QByteArray bytes) { note("message:" + QString::fromLatin1(bytes)); });
        QObject::connect(connection, &Connection::interruptReceived, connection,
                         [note](uint8_t status) { note("interrupt:" + QString::number(status)); });
        QObject::connect(connection, &Connection::dataRecordReceived, connection,
                         [note](QByteArray bytes) { note("record:" + QString::fromLatin1(bytes.toHex())); });
        QObject::connect(connection, &Connection::progress, connection, [note](size_t current, size_t max) {
            note(QStringLiteral("progress:%1/%2").arg(current).arg(max));
        });
    }
};

class PciLink : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(directory.isValid());
        ASSERT_TRUE(card.start());
    }

    std::unique_ptr<PciConnection> open(const QString &name = QStringLiteral("QUARNPCI1"))
    {
        auto connection = std::make_unique<PciConnection>(nullptr, name);
        events.watch(connection.get());
        return connection;
    }

    // Sends a status no case uses and runs the connection's thread until it
    // has come through: everything the card reported before has been
    // handled by then.
    void settle()
    {
        card.sendStatus(0xF1);
        ASSERT_TRUE(waitForEvents([this] { return events.list.contains("interrupt:241"); }));
        events.list.removeAll("interrupt:241");
    }

    int driverThreads() const { return threadsNamed(::getpid(), "pcidriver"); }

    PciDeviceDirectory directory;
    PciCardSim card{directory.path(), 1};
    Events events;
};

struct DispatchCase {
    const char *label;
    std::function<void(PciCardSim &)> report;
    QStringList events;
    // Reads of the byte stream the driver's thread makes for it.
    int reads;
    // What waits in the reply afterwards.
    QByteArray reply;
};

void PrintTo(const DispatchCase &c, std::ostream *os)
{
    *os << c.label;
}

class PciStatusDispatch : public PciLink, public testing::WithParamInterface<DispatchCase>
{
};

TEST_P(PciStatusDispatch, EachStatusIsHandledOnceAndEmittedOnTheConnectionsThread)
{
    const DispatchCase &c = GetParam();
    const auto connection = open();
    ASSERT_TRUE(connection->isConnected());
    ASSERT_TRUE(waitFor([this] { return card.waiting(PciCardSim::ReadInterrupt) == 1; }));
    card.clearLog();

    c.report(card);
    settle();

    EXPECT_EQ(events.list, c.events);
    EXPECT_FALSE(events.offThread);
    EXPECT_EQ(card.answered(PciCardSim::Read), c.reads);
    EXPECT_EQ(connection->read(0), c.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, PciStatusDispatch,
    testing::Values(
        DispatchCase{"MessageInterrupt",
                     [](PciCardSim &card) { card.sendOutput(PciCardSim::message("Hi") + "12"); },
                     {"message:Hi"}, 1, "12"},
        DispatchCase{"DataRecordInterrupt",
                     [](PciCardSim &card) { card.sendRecord(PciCardSim::dataRecord(8, 'r')); },
                     {"record:" + QString::fromLatin1(PciCardSim::dataRecord(8, 'r').toHex())}, 0, ""},
        DispatchCase{"ControllerInterrupt", [](PciCardSim &card) { card.sendStatus(0xF0); }, {"interrupt:240"}, 0,
                     ""},
        DispatchCase{"ReadInterrupt", [](PciCardSim &card) { card.sendStatus(0xBA); }, {}, 0, ""},
        DispatchCase{"NoStatus", [](PciCardSim &card) { card.sendStatus(0); }, {}, 0, ""}),
    [](const testing::TestParamInfo<DispatchCase> &info) { return std::string(info.param.label); });

TEST_F(PciLink, OpensAndInitialisesTheController)
{
    const auto connection = open();
    EXPECT_EQ(connection->type(), Connection::Pci);
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(connection->errorString(), "Unknown error");
    EXPECT_EQ(card.commands(), (QList<QByteArray>{"", "CW,,1", "DU1"}));
    EXPECT_TRUE(waitFor([this] { return driverThreads() == 1; }));
}

TEST_F(PciLink, TheListingHoldsTheDevicesPresentInDigitOrder)
{
    PciCardSim third(directory.path(), 3);
    ASSERT_TRUE(third.start());
    const QList<AddressInfo> entries = PciConnection::addresses();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].address, "QUARNPCI1");
    EXPECT_EQ(entries[1].address, "QUARNPCI3");
    for (const AddressInfo &entry : entries) {
        EXPECT_TRUE(entry.reachable);
        EXPECT_TRUE(entry.model.isNull());
        EXPECT_EQ(entry.serial, 0u);
        EXPECT_TRUE(entry.adapterName.isNull());
        EXPECT_TRUE(entry.adapterAddress.isNull());
    }
    // Listing a device opens nothing on it.
    EXPECT_EQ(card.answered(PciCardSim::Read) + card.answered(PciCardSim::Write), 0);

    third.stop();
    EXPECT_EQ(PciConnection::addresses().size(), 1);
}

TEST_F(PciLink, TheFactoryMakesAPciConnectionForADeviceNameInAnyCase)
{
    std::unique_ptr<Connection> connection(Connection::fromAddress(nullptr, QStringLiteral("quarnpci1")));
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->type(), Connection::Pci);
    EXPECT_TRUE(connection->isConnected());
}

TEST_F(PciLink, StartDropsWhatTheCardHeldBefore)
{
    card.sendOutput(PciCardSim::message("old") + "stale:");
    card.sendStatus(0xF0);
    card.sendRecord(PciCardSim::dataRecord(16));
    const auto connection = open();
    settle();
    EXPECT_TRUE(events.list.isEmpty()) << events.list.join(',').toStdString();
    EXPECT_EQ(card.pendingOutput(), 0);
    EXPECT_EQ(connection->command("TP", "\r", 1000), ":");
}

TEST_F(PciLink, AMissingDeviceIsNotConnectedAndSaysWhy)
{
    const auto connection = open(QStringLiteral("QUARNPCI2"));
    EXPECT_FALSE(connection->isConnected());
    EXPECT_TRUE(connection->errorString().startsWith("Couldn't open pci card: "));
    EXPECT_EQ(connection->errorString(), QStringLiteral("Couldn't open pci card: %1").arg(ENOENT));
    // The system thread may take a moment longer than the thread object.
    EXPECT_TRUE(waitFor([this] { return driverThreads() == 0; }, 5s));
    // Fails at once instead of waiting out its timeout: the bound is the
    // point, with room for a busy machine.
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(connection->command("TP", "\r", 20000).isNull());
    EXPECT_LT(clock.elapsed(), 10000);
}

TEST_F(PciLink, AnUnansweredInitLeavesItsTextAndTheThreadRunning)
{
    card.setSilent(true);
    QElapsedTimer clock;
    clock.start();
    const auto connection = open();
    // The first command's 51 reads go unanswered; the others are not sent.
    EXPECT_EQ(card.commands(), QList<QByteArray>{""});
    // The reads take about half a second; the bound is the point, ten
    // times that for a busy machine.
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(connection->errorString(), "Failed to initialize controller!");
    EXPECT_TRUE(waitFor([this] { return driverThreads() == 1; }));
    card.sendStatus(0xF0);
    EXPECT_TRUE(waitForEvents([this] { return events.list.contains("interrupt:240"); }));
}

TEST_F(PciLink, CommandsGetTheirRepliesWhicheverThreadReadsThem)
{
    const auto connection = open();
    for (int i = 0; i < 40; ++i)
        card.setReply("Q" + QByteArray::number(i), " " + QByteArray::number(i) + "\r\n:");
    // The driver's thread takes some replies off the card after their
    // status and queues them; the connection reads others itself.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(connection->command("Q" + QByteArray::number(i), "\r", 2000),
                  " " + QByteArray::number(i) + "\r\n:");
}

TEST_F(PciLink, ALateReplyIsNotTakenForTheNextCommand)
{
    const auto connection = open();
    card.setSilent(true);
    EXPECT_TRUE(connection->command("MG 6", "\r", 200).isNull());
    // The answer comes after the command gave up; the driver's thread reads
    // it and queues it, with a message among it.
    card.sendOutput("six" + PciCardSim::message("m") + ":");
    // Back at its status wait, the driver's thread has queued what it read.
    ASSERT_TRUE(waitFor([this] {
        return card.pendingOutput() == 0 && card.waiting(PciCardSim::ReadInterrupt) == 1;
    }));
    card.setSilent(false);
    card.setReply("MG 7", "seven:");
    EXPECT_EQ(connection->command("MG 7", "\r", 1000), "seven:");
    // Messages are never dropped with the stale bytes.
    EXPECT_EQ(events.list, QStringList{"message:m"});
}

TEST_F(PciLink, AnOverlongReplyFailsAndTheNextCommandGetsItsOwn)
{
    const auto connection = open();
    card.setReply("FLOOD", QByteArray(Connection::maxReplySize + 20000, 'x') + PciCardSim::message("m"));
    EXPECT_TRUE(connection->command("FLOOD", "\r", 2000).isNull());
    EXPECT_EQ(connection->errorString(), QStringLiteral("Response longer than %1 bytes").arg(Connection::maxReplySize));
    card.setReply("TP", " 5\r\n:");
    EXPECT_EQ(connection->command("TP", "\r", 2000), " 5\r\n:");
    // What came after the bound was read off, message included.
    EXPECT_TRUE(waitForEvents([this] { return events.list.contains("message:m"); }));
}

TEST_F(PciLink, MessagesInsideAReplyAreEmittedAtOnce)
{
    const auto connection = open();
    card.setReply("XQ", PciCardSim::message("note") + "7:");
    EXPECT_EQ(connection->command("XQ", "\r", 2000), "7:");
    EXPECT_EQ(events.list, QStringList{"message:note"});
    EXPECT_FALSE(events.offThread);
}

TEST_F(PciLink, AThousandByteWriteGoesInTwoRequestsWithOneProgressValue)
{
    const auto connection = open();
    card.clearLog();
    const QByteArray data(1000, 'd');
    EXPECT_TRUE(connection->write(data, 1000));
    EXPECT_EQ(card.writesTaken(), (QList<int>{512, 488}));
    EXPECT_EQ(card.received(), data);
    EXPECT_EQ(events.list, QStringList{"progress:512/1000"});
}

TEST_F(PciLink, AWriteToACardThatTakesSomeBytesAtATimeGoesOn)
{
    const auto connection = open();
    card.clearLog();
    card.setWriteLimit(100);
    const QByteArray data(300, 'd');
    EXPECT_TRUE(connection->write(data, 1000));
    EXPECT_EQ(card.writesTaken(), (QList<int>{100, 100, 100}));
    // Short writes report no progress.
    EXPECT_TRUE(connection->write(QByteArray(450, 's'), 1000));
    EXPECT_TRUE(events.list.isEmpty());
}

TEST_F(PciLink, AWriteToACardThatTakesNothingFailsAfterTheTimeout)
{
    const auto connection = open();
    card.setWriteLimit(0);
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(connection->write("TP\r", 300));
    // It waits its timeout, and not much longer: the bounds are the point,
    // the upper one far below any other wait and wide for a busy machine.
    EXPECT_GE(clock.elapsed(), 300);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_TRUE(connection->write(QByteArray(), 300));
}

TEST_F(PciLink, AReadOfASilentCardEndsAfterItsTimeout)
{
    const auto connection = open();
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(connection->read(200).isNull());
    // The bounds are the point; the upper one is wide for a busy machine.
    EXPECT_GE(clock.elapsed(), 200);
    EXPECT_LT(clock.elapsed(), 5000);
}

struct SubscribeCase {
    const char *label;
    UnsolicitedType mask;
    bool result;
    QList<QByteArray> commands;
    QString error;
};

void PrintTo(const SubscribeCase &c, std::ostream *os)
{
    *os << c.label;
}

class PciSubscribe : public PciLink, public testing::WithParamInterface<SubscribeCase>
{
};

TEST_P(PciSubscribe, AnyKindIsAlwaysOnAndNoneCannotBeHad)
{
    const SubscribeCase &c = GetParam();
    const auto connection = open();
    card.clearLog();
    EXPECT_EQ(connection->subscribe(c.mask), c.result);
    EXPECT_EQ(card.commands(), c.commands);
    EXPECT_EQ(connection->errorString(), c.error);
    EXPECT_TRUE(connection->isSubscribed(UnsolicitedDataRecord));
}

INSTANTIATE_TEST_SUITE_P(
    Masks, PciSubscribe,
    testing::Values(SubscribeCase{"DataRecords", UnsolicitedDataRecord, true, {"CW1"}, "Unknown error"},
                    SubscribeCase{"AllKinds", UnsolicitedType(7), true, {"CW1"}, "Unknown error"},
                    SubscribeCase{"None", UnsolicitedType(0), false, {},
                                  "Unsolicited data is always enabled on Pci controllers!"}),
    [](const testing::TestParamInfo<SubscribeCase> &info) { return std::string(info.param.label); });

TEST_F(PciLink, FirmwareGoesThroughTheLoaderWithProgress)
{
    const auto connection = open();
    card.clearLog();
    QByteArray image(1200, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 7);
    card.expectFirmware(image.size());

    EXPECT_TRUE(connection->downloadFirmware(image, false));
    EXPECT_EQ(card.firmware(), image);
    EXPECT_EQ(card.commands(),
              (QList<QByteArray>{"\x0F\x13", "EO0", "QUARNFLASH", "", "CW,,1", "DU1", ""}));
    EXPECT_EQ(events.list, (QStringList{"progress:512/1200", "progress:1024/1200"}));
}

TEST_F(PciLink, DestroyingTheConnectionEndsTheThreadsStatusWait)
{
    // Silent: "CW,,1" raises no status, so only closing the device ends the
    // wait.
    auto connection = open();
    card.setSilent(true);
    ASSERT_TRUE(waitFor([this] { return card.waiting(PciCardSim::ReadInterrupt) == 1; }));
    ASSERT_TRUE(waitFor([this] { return driverThreads() == 1; }));
    card.clearLog();

    QElapsedTimer clock;
    clock.start();
    connection.reset();
    // Ends after the 1 s wait for an answer that never comes: the bound is
    // the point, wide for a busy machine.
    EXPECT_LT(clock.elapsed(), 5000);
    // The system thread may take a moment longer than the thread object.
    EXPECT_TRUE(waitFor([this] { return driverThreads() == 0; }, 5s));
    EXPECT_EQ(card.received(), "CW,,1\r\r");
    EXPECT_TRUE(waitFor([this] { return card.waiting(PciCardSim::ReadInterrupt) == 0; }, 2s));
}

TEST_F(PciLink, DestroyingTheConnectionOfAnAnsweringCardIsQuick)
{
    auto connection = open();
    ASSERT_TRUE(waitFor([this] { return card.waiting(PciCardSim::ReadInterrupt) == 1; }));
    card.clearLog();
    QElapsedTimer clock;
    clock.start();
    connection.reset();
    // The controller's answer to "CW,,1" ends the wait, not the 1 s after
    // which the device is closed under the thread: the bound is the point,
    // and it cannot be wider than that second.
    EXPECT_GE(card.answered(PciCardSim::ReadInterrupt), 1);
    EXPECT_LT(clock.elapsed(), 900);
    // The system thread may take a moment longer than the thread object.
    EXPECT_TRUE(waitFor([this] { return driverThreads() == 0; }, 5s));
}

TEST_F(PciLink, ACardThatGoesAwayStillLetsTheConnectionGo)
{
    auto connection = open();
    ASSERT_TRUE(waitFor([this] { return card.waiting(PciCardSim::ReadInterrupt) == 1; }));
    card.stop();
    // Every status wait now fails at once; the thread pauses between them
    // and still ends within the bound (the point, wide for a busy machine).
    std::this_thread::sleep_for(300ms);
    QElapsedTimer clock;
    clock.start();
    connection.reset();
    EXPECT_LT(clock.elapsed(), 5000);
    // The system thread may take a moment longer than the thread object.
    EXPECT_TRUE(waitFor([this] { return driverThreads() == 0; }, 5s));
}

} // namespace
