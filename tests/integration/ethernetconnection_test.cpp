// The Ethernet command link against a simulated controller on a second host.
#include "ethernetconnection.h"
#include "ethernetcontrollersim.h"
#include "eventwait.h"
#include "netns.h"
#include "qtprinters.h"
#include "socketprobe.h"
#include "waitfor.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <ostream>
#include <utility>

namespace {

using tazro::test::EthernetControllerSim;
using tazro::test::waitForEvents;
using tazro::test::PeerHost;
using tazro::test::commandLinkDescriptor;

int option(int fd, int level, int name)
{
    return tazro::test::socketOption(fd, level, name);
}

class EthernetLink : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tazro::test::inPrivateNetwork());
        ASSERT_TRUE(host.isValid());
        ASSERT_TRUE(sim.start());
    }

    std::unique_ptr<EthernetConnection> open()
    {
        return std::make_unique<EthernetConnection>(nullptr, sim.address());
    }

    // An address on the peer's subnet where no host answers.
    QString silentAddress() const { return QString::fromStdString("10.200.1.3"); }

    PeerHost host{1};
    EthernetControllerSim sim{host};
};

TEST_F(EthernetLink, ExchangesCommands)
{
    sim.setReply("MG 1", EthernetControllerSim::Reply{{" 1.", 0}, {"0000\r\n", 30}, {":", 30}});
    sim.setReply("XQ", "?");
    const auto connection = open();
    ASSERT_TRUE(connection->isConnected()) << connection->errorString().toStdString();
    EXPECT_EQ(connection->type(), Connection::Ethernet);

    EXPECT_EQ(connection->command("MG 1", "\r", 1000), " 1.0000\r\n:");
    EXPECT_EQ(connection->command("XQ", "\r", 1000), "?");
    EXPECT_EQ(connection->command("", "\r", 1000), ":");
    EXPECT_EQ(sim.received(), "MG 1\rXQ\r\r");
    EXPECT_EQ(connection->errorString(), "Unknown error");
}

TEST_F(EthernetLink, DownloadsAProgramThroughTheLink)
{
    const auto connection = open();
    ASSERT_TRUE(connection->isConnected());
    EXPECT_TRUE(connection->downloadProgram("DL", "A\nB\r\nC", QByteArray()));
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"DL", "A\rB\rC\r\\"}));
}

// The controller refuses the download command at once, but a busy machine
// may read the refusal after the 50 ms, even after the program went out:
// however late it is read, the download fails with the controller's error,
// asked for last.
TEST_F(EthernetLink, ReportsTheControllerErrorOfARejectedDownload)
{
    sim.setReply("DL", "?");
    sim.setReply("MG_TC{Z10}", " 5\r\n:");
    const auto connection = open();
    EXPECT_FALSE(connection->downloadProgram("DL", "A", QByteArray()));
    EXPECT_EQ(connection->errorString(), "Unable to download program: controller error 5");
    const QList<QByteArray> commands = sim.commands();
    ASSERT_FALSE(commands.isEmpty());
    EXPECT_EQ(commands.first(), "DL");
    EXPECT_EQ(commands.last(), "MG_TC{Z10}");
    EXPECT_EQ(commands.count("MG_TC{Z10}"), 1);
}

TEST_F(EthernetLink, ReportsAReplyThatStopsHalfway)
{
    sim.setReply("MG 4", "abc");
    const auto connection = open();
    EXPECT_TRUE(connection->command("MG 4", "\r", 200).isNull());
    EXPECT_EQ(connection->errorString(), "Received incomplete response: abc");
}

struct PieceCase {
    int size;
    int reports;
};

class EthernetWrite : public EthernetLink, public testing::WithParamInterface<PieceCase>
{
};

