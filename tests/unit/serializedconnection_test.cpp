// The serialized stream: sorting received chunks into the reply and
// messages, the echo-aware command exchange and initialize, over a
// scripted transport.
#include "qtprinters.h"
#include "serializedconnection.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

// Reads come from a script, one entry per read (a missing entry is a read
// that timed out); every write is recorded.
class ScriptedStream : public SerializedConnection
{
public:
    // No device is involved: the base gets a null first argument and a fixed name, and every read
    // and write is served by the overrides below.
    ScriptedStream()
        : SerializedConnection(nullptr, QStringLiteral("scripted"))
    {
    }

    Type type() const override { return Unknown; }
    bool isInLoader() override { return inLoader; }

    // Records each written chunk and always reports success, whatever timeout is given.
    bool write(QByteArray data, int) override
    {
        writes.append(data);
        return true;
    }

    // Chunks come back exactly as scripted, so a test decides how a reply is split across reads.
    QByteArray read(int) override
    {
        if (reads.empty())
            return QByteArray();
        QByteArray piece = reads.front();
        reads.pop_front();
        return piece;
    }

    using SerializedConnection::discardPendingReplies;

    // Exposes the base's reply buffer and loader flag so that tests can inspect the one and set
    // the other directly.
    const QByteArray &reply() const { return m_reply; }
    void setLoaderMode(bool on) { m_loaderMode = on; }

    bool inLoader = false;
    std::deque<QByteArray> reads;
    QList<QByteArray> writes;
};

// reads is the script fed to read, result is what command must return (a null array when nothing
// arrived) and writes lists every chunk sent, in order.
struct EchoCase {
    const char *name;
    QByteArray command;
    QByteArray terminator;
    std::deque<QByteArray> reads;
    QByteArray result;
    QList<QByteArray> writes;
};

class Echo : public testing::TestWithParam<EchoCase>
{
};

TEST_P(Echo, IsCutAndSwitchedOffOnce)
{
    ScriptedStream stream;
    stream.reads = GetParam().reads;
    const QByteArray result = stream.command(GetParam().command, GetParam().terminator, 1000);
    EXPECT_EQ(result, GetParam().result);
    // QByteArray equality treats null and empty alike, so nullness is compared separately.
    EXPECT_EQ(result.isNull(), GetParam().result.isNull());
    EXPECT_EQ(stream.writes, GetParam().writes);
}

// In the first case the reply starts with the echo "AB\r\n", which is cut to leave " 5\r\n:".
// EO0\r is then written once, and its own answer is consumed rather than returned. A reply without
// an echo, or the EO0 command itself, leads to no extra write.
INSTANTIATE_TEST_SUITE_P(
    Cases, Echo,
    testing::Values(
        EchoCase{"EchoedCommandLosesItsEchoAndCrLf",
                 "AB",
                 "\r",
                 {"AB\r\n 5\r\n:", "EO0\r\n:"},
                 " 5\r\n:",
                 {"AB\r", "EO0\r"}},
        EchoCase{"EchoInPiecesIsCutFromTheWholeReply",
                 "MG 1",
                 "\r",
                 {"MG", " 1\r\n", " 1.0000\r\n", ":", ":"},
                 " 1.0000\r\n:",
                 {"MG 1\r", "EO0\r"}},
        // The line, which no carriage return ended, is ended before "EO0",
        // and its answer dropped.
        EchoCase{"OtherTerminatorCutsOneByteAfterTheCommand",
                 "AB",
                 ";",
                 {"AB; 5\r\n:", ":", ":"},
                 " 5\r\n:",
                 {"AB;", "\r", "EO0\r"}},
        EchoCase{"EchoOffCommandKeepsItsOwnEcho", "EO0", "\r", {"EO0\r\n:"}, "EO0\r\n:", {"EO0\r"}},
        EchoCase{"ReplyWithoutEchoIsUntouched", "AB", "\r", {" 5\r\n:"}, " 5\r\n:", {"AB\r"}},
        EchoCase{"EchoAloneBeforeTheMarkLeavesTheMark", "", "\r", {"\r\n:", ":"}, ":", {"\r", "EO0\r"}},
        EchoCase{"NoReplyStaysNull", "AB", "\r", {}, QByteArray(), {"AB\r"}}),
    [](const testing::TestParamInfo<EchoCase> &info) { return info.param.name; });

