// Firmware over a serial link: hex records, the line loader and the binary
// loader, against a simulated controller on a pseudo-terminal.
#include "eventwait.h"
#include "qtprinters.h"
#include "serialconnection.h"
#include "serialcontrollersim.h"
#include "waitfor.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <thread>

namespace {

using tazro::test::serveEvents;
using tazro::test::waitForEvents;
using namespace std::chrono_literals;
using tazro::test::SerialControllerSim;
using Loader = SerialControllerSim::BinaryLoader;
using Progress = QList<std::pair<size_t, size_t>>;

const QByteArray unlockText(SerializedConnection::loaderUnlockText);

// A status word as the simulator's log shows it sent.
QByteArray sent(qint16 word)
{
    return ">" + SerialControllerSim::word(word).toHex();
}

class SerialFirmware : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.start());
        sim.setEcho(false);
        connection = std::make_unique<SerialConnection>(nullptr, sim.portName());
        QObject::connect(connection.get(), &Connection::progress,
                         [this](size_t current, size_t max) { progress.append({current, max}); });
    }

    SerialControllerSim sim;
    std::unique_ptr<SerialConnection> connection;
    Progress progress;
};

TEST_F(SerialFirmware, HexImageGoesRecordByRecord)
{
    const QByteArray image = ":1111111111\r\n:2222222222\r\n:3333333333\r\n";
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(connection->downloadFirmware(image, false));
    // The controller restarts after "RJ0" and is given time to.
    EXPECT_GE(clock.elapsed(), 4000);
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"RJ1", "FUC", "FUH:1111111111", "FUH:2222222222",
                                                 "FUH:3333333333", "RJ0"}));
    EXPECT_EQ(progress, (Progress{{12, 36}, {24, 36}, {36, 36}}));
}

TEST_F(SerialFirmware, HexImageStopsAtALineThatIsNoRecord)
{
    EXPECT_FALSE(connection->downloadFirmware(":11\r\n:22\r\nTEXT\r\n:33\r\n", false));
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"RJ1", "FUC", "FUH:11", "FUH:22"}));
    EXPECT_EQ(connection->errorString(), "Unknown error");
}

TEST_F(SerialFirmware, LineImageGoesLineByLineAtTwoStopBits)
{
    sim.setReply("CCC", ":");
    EXPECT_TRUE(connection->downloadFirmware("A\nBB\nCCC\n", false));
    EXPECT_EQ(sim.firmwareLines(), (QList<QByteArray>{"A", "BB", "CCC"}));
    EXPECT_EQ(progress, (Progress{{2, 9}, {5, 9}, {9, 9}}));
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"", QByteArray("\x0F\x13", 2), "EO0", unlockText}));
    EXPECT_EQ(sim.loaderLog(), QList<QByteArray>{"lines, stop bits 2"});
    EXPECT_FALSE(sim.twoStopBits());
}

TEST_F(SerialFirmware, TenByteLineIsOnePiece)
{
    sim.setReply("ABCDEFGHI", ":");
    EXPECT_TRUE(connection->downloadFirmware("ABCDEFGHI\n", false));
    EXPECT_EQ(sim.firmwareLines(), QList<QByteArray>{"ABCDEFGHI"});
    EXPECT_EQ(progress, (Progress{{10, 10}}));
}

TEST_F(SerialFirmware, LineDownloadAnsweredOnlyByTheProbeSucceeds)
{
    EXPECT_TRUE(connection->downloadFirmware("A\nB\n", false));
    EXPECT_EQ(sim.firmwareLines(), (QList<QByteArray>{"A", "B"}));
    EXPECT_EQ(sim.commands().last(), "");
}

TEST_F(SerialFirmware, LineDownloadThatNothingAnswersFails)
{
    std::thread silencer([this] {
        if (tazro::test::waitFor([this] { return !sim.firmwareLines().isEmpty(); }, 20000ms))
            sim.setSilent("");
    });
    EXPECT_FALSE(connection->downloadFirmware("A\nB\n", false));
    silencer.join();
    EXPECT_EQ(sim.commands().last(), "");
    EXPECT_FALSE(sim.twoStopBits());
}