TEST_P(EthernetWrite, HandsDataOverIn450BytePieces)
{
    const auto connection = open();
    ASSERT_TRUE(connection->isConnected());
    QList<std::pair<size_t, size_t>> reports;
    QObject::connect(connection.get(), &Connection::progress,
                     [&reports](size_t current, size_t max) { reports.append({current, max}); });

    QByteArray data(GetParam().size, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char('a' + i % 26);
    EXPECT_TRUE(connection->write(data, 0));

    ASSERT_EQ(reports.size(), GetParam().reports);
    for (int i = 0; i < reports.size(); ++i) {
        // A report comes before each piece after the first; it never counts
        // more than the pieces handed over so far.
        EXPECT_EQ(reports[i].second, size_t(data.size()));
        EXPECT_LE(reports[i].first, size_t(450 * (i + 1)));
        if (i > 0) {
            EXPECT_GE(reports[i].first, size_t(450 * i));
        }
    }
    // Every piece is on its way when write returns, the last one too: the
    // controller gets it while this thread runs no event loop.
    ASSERT_TRUE(sim.waitForReceived(data.size(), 5000));
    EXPECT_EQ(sim.received(), data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EthernetWrite,
                         testing::Values(PieceCase{1, 0}, PieceCase{450, 0}, PieceCase{451, 1},
                                         PieceCase{900, 1}, PieceCase{901, 2}, PieceCase{1000, 2}),
                         [](const testing::TestParamInfo<PieceCase> &info) {
                             return "Bytes" + std::to_string(info.param.size);
                         });

TEST_F(EthernetLink, ReconnectsAndClosesTheHandlesOfTheDroppedLink)
{
    const auto connection = open();
    EXPECT_EQ(connection->command("MG 1", "\r", 1000), ":");
    ASSERT_TRUE(sim.waitForLinks(1, 2000));
    const QByteArray oldPort = QByteArray::number(sim.linkPorts().at(0));
    ASSERT_EQ(sim.handle('A'), "TCP PORT 23 TO IP ADDRESS 10,200,1,1 PORT " + oldPort);
    // Lines that hold the old port's digits but name no link of ours stay:
    // a longer port that starts with them, and another port.
    sim.setHandle('C', "UDP PORT 5000 TO IP ADDRESS 10,200,1,1 PORT " + oldPort + "9");
    sim.setHandle('D', "UDP PORT 5001 TO IP ADDRESS 10,200,1,1 PORT 7");

    sim.dropLinks();
    ASSERT_TRUE(waitForEvents([&] { return !connection->isConnected(); }));
    sim.clearReceived();

    EXPECT_EQ(connection->command("MG 2", "\r", 1000), ":");
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"TH", "IHA=>-2", "MG 2"}));
    EXPECT_TRUE(connection->isConnected());
    ASSERT_EQ(sim.linkPorts().size(), 2);
    EXPECT_FALSE(sim.handle('A'));
    EXPECT_TRUE(sim.handle('B'));
    EXPECT_TRUE(sim.handle('C'));
    EXPECT_TRUE(sim.handle('D'));
}

TEST_F(EthernetLink, ReconnectionWithNoStaleHandleSendsOnlyTheListing)
{
    const auto connection = open();
    ASSERT_TRUE(connection->isConnected());
    sim.dropLinks(false);
    ASSERT_TRUE(waitForEvents([&] { return !connection->isConnected(); }));
    sim.clearReceived();
    EXPECT_EQ(connection->command("MG 2", "\r", 1000), ":");
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"TH", "MG 2"}));
}

// The new link may get the old link's local port again; a handle naming that
// port is then the new link itself and must stay open.
TEST_F(EthernetLink, ReconnectionOnTheSamePortKeepsItsOwnHandle)
{
    // Port ranges belong to the namespace, which is this test's own; later
    // cases of the same process get the usual range back.
    const char range[] = "/proc/sys/net/ipv4/ip_local_port_range";
    QFile file(range);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray usual = file.readAll();
    file.close();
    const auto restore = qScopeGuard([&] {
        if (file.open(QIODevice::WriteOnly))
            file.write(usual);
    });
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write("40000 40000\n"), 12);
    file.close();
    const auto connection = open();
    ASSERT_TRUE(connection->isConnected());
    sim.dropLinks(false);
    ASSERT_TRUE(waitForEvents([&] { return !connection->isConnected(); }));
    sim.clearReceived();

    EXPECT_EQ(connection->command("MG 2", "\r", 1000), ":");
    ASSERT_EQ(sim.linkPorts(), (QList<quint16>{40000, 40000}));
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"TH", "MG 2"}));
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(sim.openLinks(), 1);
}

TEST_F(EthernetLink, SilentControllerFailsWithinTheConnectTimeout)
{
    EthernetConnection connection(nullptr, silentAddress());
    EXPECT_FALSE(connection.isConnected());
    EXPECT_TRUE(connection.errorString().startsWith("Error opening connection: "));

    // The write waits the connect timeout, 1 s, and no longer: the bounds
    // are the point, the upper one wide for a busy machine.
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(connection.write("MG 1\r", 0));
    EXPECT_GE(timer.elapsed(), 900);
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(connection.errorString(), "Connection failed: Socket operation timed out");
}

