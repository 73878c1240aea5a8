// Unsolicited data over an Ethernet controller's UDP handle: opening and
// closing the handle, routing the kinds, and the datagrams that come back,
// against a simulated controller on a second host.
#include "ethernetconnectiontest.h"
#include "eventwait.h"
#include "qtprinters.h"
#include "socketprobe.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace {

using tazro::test::EthernetControllerSim;
using tazro::test::serveEvents;
using tazro::test::waitForEvents;
using Kind = EthernetControllerSim::Kind;

const auto everything = UnsolicitedType(UnsolicitedMessage | UnsolicitedInterrupt | UnsolicitedDataRecord);

// Runs the event loop for a while, to see that nothing more comes.
void settle(int milliseconds = 200)
{
    serveEvents(std::chrono::milliseconds(milliseconds));
}

// Everything a connection hands on, in order of arrival.
struct Received {
    QList<QByteArray> messages;
    QList<int> interrupts;
    QList<QByteArray> records;
};

class EthernetUnsolicited : public tazro::test::EthernetConnectionTest
{
protected:
    void SetUp() override
    {
        EthernetConnectionTest::SetUp();
        if (HasFatalFailure())
            return;
        // The command link holds handle A; B is another client's, so the
        // first free handle is C.
        ASSERT_TRUE(sim.waitForLinks(1, 2000));
        sim.setHandle('B', "TCP PORT 23 TO IP ADDRESS 10,200,1,9 PORT 4000");
        QObject::connect(connection.get(), &Connection::messageReceived,
                         [this](QByteArray bytes) { received.messages.append(bytes); });
        QObject::connect(connection.get(), &Connection::interruptReceived,
                         [this](uint8_t status) { received.interrupts.append(status); });
        QObject::connect(connection.get(), &Connection::dataRecordReceived,
                         [this](QByteArray bytes) { received.records.append(bytes); });
    }

    // Our UDP port as the controller lists it for an open handle: the last
    // word of its line.
    QByteArray listedPort(char letter) const
    {
        const auto text = sim.handle(letter);
        return text ? text->split(' ').last() : QByteArray();
    }

    Received received;
};

TEST_F(EthernetUnsolicited, FirstSubscriptionOpensTheHandleAndRoutesEveryKind)
{
    sim.clearReceived();
    ASSERT_TRUE(connection->subscribe(everything)) << connection->errorString().toStdString();

    const QByteArray port = listedPort('C');
    ASSERT_FALSE(port.isEmpty());
    EXPECT_EQ(sim.received(), "TH\rIHC=10,200,1,1<" + port + ">1\rTH\rCFC\rEI,,2\rDR,2\r");
    EXPECT_EQ(sim.route(Kind::Message), 'C');
    EXPECT_EQ(sim.route(Kind::Interrupt), 'C');
    EXPECT_EQ(sim.route(Kind::DataRecord), 'C');
    // The socket is connected to the handle's port: the opening datagram
    // reached it.
    ASSERT_TRUE(waitForEvents([&] { return !sim.handleDatagrams('C').isEmpty(); }));
    EXPECT_EQ(sim.handleDatagrams('C'), QList<QByteArray>{"\n"});
    EXPECT_TRUE(connection->isConnected());
}

TEST_F(EthernetUnsolicited, KindsNotAskedForAreRoutedOff)
{
    ASSERT_TRUE(connection->subscribe(everything));
    sim.clearReceived();
    // The interrupt check never confirms, so the handle is looked up again;
    // it is still listed with our port and is not opened again.
    ASSERT_TRUE(connection->subscribe(UnsolicitedType(UnsolicitedMessage | UnsolicitedInterrupt)));
    EXPECT_EQ(sim.commands(),
              (QList<QByteArray>{"MG_IHC 0;MG_IHC 1; MG_IHC 2", "CF?", "TH", "CFC", "EI,,2", "DR0"}));
    EXPECT_EQ(sim.route(Kind::DataRecord), 0);

    sim.clearReceived();
    ASSERT_TRUE(connection->subscribe(UnsolicitedDataRecord));
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"MG_IHC 0;MG_IHC 1; MG_IHC 2", "MG_DR1", "TH", "CFS",
                                                 "EI,,-1", "DR,2"}));
    EXPECT_EQ(sim.route(Kind::Message), 0);
    EXPECT_EQ(sim.route(Kind::Interrupt), 0);
    EXPECT_EQ(sim.route(Kind::DataRecord), 'C');
}