TEST(SerializedConnection, ReplyBytesAndMessagesKeepTheirStreamOrder)
{
    ScriptedStream stream;
    QList<QByteArray> messages;
    QList<QByteArray> replyAtMessage;
    QObject::connect(&stream, &Connection::messageReceived, [&](QByteArray bytes) {
        messages.append(bytes);
        replyAtMessage.append(stream.reply());
    });
    // Plain and high-bit bytes are interleaved here, so the messageReceived signal fires in the
    // middle of processData. Each time it fires, the reply must hold exactly the bytes that came
    // before it.
    stream.processData(QByteArray("12\xC8\xE9:\xC1", 6));
    EXPECT_EQ(messages, (QList<QByteArray>{"Hi", "A"}));
    // Each message went out once the reply bytes before it were in place.
    EXPECT_EQ(replyAtMessage, (QList<QByteArray>{"12", "12:"}));
    EXPECT_EQ(stream.reply(), "12:");
}

TEST(SerializedConnection, LoaderModeEmitsNothing)
{
    ScriptedStream stream;
    int messages = 0;
    QObject::connect(&stream, &Connection::messageReceived, [&](QByteArray) { ++messages; });
    stream.setLoaderMode(true);
    stream.processData(QByteArray("\xFF\xFE\xC8", 3));
    EXPECT_EQ(messages, 0);
    // In loader mode every byte, including those that would otherwise form a message, stays in the
    // reply unchanged.
    EXPECT_EQ(stream.reply(), QByteArray("\xFF\xFE\xC8", 3));
}

TEST(SerializedConnection, DiscardingDropsReplyBytesOnly)
{
    ScriptedStream stream;
    stream.processData("stale:");
    stream.discardPendingReplies();
    EXPECT_TRUE(stream.reply().isEmpty());
    // A record cut short by the discard still keeps its bytes out of the
    // messages that follow it: the stream's position is not the reply's.
    stream.processData(QByteArray("\x80\x00\x06\x00", 4));
    stream.discardPendingReplies();
    QList<QByteArray> messages;
    QObject::connect(&stream, &Connection::messageReceived, [&](QByteArray bytes) { messages.append(bytes); });
    stream.processData(QByteArray("\xC1\xC2\xC8", 3));
    EXPECT_EQ(messages, QList<QByteArray>{"H"});
}

// Six 1 MiB blocks go past the bound, which is checked at 4 MiB plus one byte. The reply must
// still end with the newest bytes, so trimming removes the oldest.
TEST(SerializedConnection, UnreadReplyBytesStayBounded)
{
    ScriptedStream stream;
    const QByteArray block(1024 * 1024, 'x');
    for (int i = 0; i < 6; ++i)
        stream.processData(block);
    stream.processData("end");
    EXPECT_LE(stream.reply().size(), 4 * 1024 * 1024 + 1);
    EXPECT_TRUE(stream.reply().endsWith("xend"));
}

TEST(SerializedConnection, InitializeStopsTheStreamAndSwitchesEchoOff)
{
    ScriptedStream stream;
    stream.reads = {":", ":"};
    stream.initialize();
    // Initialize writes two control bytes and a carriage return first, then EO0\r, in that order.
    EXPECT_EQ(stream.writes, (QList<QByteArray>{QByteArray("\x0F\x13\r", 3), "EO0\r"}));
}

TEST(SerializedConnection, InitializeLeavesALoaderAlone)
{
    ScriptedStream stream;
    // A connection that reports being in the loader receives no writes at all from initialize.
    stream.inLoader = true;
    stream.initialize();
    EXPECT_TRUE(stream.writes.isEmpty());
}

} // namespace