TEST_F(EthernetLink, RefusedLinkFailsTheWriteAndTheCommand)
{
    const auto connection = open();
    ASSERT_TRUE(connection->isConnected());
    sim.stopListening();
    sim.dropLinks(false);
    ASSERT_TRUE(waitForEvents([&] { return !connection->isConnected(); }));
    sim.clearReceived();

    EXPECT_FALSE(connection->write("MG 1\r", 0));
    EXPECT_EQ(connection->errorString(), "Connection failed: Connection refused");
    EXPECT_TRUE(connection->command("MG 1", "\r", 1000).isNull());
    EXPECT_EQ(connection->errorString(), "Failed to write!");
    EXPECT_TRUE(sim.received().isEmpty());
}

TEST_F(EthernetLink, ReadTimeoutIsReported)
{
    sim.setSilent("MG 3");
    const auto connection = open();
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(connection->command("MG 3", "\r", 200).isNull());
    // The given timeout, not the connection's 10 s: the bounds are the
    // point, the upper one wide for a busy machine.
    EXPECT_GE(timer.elapsed(), 190);
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(connection->errorString(), "Read failed: Network operation timed out");
}

TEST_F(EthernetLink, NegativeReadTimeoutDoesNotWaitForEver)
{
    sim.setSilent("MG 3");
    const auto connection = open();
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(connection->command("MG 3", "\r", -1).isNull());
    // The bound is the point, wide for a busy machine and far below the
    // connection's own 10 s.
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_TRUE(connection->errorString().startsWith("Read failed: "));
}

TEST_F(EthernetLink, ReplyThatArrivedDuringALongWriteIsNotLost)
{
    // The controller rejects the first line at once, while the rest of a
    // long command is still being handed over.
    sim.setReply("BAD", "?");
    const auto connection = open();
    const QByteArray data = "BAD\r" + QByteArray(200000, 'x');
    ASSERT_TRUE(connection->write(data, 0));
    EXPECT_EQ(connection->read(1000), "?");
    ASSERT_TRUE(waitForEvents([&] { return sim.received().size() >= data.size(); }));
}

TEST_F(EthernetLink, LinkCarriesItsSettings)
{
    const auto connection = open();
    ASSERT_TRUE(connection->isConnected());
    const int fd = commandLinkDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // Keepalive follows the connect timeout, 1000 ms: one second each way.
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 1);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 1);
    // Linux doubles the size asked for and keeps a floor of its own; the
    // default is far larger.
    EXPECT_LE(option(fd, SOL_SOCKET, SO_SNDBUF), 4608);
}

struct TimeoutCase {
    qulonglong milliseconds;
    int idleSeconds;
    int intervalSeconds;
};

class EthernetTimeout : public EthernetLink, public testing::WithParamInterface<TimeoutCase>
{
};

TEST_P(EthernetTimeout, ReappliesKeepaliveInWholeSecondsRoundedUp)
{
    const auto connection = open();
    ASSERT_TRUE(connection->isConnected());
    const int fd = commandLinkDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(connection->setTimeout(GetParam().milliseconds));
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), GetParam().idleSeconds);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), GetParam().intervalSeconds);
    EXPECT_EQ(connection->errorString(), "Unknown error");
}

INSTANTIATE_TEST_SUITE_P(Values, EthernetTimeout,
                         testing::Values(TimeoutCase{2500, 3, 1}, TimeoutCase{60000, 60, 6},
                                         TimeoutCase{61000, 61, 7}, TimeoutCase{15, 1, 1},
                                         TimeoutCase{9, 1, 1},
                                         // Linux takes at most 32767 s for each.
                                         TimeoutCase{40000000, 32767, 4000},
                                         TimeoutCase{400000000, 32767, 32767}),
                         [](const testing::TestParamInfo<TimeoutCase> &info) {
                             return "Ms" + std::to_string(info.param.milliseconds);
                         });

TEST_F(EthernetLink, ZeroTimeoutLeavesKeepaliveAlone)
{
    const auto connection = open();
    const int fd = commandLinkDescriptor();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(connection->setTimeout(60000));
    EXPECT_TRUE(connection->setTimeout(0));
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 6);
    // Both timeouts are now 0: a silent controller fails at once.
    sim.setSilent("MG 3");
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(connection->command("MG 3", "\r", 0).isNull());
    // The bound is the point, wide for a busy machine.
    EXPECT_LT(timer.elapsed(), 5000);
}

TEST_F(EthernetLink, KeepaliveFailureIsReportedOnAClosedLink)
{
    EthernetConnection connection(nullptr, silentAddress());
    EXPECT_TRUE(connection.setTimeout(5000));
    EXPECT_EQ(connection.errorString(), "Couldn't set TCP keepalive settings: Error 9");
}