TEST_F(EthernetUnsolicited, ConfirmedSubscriptionSendsOnlyTheChecks)
{
    const auto types = UnsolicitedType(UnsolicitedMessage | UnsolicitedDataRecord);
    ASSERT_TRUE(connection->subscribe(types));
    sim.clearReceived();
    EXPECT_TRUE(connection->isSubscribed(types));
    EXPECT_TRUE(connection->subscribe(types));
    const QList<QByteArray> checks{"MG_IHC 0;MG_IHC 1; MG_IHC 2", "CF?", "MG_DR1"};
    EXPECT_EQ(sim.commands(), checks + checks);
}

TEST_F(EthernetUnsolicited, CheckFailsWhenTheControllerPointsElsewhere)
{
    ASSERT_TRUE(connection->subscribe(UnsolicitedMessage));
    // Messages routed to another handle, and a handle that names another
    // port or is closed.
    sim.setReply("CF?", "B\r\n:");
    EXPECT_FALSE(connection->isSubscribed(UnsolicitedMessage));
    sim.clearReply("CF?");
    EXPECT_TRUE(connection->isSubscribed(UnsolicitedMessage));
    sim.setReply("MG_IHC 0;MG_IHC 1; MG_IHC 2", "-1062731766.0000\r\n: 1.0000\r\n: 1.0000\r\n:");
    EXPECT_FALSE(connection->isSubscribed(UnsolicitedMessage));
    sim.setReply("MG_IHC 0;MG_IHC 1; MG_IHC 2", " 1.0000\r\n:");
    EXPECT_FALSE(connection->isSubscribed(UnsolicitedMessage));
    EXPECT_FALSE(connection->isSubscribed(UnsolicitedType(0)));
}

TEST_F(EthernetUnsolicited, UnsubscribingClosesTheHandleOnly)
{
    ASSERT_TRUE(connection->subscribe(everything));
    sim.clearReceived();
    EXPECT_TRUE(connection->subscribe(UnsolicitedType(0)));
    EXPECT_EQ(sim.received(), "IHC=>-1\r");
    EXPECT_FALSE(sim.handle('C'));
    EXPECT_EQ(sim.route(Kind::Message), 0);
    EXPECT_TRUE(connection->isSubscribed(UnsolicitedType(0)));
    EXPECT_FALSE(connection->isSubscribed(UnsolicitedMessage));
    EXPECT_TRUE(connection->isConnected());

    // With nothing open there is nothing to say.
    sim.clearReceived();
    EXPECT_TRUE(connection->subscribe(UnsolicitedType(0)));
    EXPECT_TRUE(sim.received().isEmpty());
}

TEST_F(EthernetUnsolicited, DestructionClosesTheHandle)
{
    ASSERT_TRUE(connection->subscribe(UnsolicitedMessage));
    connection.reset();
    EXPECT_EQ(sim.commands().last(), "IHC=>-1");
    EXPECT_FALSE(sim.handle('C'));
}

TEST_F(EthernetUnsolicited, DatagramsBecomeSignals)
{
    ASSERT_TRUE(connection->subscribe(everything));
    ASSERT_TRUE(sim.sendMessage("Hello\r\n"));
    ASSERT_TRUE(waitForEvents([&] { return received.messages.size() == 1; }));
    ASSERT_TRUE(sim.sendInterrupts("\x85\x91"));
    ASSERT_TRUE(waitForEvents([&] { return received.interrupts.size() == 2; }));
    const QByteArray record = EthernetControllerSim::dataRecord(200, 'r');
    ASSERT_TRUE(sim.sendDataRecord(record));
    ASSERT_TRUE(waitForEvents([&] { return received.records.size() == 1; }));
    ASSERT_TRUE(sim.sendMessage(""));
    ASSERT_TRUE(waitForEvents([&] { return received.messages.size() == 2; }));

    EXPECT_EQ(received.messages, (QList<QByteArray>{"Hello\r\n", ""}));
    EXPECT_EQ(received.interrupts, (QList<int>{0x85, 0x91}));
    EXPECT_EQ(received.records, QList<QByteArray>{record});
}