// A port that stops sending halfway would hold the controller's thread for
// good; the download gives up once a whole drain step passes with nothing
// sent.
TEST_F(SerialFirmware, LineDownloadOnAPortThatStopsSendingEnds)
{
    QByteArray image;
    for (int i = 0; i < 15000; ++i)
        image += "0123456789012345678901234567890123456789012345678901234567890123456789\n";
    QElapsedTimer clock;
    clock.start();
    std::atomic<qint64> stoppedAt {-1};
    std::thread stopper([&] {
        if (tazro::test::waitFor([&] { return !sim.firmwareLines().isEmpty(); }, 20000ms)) {
            // Taken before the line stops: a busy machine may hold this
            // thread between the two, and the stall the download waits out
            // begins no earlier than the stop.
            stoppedAt = clock.elapsed();
            sim.setReading(false);
        }
    });
    EXPECT_FALSE(connection->downloadFirmware(image, false));
    const qint64 endedAt = clock.elapsed();
    stopper.join();
    ASSERT_GE(stoppedAt, 0);
    // A drain step with nothing sent ends it. On a busy machine the
    // pseudo-terminal may settle its buffers late and let a last few lines
    // through at the end of the first step; then the next step ends it.
    // The bounds are the point, the upper one wide for a busy machine.
    EXPECT_GE(endedAt - stoppedAt, 30000);
    EXPECT_LT(endedAt - stoppedAt, 75000);
    EXPECT_EQ(connection->errorString(), "Firmware download stalled: the port sent nothing for 30000 ms");
    EXPECT_LT(progress.size(), 15000);
    sim.setReading(true);
    EXPECT_FALSE(sim.twoStopBits());
}

QByteArray binaryImage(int size)
{
    QByteArray image(size, '\0');
    for (int i = 0; i < size; ++i)
        image[i] = char(i * 7 + 3);
    return image;
}

TEST_F(SerialFirmware, BinaryLoaderExchange)
{
    ASSERT_TRUE(connection->setBaudRate(57600));
    sim.clearReceived();
    const QByteArray image = binaryImage(1000);
    EXPECT_TRUE(connection->downloadFirmware(image, true)) << connection->errorString().toStdString();
    EXPECT_EQ(sim.loaderData(), image);
    EXPECT_EQ(sim.loaderLog(), (QList<QByteArray>{"<80", ">0000", "<01", ">0000", "<0003e8", "rate 115200", ">0000",
                                                  "<data 1000", ">0000", "rate 57600", "<81", ">0000", "<82",
                                                  ">0000", "<83", ">0000", "<84", ">0000"}));
    EXPECT_EQ(progress, (Progress{{384, 1004}, {768, 1004}, {1000, 1004}}));
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"", QByteArray("\x0F\x13", 2), "EO0", unlockText}));
    EXPECT_EQ(sim.baudRate(), 57600);
    // Out of loader mode again: messages are messages.
    QList<QByteArray> messages;
    QObject::connect(connection.get(), &Connection::messageReceived,
                     [&messages](QByteArray bytes) { messages.append(bytes); });
    sim.send(SerialControllerSim::message("Up"));
    EXPECT_TRUE(waitForEvents([&] { return messages == QList<QByteArray>{"Up"}; }));
}

TEST_F(SerialFirmware, EnhancedUsesTheBinaryLoaderWhateverTheImage)
{
    EXPECT_TRUE(connection->downloadFirmware(":00\n", true));
    EXPECT_EQ(sim.loaderData(), ":00\n");
    EXPECT_TRUE(sim.firmwareLines().isEmpty());
}

TEST_F(SerialFirmware, BinaryLoaderAskedUntilItIsNoLongerBusy)
{
    Loader loader;
    loader.completion = {{SerialControllerSim::word(1), 0},
                         {SerialControllerSim::word(1), 100},
                         {SerialControllerSim::word(1), 100},
                         {SerialControllerSim::word(0), 100}};
    sim.setBinaryLoader(loader);
    EXPECT_TRUE(connection->downloadFirmware(binaryImage(10), true));
    const QList<QByteArray> log = sim.loaderLog();
    const qsizetype data = log.indexOf("<data 10");
    ASSERT_GE(data, 0);
    // Four status reads; the rate goes back only after the last of them.
    EXPECT_EQ(log.mid(data + 1, 6), (QList<QByteArray>{">0001", ">0001", ">0001", ">0000", "rate 115200", "<81"}));
}

// The loader's word on the whole image may come in time for the check after
// the last piece (on a busy machine it often does); then it has been given,
// and nobody waits for another.
TEST_F(SerialFirmware, CompletionTakenWithTheLastPieceIsNotAwaitedAgain)
{
    Loader loader;
    loader.duringData.insert(400, SerialControllerSim::word(0));
    loader.completion.clear();
    sim.setBinaryLoader(loader);
    EXPECT_TRUE(connection->downloadFirmware(binaryImage(400), true)) << connection->errorString().toStdString();
    EXPECT_EQ(sim.loaderData(), binaryImage(400));
}

