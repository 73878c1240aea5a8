// Firmware over the Ethernet command link, plain and line by line, against
// a simulated controller on a second host.
#include "ethernetconnectiontest.h"
#include "qtprinters.h"
#include "socketprobe.h"
#include "waitfor.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using tazro::test::EthernetControllerSim;
using Reply = EthernetControllerSim::Reply;
using Progress = QList<std::pair<size_t, size_t>>;

const QByteArray unlock(EthernetConnection::loaderUnlockCommand);

class EthernetFirmware : public tazro::test::EthernetConnectionTest
{
protected:
    void SetUp() override
    {
        EthernetConnectionTest::SetUp();
        if (HasFatalFailure())
            return;
        QObject::connect(connection.get(), &Connection::progress,
                         [this](size_t current, size_t max) { progress.append({current, max}); });
    }

    QList<QByteArray> lineTexts() const
    {
        QList<QByteArray> texts;
        for (const auto &line : sim.firmwareLines())
            texts.append(line.text);
        return texts;
    }

    Progress progress;
};

// The controller's answer to the last line, then, a little later, its word
// that it is done.
Reply answeredAndDone()
{
    return Reply{{":", 0}, {"\r\n:", 200}};
}

TEST_F(EthernetFirmware, EnhancedImageGoesLineByLineAfterAPause)
{
    sim.setReply("C", answeredAndDone());
    const int fd = tazro::test::commandLinkDescriptor();
    ASSERT_GE(fd, 0);
    std::atomic<int> keepAliveDuring {-1};
    std::thread watcher([&] {
        if (tazro::test::waitFor([&] { return !sim.firmwareLines().isEmpty(); }))
            keepAliveDuring = tazro::test::socketOption(fd, SOL_SOCKET, SO_KEEPALIVE);
    });
    EXPECT_TRUE(connection->downloadFirmware("A\nB\nC\n", true));
    watcher.join();

    EXPECT_EQ(lineTexts(), (QList<QByteArray>{"A", "B", "C"}));
    const auto lines = sim.firmwareLines();
    ASSERT_EQ(lines.size(), 3);
    // The 2 s pause, not the 4 s of the hex loader nor a read's 10 s: the
    // bounds are the point, the upper one 2 s wide for a busy machine.
    EXPECT_GE(lines[1].atMs - lines[0].atMs, 2000);
    EXPECT_LT(lines[1].atMs - lines[0].atMs, 4000);
    EXPECT_EQ(progress, (Progress{{2, 6}, {4, 6}}));
    // The controller spoke after the last line: no probe follows.
    EXPECT_EQ(sim.commands(), QList<QByteArray>{unlock + ",1"});
    // Keepalive is off while the loader works and back afterwards with the
    // command timeout (10 s), not the connect timeout it was opened with.
    EXPECT_EQ(keepAliveDuring, 0);
    EXPECT_EQ(tazro::test::socketOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(tazro::test::socketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 10);
}

TEST_F(EthernetFirmware, EmptyLineEndsTheTransfer)
{
    sim.setReply("B", answeredAndDone());
    EXPECT_TRUE(connection->downloadFirmware("A\nB\n\nC\n", true));
    EXPECT_EQ(lineTexts(), (QList<QByteArray>{"A", "B"}));
    EXPECT_EQ(progress, (Progress{{2, 7}}));
}

TEST_F(EthernetFirmware, SingleLineIsDecidedByTheProbe)
{
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(connection->downloadFirmware("A", true));
    EXPECT_EQ(lineTexts(), QList<QByteArray>{"A"});
    EXPECT_TRUE(progress.isEmpty());
    // Nothing came within 10 s after the line, so the empty command asked.
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{unlock + ",1", ""}));
    EXPECT_GE(clock.elapsed(), 12000);
}

TEST_F(EthernetFirmware, SilentControllerAfterTheLastLineFails)
{
    sim.setSilent("");
    EXPECT_FALSE(connection->downloadFirmware("A\n", true));
    EXPECT_EQ(lineTexts(), QList<QByteArray>{"A"});
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{unlock + ",1", ""}));
}

TEST_F(EthernetFirmware, PlainImageGoesAsOneCommand)
{
    const QByteArray image(1000, 'f');
    EXPECT_TRUE(connection->downloadFirmware(image, false));
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{unlock, image}));
    EXPECT_TRUE(sim.firmwareLines().isEmpty());
    // Only the pieces of the write that carried the image report progress.
    ASSERT_EQ(progress.size(), 2);
    for (const auto &[current, max] : progress) {
        EXPECT_EQ(max, 1001u);
        EXPECT_LE(current, 900u);
    }
    const int fd = tazro::test::commandLinkDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tazro::test::socketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 10);
}

TEST_F(EthernetFirmware, PlainImageTakenSilentlyIsConfirmedByAnEmptyCommand)
{
    sim.setSilent("IMAGE");
    EXPECT_TRUE(connection->downloadFirmware("IMAGE", false));
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{unlock, "IMAGE", ""}));
}

} // namespace