// While the thread is busy the datagrams wait; one pass then hands on every
// message and only the newest record.
TEST_F(EthernetUnsolicited, OnePassKeepsOnlyTheNewestRecord)
{
    ASSERT_TRUE(connection->subscribe(everything));
    ASSERT_TRUE(sim.sendDataRecord(EthernetControllerSim::dataRecord(40, 'a')));
    ASSERT_TRUE(sim.sendMessage("one"));
    ASSERT_TRUE(sim.sendDataRecord(EthernetControllerSim::dataRecord(40, 'b')));
    ASSERT_TRUE(sim.sendMessage("two"));
    ASSERT_TRUE(sim.sendDataRecord(EthernetControllerSim::dataRecord(40, 'c')));
    // Other work keeps the thread from its event loop until all five wait.
    const int fd = tazro::test::udpDescriptor(quint16(listedPort('C').toUInt()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(tazro::test::waitFor([&] { return tazro::test::queuedDatagrams(fd) >= 5; }));
    ASSERT_TRUE(waitForEvents([&] { return received.records.size() == 1; }));
    settle();
    EXPECT_EQ(received.messages, (QList<QByteArray>{"one", "two"}));
    EXPECT_EQ(received.records, QList<QByteArray>{EthernetControllerSim::dataRecord(40, 'c')});
}

// The controller kept the handles of the dropped link: only the old link's
// handle is closed, first, and the checks confirm the subscription.
TEST_F(EthernetUnsolicited, ReconnectionKeepsAConfirmedSubscription)
{
    const auto types = UnsolicitedType(UnsolicitedMessage | UnsolicitedDataRecord);
    ASSERT_TRUE(connection->subscribe(types));
    sim.dropLinks(true);
    ASSERT_TRUE(waitForEvents([&] { return !connection->isConnected(); }));
    sim.clearReceived();

    EXPECT_EQ(connection->command("MG 2", "\r", 1000), ":");
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"TH", "IHA=>-2", "MG_IHC 0;MG_IHC 1; MG_IHC 2", "CF?",
                                                 "MG_DR1", "MG 2"}));
    ASSERT_TRUE(sim.sendMessage("after"));
    ASSERT_TRUE(waitForEvents([&] { return received.messages == QList<QByteArray>{"after"}; }));
    EXPECT_TRUE(connection->isConnected());
}

// The controller forgot everything of the old link, its UDP handle too: the
// handle is opened again on the same port and every kind routed again.
TEST_F(EthernetUnsolicited, ReconnectionRestoresALostSubscription)
{
    ASSERT_TRUE(connection->subscribe(everything));
    const QByteArray port = listedPort('C');
    sim.dropLinks(false);
    sim.freeHandle('C');
    ASSERT_TRUE(waitForEvents([&] { return !connection->isConnected(); }));
    sim.clearReceived();

    EXPECT_EQ(connection->command("MG 2", "\r", 1000), ":");
    ASSERT_TRUE(sim.waitForLinks(2, 2000));
    const QList<QByteArray> commands = sim.commands();
    // The new link holds A again, so C is the first free handle once more.
    EXPECT_EQ(commands, (QList<QByteArray>{"TH", "MG_IHC 0;MG_IHC 1; MG_IHC 2", "MG_IHC 0;MG_IHC 1; MG_IHC 2",
                                           "TH", "IHC=10,200,1,1<" + port + ">1", "TH", "CFC", "EI,,2", "DR,2",
                                           "MG 2"}));
    EXPECT_EQ(listedPort('C'), port);
    ASSERT_TRUE(sim.sendInterrupts("\x83"));
    ASSERT_TRUE(waitForEvents([&] { return received.interrupts == QList<int>{0x83}; }));
    EXPECT_TRUE(connection->isConnected());
}

enum class PartWay {
    // The controller opens the handle but answers late.
    OpeningAnsweredLate,
    // The handle opens, and the listing that gives its port comes late.
    ListingAfterItLate,
};

void PrintTo(PartWay way, std::ostream *os)
{
    *os << (way == PartWay::OpeningAnsweredLate ? "opening answered late" : "listing after it late");
}

class EthernetReopening : public EthernetUnsolicited, public testing::WithParamInterface<PartWay>
{
};