TEST_F(EthernetLink, SendBufferThatNeverDrainsFailsTheWrite)
{
    const auto connection = open();
    ASSERT_TRUE(connection->isConnected());
    ASSERT_EQ(connection->command("MG 1", "\r", 1000), ":");
    sim.setReading(false);

    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(connection->write(QByteArray(4 * 1024 * 1024, 'x'), 0));
    // The 30 s drain wait: the bounds are the point, the upper one wide.
    EXPECT_GE(timer.elapsed(), 29000);
    EXPECT_LT(timer.elapsed(), 60000);
    EXPECT_EQ(connection->errorString(), "Write failed: the controller took no data for 30000 ms");
    // The link is dropped with what was left unsent; the next command opens
    // a new one and reaches the controller alone, not after the rest.
    EXPECT_FALSE(connection->isConnected());
    sim.setReading(true);
    EXPECT_EQ(connection->command("MG 2", "\r", 2000), ":");
    EXPECT_EQ(sim.linkPorts().size(), 2);
    EXPECT_TRUE(sim.commands().contains("MG 2"));
    EXPECT_TRUE(connection->isConnected());
}

struct StaleCase {
    const char *name;
    // How the stale bytes wait: read by the thread's event loop into the
    // socket, or left in the kernel.
    bool eventLoopRuns;
    // Garbage sent unasked instead of a late reply.
    bool garbage;
};

void PrintTo(const StaleCase &c, std::ostream *os)
{
    *os << c.name;
}

class EthernetStaleReply : public EthernetLink, public testing::WithParamInterface<StaleCase>
{
};

// Bytes waiting on the link when a command is written belong to no command
// of ours: the reply that comes after the command is its reply, and every
// later one stays in step.
TEST_P(EthernetStaleReply, IsNotTakenForTheNextCommandsReply)
{
    sim.setSilent("MG 1");
    sim.setReply("MG 2", " 2.0000\r\n:");
    sim.setReply("MG 3", " 3.0000\r\n:");
    const auto connection = open();
    ASSERT_TRUE(connection->isConnected());
    // The controller sends on the links it has taken.
    ASSERT_TRUE(sim.waitForLinks(1, 20000));
    QByteArray stale = "garbage:\r\n?:";
    if (!GetParam().garbage) {
        // The reply comes after the command gave up.
        EXPECT_TRUE(connection->command("MG 1", "\r", 100).isNull());
        stale = " 1.0000\r\n:";
    }
    sim.sendOnLinks(stale);
    // The stale bytes wait in the kernel, and, with the event loop run,
    // then in the socket.
    const int fd = commandLinkDescriptor();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(tazro::test::waitFor([&] { return tazro::test::queuedBytes(fd) >= stale.size(); }));
    if (GetParam().eventLoopRuns) {
        ASSERT_TRUE(waitForEvents([&] { return tazro::test::queuedBytes(fd) == 0; }));
    }

    EXPECT_EQ(connection->command("MG 2", "\r", 1000), " 2.0000\r\n:");
    EXPECT_EQ(connection->command("MG 3", "\r", 1000), " 3.0000\r\n:");
    EXPECT_TRUE(connection->isConnected());
}

INSTANTIATE_TEST_SUITE_P(Waits, EthernetStaleReply,
                         testing::Values(StaleCase{"LateReplyInTheSocket", true, false},
                                         StaleCase{"LateReplyInTheKernel", false, false},
                                         StaleCase{"GarbageInTheSocket", true, true},
                                         StaleCase{"GarbageInTheKernel", false, true}),
                         [](const testing::TestParamInfo<StaleCase> &info) { return info.param.name; });

// A controller that streams bytes without an end mark fails the command once
// the reply passes its bound; the link is dropped so that the rest of the
// stream is not read as later replies.
TEST_F(EthernetLink, OverlongReplyFailsAndDropsTheLink)
{
    sim.setReply("MG 5", QByteArray(Connection::maxReplySize + 512 * 1024, 'x'));
    const auto connection = open();
    ASSERT_TRUE(connection->isConnected());
    EXPECT_TRUE(connection->command("MG 5", "\r", 2000).isNull());
    EXPECT_EQ(connection->errorString(), "Response longer than 4194304 bytes");
    EXPECT_FALSE(connection->isConnected());

    EXPECT_EQ(connection->command("MG 2", "\r", 2000), ":");
    EXPECT_EQ(sim.linkPorts().size(), 2);
}

} // namespace