TEST_F(SerialFirmware, StatusWordSplitBetweenReadsIsReadWhole)
{
    Loader loader;
    loader.completion = {{QByteArray("\x00\x01\x00", 3), 0}, {QByteArray("\x01", 1), 100},
                         {SerialControllerSim::word(0), 100}};
    sim.setBinaryLoader(loader);
    EXPECT_TRUE(connection->downloadFirmware(binaryImage(10), true)) << connection->errorString().toStdString();
    const QList<QByteArray> log = sim.loaderLog();
    const qsizetype data = log.indexOf("<data 10");
    ASSERT_GE(data, 0);
    EXPECT_EQ(log.mid(data + 1, 4), (QList<QByteArray>{">000100", ">01", ">0000", "rate 115200"}));
}

struct StatusCase {
    const char *name;
    void (*script)(Loader &);
    const char *error;
    // The last entry of the exchange: nothing is sent after the failure.
    QByteArray last;
};

class BinaryLoaderStatus : public SerialFirmware, public testing::WithParamInterface<StatusCase>
{
};

TEST_P(BinaryLoaderStatus, NegativeWordEndsTheDownload)
{
    Loader loader;
    GetParam().script(loader);
    sim.setBinaryLoader(loader);
    EXPECT_FALSE(connection->downloadFirmware(binaryImage(2000), true));
    EXPECT_EQ(connection->errorString(), GetParam().error);
    const auto last = [&] { return sim.loaderLog().value(sim.loaderLog().size() - 1); };
    EXPECT_TRUE(tazro::test::waitFor([&] { return last() == GetParam().last; }));
    // And nothing follows it.
    serveEvents(200ms);
    EXPECT_EQ(last(), GetParam().last);
}

INSTANTIATE_TEST_SUITE_P(
    Words, BinaryLoaderStatus,
    testing::Values(
        StatusCase{"OpeningRefused", [](Loader &l) { l.opening = SerialControllerSim::word(-5); },
                   "An unknown opcode was used", sent(-5)},
        StatusCase{"UnknownWord", [](Loader &l) { l.second = SerialControllerSim::word(-9); },
                   "Loader returned unknown error", sent(-9)},
        StatusCase{"SizeTooBig", [](Loader &l) { l.size = SerialControllerSim::word(-1); },
                   "The requested data size is too big", sent(-1)},
        StatusCase{"DataTimedOut", [](Loader &l) { l.duringData.insert(384, SerialControllerSim::word(-7)); },
                   "The configured timeout period elapsed while waiting for the next byte in the current field",
                   sent(-7)},
        StatusCase{"ImageInvalid",
                   [](Loader &l) {
                       l.completion = {{SerialControllerSim::word(1), 0}, {SerialControllerSim::word(-2), 50}};
                   },
                   "The firmware image is invalid", sent(-2)},
        StatusCase{"FlashNotErased", [](Loader &l) { l.closing[0] = SerialControllerSim::word(-6); },
                   "The requested write operation was aborted because the flash is not erased", sent(-6)},
        StatusCase{"WriteFailed", [](Loader &l) { l.closing[1] = SerialControllerSim::word(-4); },
                   "The requested write operation failed", sent(-4)},
        StatusCase{"NothingLoaded", [](Loader &l) { l.closing[3] = SerialControllerSim::word(-3); },
                   "No firmware image data has been loaded yet", sent(-3)}),
    [](const testing::TestParamInfo<StatusCase> &info) { return info.param.name; });

TEST_F(SerialFirmware, FinalAnswerMustBeExactlyTheReadyMark)
{
    Loader loader;
    loader.final = "x\r\n:";
    sim.setBinaryLoader(loader);
    EXPECT_FALSE(connection->downloadFirmware(binaryImage(10), true));
    EXPECT_EQ(connection->errorString(), "Unexpected data from controller!");
}

struct SilenceCase {
    const char *name;
    void (*script)(Loader &);
};

class SilentLoader : public SerialFirmware, public testing::WithParamInterface<SilenceCase>
{
};