// The controller dropped our handle, and opening it again fails part-way:
// the controller holds a handle towards our port that the socket does not
// take from. The subscription says so, and the next one opens the handle
// afresh, so that its messages arrive and no handle of ours is left over.
TEST_P(EthernetReopening, ThatFailsPartWayIsDoneAfreshNextTime)
{
    ASSERT_TRUE(connection->subscribe(UnsolicitedMessage));
    const QByteArray port = listedPort('C');
    sim.freeHandle('C');
    connection->setTimeout(300);
    if (GetParam() == PartWay::OpeningAnsweredLate)
        sim.delayAnswer("IH", 600);
    else
        sim.delayAnswer("TH", 600, "IH");
    EXPECT_FALSE(connection->subscribe(UnsolicitedMessage));
    EXPECT_EQ(connection->errorString(), "Unable to open UDP handle on the controller");
    EXPECT_FALSE(connection->isSubscribed(UnsolicitedMessage));

    ASSERT_TRUE(connection->subscribe(UnsolicitedMessage)) << connection->errorString().toStdString();
    EXPECT_TRUE(connection->isSubscribed(UnsolicitedMessage));
    ASSERT_TRUE(sim.sendMessage("afresh"));
    EXPECT_TRUE(waitForEvents([&] { return received.messages == QList<QByteArray>{"afresh"}; }));
    int towardsUs = 0;
    for (char letter = 'A'; letter < 'A' + EthernetControllerSim::handleCount; ++letter)
        towardsUs += sim.handle(letter).value_or(QByteArray()).endsWith("PORT " + port) ? 1 : 0;
    EXPECT_EQ(towardsUs, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, EthernetReopening,
                         testing::Values(PartWay::OpeningAnsweredLate, PartWay::ListingAfterItLate),
                         [](const testing::TestParamInfo<PartWay> &info) {
                             return std::string(info.param == PartWay::OpeningAnsweredLate
                                                    ? "OpeningAnsweredLate"
                                                    : "ListingAfterItLate");
                         });

// A handle the controller dropped on its own is opened again, and the
// socket keeps the port it told the controller.
TEST_F(EthernetUnsolicited, StaleHandleIsOpenedAgainOnTheSamePort)
{
    ASSERT_TRUE(connection->subscribe(UnsolicitedMessage));
    const QByteArray port = listedPort('C');
    sim.freeHandle('C');
    EXPECT_FALSE(connection->isSubscribed(UnsolicitedMessage));

    ASSERT_TRUE(connection->subscribe(UnsolicitedMessage)) << connection->errorString().toStdString();
    EXPECT_EQ(listedPort('C'), port);
    EXPECT_TRUE(connection->isSubscribed(UnsolicitedMessage));
    ASSERT_TRUE(sim.sendMessage("again"));
    ASSERT_TRUE(waitForEvents([&] { return received.messages == QList<QByteArray>{"again"}; }));
}

// A controller that gives no number for the data-record handle has not
// confirmed handle A, whose number is 0.
TEST_F(EthernetUnsolicited, UnreadableRecordHandleIsNotHandleA)
{
    sim.freeHandle('A');
    ASSERT_TRUE(connection->subscribe(UnsolicitedDataRecord));
    ASSERT_EQ(sim.route(Kind::DataRecord), 'A');
    EXPECT_TRUE(connection->isSubscribed(UnsolicitedDataRecord));
    sim.setReply("MG_DR1", "?");
    EXPECT_FALSE(connection->isSubscribed(UnsolicitedDataRecord));
    sim.setReply("MG_DR1", ":");
    EXPECT_FALSE(connection->isSubscribed(UnsolicitedDataRecord));
}

// A listing that does not show the opened handle's port leaves nothing to
// connect to: that is a failure, and the socket it bound serves the next try.
TEST_F(EthernetUnsolicited, OpeningThatShowsNoPortFailsAndCanBeRetried)
{
    sim.setReply("TH", "IP ADDRESS 10,200,1,2\r\nIHA TCP\r\nIHB TCP\r\nIHC AVAILABLE\r\n:");
    EXPECT_FALSE(connection->subscribe(UnsolicitedMessage));
    EXPECT_EQ(connection->errorString(), "Unable to open UDP handle on the controller");
    EXPECT_FALSE(connection->isConnected());
    const QByteArray port = listedPort('C');
    ASSERT_FALSE(port.isEmpty());

    sim.clearReply("TH");
    sim.freeHandle('C');
    ASSERT_TRUE(connection->subscribe(UnsolicitedMessage)) << connection->errorString().toStdString();
    EXPECT_EQ(listedPort('C'), port);
    ASSERT_TRUE(sim.sendMessage("through"));
    ASSERT_TRUE(waitForEvents([&] { return received.messages == QList<QByteArray>{"through"}; }));
}

struct ListingCase {
    std::string name;
    QByteArray listing;
};

void PrintTo(const ListingCase &listing, std::ostream *os)
{
    *os << listing.name;
}

class EthernetHandleListing : public EthernetUnsolicited, public testing::WithParamInterface<ListingCase>
{
};

// Nothing is opened from a listing that offers no letter for a free handle.
TEST_P(EthernetHandleListing, OffersNoHandle)
{
    sim.setReply("TH", GetParam().listing);
    sim.clearReceived();
    EXPECT_FALSE(connection->subscribe(UnsolicitedMessage));
    EXPECT_EQ(connection->errorString(), "No handles available on controller!");
    EXPECT_EQ(sim.commands(), QList<QByteArray>{"TH"});
}

INSTANTIATE_TEST_SUITE_P(Listings, EthernetHandleListing,
                         testing::Values(ListingCase{"AllTaken", "IHA TCP\r\nIHB TCP\r\n:"},
                                         ListingCase{"WordAtTheStart", "AVAILABLE\r\n:"},
                                         ListingCase{"WordAfterOneCharacter", "xAVAILABLE\r\n:"},
                                         ListingCase{"Empty", ":"},
                                         // Taken as a letter, a line end would split
                                         // the opening command in two.
                                         ListingCase{"LineEndAsLetter", "IHA TCP\r\nIH\r AVAILABLE\r\n:"},
                                         ListingCase{"LowerCaseLetter", "IHA TCP\r\nIHc AVAILABLE\r\n:"}),
                         [](const testing::TestParamInfo<ListingCase> &info) { return info.param.name; });

// No listing offers no handle: the same reason as a full one, and nothing
// more is sent.
TEST_F(EthernetUnsolicited, ListingThatNeverComesOffersNoHandle)
{
    sim.setSilent("TH");
    connection->setTimeout(200);
    sim.clearReceived();
    EXPECT_FALSE(connection->subscribe(UnsolicitedMessage));
    EXPECT_EQ(connection->errorString(), "No handles available on controller!");
    EXPECT_EQ(sim.commands(), QList<QByteArray>{"TH"});
    EXPECT_FALSE(connection->isSubscribed(UnsolicitedMessage));
}

struct RecordRouteCase {
    std::string name;
    QByteArray reply;
    bool subscribed;
};

void PrintTo(const RecordRouteCase &c, std::ostream *os)
{
    *os << c.name;
}

class EthernetRecordRoute : public EthernetUnsolicited, public testing::WithParamInterface<RecordRouteCase>
{
};

// The data-record handle is the number the controller prints, rounded to
// the nearest integer; a number that is no integer we can hold is none.
TEST_P(EthernetRecordRoute, IsReadAsTheNearestInteger)
{
    ASSERT_TRUE(connection->subscribe(UnsolicitedDataRecord));
    ASSERT_EQ(sim.route(Kind::DataRecord), 'C');
    sim.setReply("MG_DR1", GetParam().reply);
    EXPECT_EQ(connection->isSubscribed(UnsolicitedDataRecord), GetParam().subscribed);
}

INSTANTIATE_TEST_SUITE_P(Replies, EthernetRecordRoute,
                         testing::Values(RecordRouteCase{"Exact", " 2.0000\r\n:", true},
                                         RecordRouteCase{"RoundsUp", " 1.6000\r\n:", true},
                                         RecordRouteCase{"RoundsDown", " 2.4000\r\n:", true},
                                         RecordRouteCase{"AnotherHandle", " 3.0000\r\n:", false},
                                         RecordRouteCase{"Huge", "1e20\r\n:", false},
                                         RecordRouteCase{"HugeNegative", "-1e20\r\n:", false},
                                         RecordRouteCase{"PastInt32", "4294967298\r\n:", false},
                                         RecordRouteCase{"NotANumber", "nan\r\n:", false}),
                         [](const testing::TestParamInfo<RecordRouteCase> &info) { return info.param.name; });

// A controller that accepts every link and drops it at once: restoring the
// subscription on the new link fails once, instead of reconnecting again
// from inside the reconnection, link after link, until the stack is gone.
TEST_F(EthernetUnsolicited, LinkThatDropsWhileBeingRestoredFailsTheCommand)
{
    ASSERT_TRUE(connection->subscribe(UnsolicitedMessage));
    sim.setDroppingLinks(true);
    sim.dropLinks(true);
    ASSERT_TRUE(waitForEvents([&] { return !connection->isConnected(); }));
    const qsizetype links = sim.linkPorts().size();

    EXPECT_TRUE(connection->command("MG 1", "\r", 1000).isNull());
    EXPECT_LE(sim.linkPorts().size() - links, 2);

    // The controller behaves again: the next command restores everything.
    sim.setDroppingLinks(false);
    EXPECT_EQ(connection->command("MG 2", "\r", 1000), ":");
    EXPECT_TRUE(connection->isSubscribed(UnsolicitedMessage));
    ASSERT_TRUE(sim.sendMessage("back"));
    ASSERT_TRUE(waitForEvents([&] { return received.messages == QList<QByteArray>{"back"}; }));
}

// The handles the controller holds for this host: the lines that name our
// address. Handle B is another host's.
int handlesOfOurs(const EthernetControllerSim &sim)
{
    int count = 0;
    for (char letter = 'A'; letter < 'A' + EthernetControllerSim::handleCount; ++letter)
        count += sim.handle(letter).value_or(QByteArray()).contains("10,200,1,1 PORT ") ? 1 : 0;
    return count;
}

class EthernetLostLinks : public EthernetUnsolicited, public testing::WithParamInterface<int>
{
};

// The controller never notices that a link is gone, and the restores that
// follow lose their own links while they wait for a slow listing, several
// in a row. The restore that gets through closes the handles of every one
// of those links, not only the first.
TEST_P(EthernetLostLinks, AllHaveTheirHandlesClosedByTheRestoreThatGetsThrough)
{
    ASSERT_TRUE(connection->subscribe(UnsolicitedMessage));
    ASSERT_EQ(handlesOfOurs(sim), 2);
    sim.dropLinks(true);
    ASSERT_TRUE(waitForEvents([&] { return !connection->isConnected(); }));

    sim.setSilent("TH");
    for (int i = 0; i < GetParam(); ++i) {
        const qsizetype listings = sim.commands().count("TH");
        // The link dies while its restore waits for the listing.
        std::thread dropper([&] {
            if (tazro::test::waitFor([&] { return sim.commands().count("TH") > listings; }))
                sim.dropLinks(true);
        });
        EXPECT_TRUE(connection->command("MG 1", "\r", 10000).isNull());
        dropper.join();
    }
    EXPECT_EQ(handlesOfOurs(sim), 2 + GetParam());

    sim.clearReply("TH");
    EXPECT_EQ(connection->command("MG 2", "\r", 10000), ":");
    EXPECT_EQ(handlesOfOurs(sim), 2);
    ASSERT_TRUE(sim.sendMessage("through"));
    EXPECT_TRUE(waitForEvents([&] { return received.messages == QList<QByteArray>{"through"}; }));
}

INSTANTIATE_TEST_SUITE_P(InARow, EthernetLostLinks, testing::Values(1, 3, 4),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::to_string(info.param) + "Lost";
                         });

// Lost links hold every handle the controller has left, and the controller
// dropped our UDP handle: the restore closes the lost links' handles before
// it opens the UDP handle again, which then finds one free.
TEST_F(EthernetUnsolicited, RestoreFreesTheLostLinksHandlesBeforeItNeedsOne)
{
    ASSERT_TRUE(connection->subscribe(UnsolicitedMessage));
    sim.dropLinks(true);
    ASSERT_TRUE(waitForEvents([&] { return !connection->isConnected(); }));
    sim.freeHandle('C');
    // The new link takes C; the rest belong to other hosts.
    for (char letter = 'D'; letter < 'A' + EthernetControllerSim::handleCount; ++letter)
        sim.setHandle(letter, "TCP PORT 23 TO IP ADDRESS 10,200,1,9 PORT 4000");

    EXPECT_EQ(connection->command("MG 2", "\r", 10000), ":") << connection->errorString().toStdString();
    EXPECT_TRUE(connection->isSubscribed(UnsolicitedMessage));
    ASSERT_TRUE(sim.sendMessage("room"));
    EXPECT_TRUE(waitForEvents([&] { return received.messages == QList<QByteArray>{"room"}; }));
}

// The handle was opened on the controller, but its port never showed, so
// the socket was not connected to it. Going away closes that handle and
// opens no other.
TEST_F(EthernetUnsolicited, DestructionClosesAHandleThatNeverConnected)
{
    sim.setReply("TH", "IP ADDRESS 10,200,1,2\r\nIHA TCP\r\nIHB TCP\r\nIHC AVAILABLE\r\n:");
    ASSERT_FALSE(connection->subscribe(UnsolicitedMessage));
    ASSERT_FALSE(listedPort('C').isEmpty());
    sim.clearReply("TH");
    sim.clearReceived();

    connection.reset();
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"TH", "IHC=>-1"}));
    for (char letter = 'C'; letter < 'A' + EthernetControllerSim::handleCount; ++letter)
        EXPECT_FALSE(sim.handle(letter)) << letter;
}