// A loader that stops answering would hold the controller's thread for
// good; each status must come within its step's timeout.
TEST_P(SilentLoader, EndsTheDownloadWithinTheStepTimeout)
{
    Loader loader;
    GetParam().script(loader);
    sim.setBinaryLoader(loader);
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(connection->downloadFirmware(binaryImage(10), true));
    EXPECT_EQ(connection->errorString(), "No answer from the firmware loader within 1000 ms");
    // The steps before take a few milliseconds; the silent one its second.
    // The bound is the point, wide for a busy machine and far below the
    // connection's own 10 s.
    EXPECT_LT(clock.elapsed(), 5000);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SilentLoader,
    testing::Values(SilenceCase{"AtTheOpening", [](Loader &l) { l.opening.clear(); }},
                    SilenceCase{"HalfAWord", [](Loader &l) { l.size = QByteArray(1, '\0'); }},
                    SilenceCase{"WhileBusy",
                                [](Loader &l) {
                                    l.completion = {{SerialControllerSim::word(1), 0}};
                                }}),
    [](const testing::TestParamInfo<SilenceCase> &info) { return info.param.name; });

struct EarlyEndCase {
    const char *name;
    void (*script)(Loader &);
    const char *error;
};

void PrintTo(const EarlyEndCase &c, std::ostream *os)
{
    *os << c.name;
}

class BinaryLoaderEndsEarly : public SerialFirmware, public testing::WithParamInterface<EarlyEndCase>
{
};

// However the exchange ends, the line is left as a complete download leaves
// it: the stream sorted again, so messages are messages and replies carry
// none of them, and the port back at its rate.
TEST_P(BinaryLoaderEndsEarly, LeavesTheLineAsItFoundIt)
{
    ASSERT_TRUE(connection->setBaudRate(57600));
    Loader loader;
    loader.resumesAfterError = true;
    GetParam().script(loader);
    sim.setBinaryLoader(loader);
    EXPECT_FALSE(connection->downloadFirmware(binaryImage(1000), true));
    EXPECT_EQ(connection->errorString(), GetParam().error);
    EXPECT_EQ(sim.baudRate(), 57600);

    QList<QByteArray> messages;
    QObject::connect(connection.get(), &Connection::messageReceived,
                     [&messages](QByteArray bytes) { messages.append(bytes); });
    // A message that comes while the command waits for its reply.
    sim.setReply("MG 1", SerialControllerSim::Reply{{SerialControllerSim::message("HELLO\r\n"), 0},
                                                    {" 100\r\n:", 50}});
    EXPECT_EQ(connection->command("MG 1", "\r", 5000), " 100\r\n:");
    EXPECT_EQ(messages, QList<QByteArray>{"HELLO\r\n"});
}

INSTANTIATE_TEST_SUITE_P(
    Ends, BinaryLoaderEndsEarly,
    testing::Values(
        EarlyEndCase{"NoLoaderAnswers", [](Loader &l) { l.present = false; },
                     "No answer from the firmware loader within 1000 ms"},
        EarlyEndCase{"OpeningRefused", [](Loader &l) { l.opening = SerialControllerSim::word(-5); },
                     "An unknown opcode was used"},
        EarlyEndCase{"SizeRefusedAfterTheRateSwitch", [](Loader &l) { l.size = SerialControllerSim::word(-1); },
                     "The requested data size is too big"},
        EarlyEndCase{"ImageRefusedWhileBusy",
                     [](Loader &l) {
                         l.completion = {{SerialControllerSim::word(1), 0}, {SerialControllerSim::word(-2), 50}};
                     },
                     "The firmware image is invalid"},
        EarlyEndCase{"ClosingRefused", [](Loader &l) { l.closing[0] = SerialControllerSim::word(-6); },
                     "The requested write operation was aborted because the flash is not erased"},
        EarlyEndCase{"WrongFinalAnswer", [](Loader &l) { l.final = "x\r\n:"; }, "Unexpected data from controller!"}),
    [](const testing::TestParamInfo<EarlyEndCase> &info) { return info.param.name; });

TEST_F(SerialFirmware, ImageTooLargeForTheSizeFieldIsRefusedBeforeAnythingIsSent)
{
    EXPECT_FALSE(connection->downloadFirmware(QByteArray(16 * 1024 * 1024, 'x'), true));
    EXPECT_EQ(connection->errorString(), "Firmware image too large: the loader takes at most 16777215 bytes");
    serveEvents(200ms);
    EXPECT_TRUE(sim.received().isEmpty());
    EXPECT_TRUE(progress.isEmpty());
}

} // namespace