// Meanwhile the controller let that handle go and gave its letter to
// another client, whose handle stays open.
TEST_F(EthernetUnsolicited, DestructionLeavesAnotherClientsHandleAlone)
{
    sim.setReply("TH", "IP ADDRESS 10,200,1,2\r\nIHA TCP\r\nIHB TCP\r\nIHC AVAILABLE\r\n:");
    ASSERT_FALSE(connection->subscribe(UnsolicitedMessage));
    sim.clearReply("TH");
    sim.freeHandle('C');
    const QByteArray other = "UDP PORT 5000 TO IP ADDRESS 10,200,1,9 PORT 4000";
    sim.setHandle('C', other);
    sim.clearReceived();

    connection.reset();
    EXPECT_EQ(sim.commands(), QList<QByteArray>{"TH"});
    EXPECT_EQ(sim.handle('C'), other);
}

// The thread that waits for a reply keeps reading the handle: datagrams
// that the controller sends during a long command are handed on while it
// waits, and none is lost. The command lasts until the last datagram has
// gone, however long sending them takes.
TEST_F(EthernetUnsolicited, DatagramsDuringALongCommandAllArrive)
{
    constexpr int count = 3000;
    ASSERT_TRUE(connection->subscribe(UnsolicitedMessage));
    sim.setSilent("MG 9");

    bool waiting = false;
    int duringCommand = 0;
    QObject::connect(connection.get(), &Connection::messageReceived, [&](QByteArray) {
        if (waiting)
            ++duringCommand;
    });
    std::atomic<int> sent{0};
    std::thread sender([&] {
        if (tazro::test::waitFor([&] { return sim.commands().contains("MG 9"); }, std::chrono::seconds(20))) {
            for (int i = 0; i < count; ++i) {
                if (!sim.sendMessage("datagram " + QByteArray::number(i)))
                    break;
                ++sent;
            }
        }
        // The reply ends the command, after the last datagram.
        sim.sendOnLinks(":");
    });
    waiting = true;
    const QByteArray reply = connection->command("MG 9", "\r", 60000);
    waiting = false;
    sender.join();

    EXPECT_EQ(reply, ":");
    ASSERT_EQ(sent, count);
    ASSERT_TRUE(waitForEvents([&] { return received.messages.size() >= count; }));
    settle();
    QList<QByteArray> expected;
    for (int i = 0; i < count; ++i)
        expected.append("datagram " + QByteArray::number(i));
    EXPECT_EQ(received.messages, expected);
    // Handed on while the command waited, not in one pass after it.
    EXPECT_GT(duringCommand, count / 2);
}

// The socket's receive buffer holds bursts that come while the thread is
// busy elsewhere: several MB, past the system's usual cap (the kernel
// reports twice the size asked for).
TEST_F(EthernetUnsolicited, HandleSocketHasRoomForBursts)
{
    ASSERT_TRUE(connection->subscribe(UnsolicitedMessage));
    const quint16 port = quint16(listedPort('C').toUInt());
    ASSERT_NE(port, 0);
    const int fd = tazro::test::udpDescriptor(port);
    ASSERT_GE(fd, 0);
    EXPECT_GE(tazro::test::socketOption(fd, SOL_SOCKET, SO_RCVBUF), 4 * 1024 * 1024);
}

} // namespace
