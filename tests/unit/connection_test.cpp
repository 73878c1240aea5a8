// The base connection: last-error rules, timeouts, and the command exchange
// and downloads, driven through a scripted transport.
#include "connection.h"
#include "qtprinters.h"
#include "scriptedconnection.h"

#include <QMetaType>

#include <gtest/gtest.h>

#include <deque>
#include <ostream>

namespace {

using tazro::test::ScriptedConnection;

const QByteArray silence;

TEST(Connection, NewConnectionReportsUnknownError)
{
    ScriptedConnection connection;
    EXPECT_EQ(connection.errorString(), "Unknown error");
}

TEST(Connection, FailureTextOutlivesLaterSuccess)
{
    ScriptedConnection connection;
    connection.writable = false;
    EXPECT_TRUE(connection.command("A", "\r", 100).isNull());
    connection.writable = true;
    connection.reads = {":"};
    EXPECT_EQ(connection.command("B", "\r", 100), ":");
    EXPECT_EQ(connection.errorString(), "Failed to write!");
}

TEST(Connection, SetTimeoutSetsBothTimeouts)
{
    ScriptedConnection connection;
    EXPECT_EQ(connection.timeout(), 10000);
    EXPECT_EQ(connection.connectTimeout(), 1000);
    EXPECT_TRUE(connection.setTimeout(2500));
    EXPECT_EQ(connection.timeout(), 2500);
    EXPECT_EQ(connection.connectTimeout(), 2500);
}

TEST(Connection, UnsupportedOperationsFailQuietly)
{
    ScriptedConnection connection;
    EXPECT_FALSE(connection.isConnected());
    EXPECT_FALSE(connection.setBaudRate(115200));
    EXPECT_FALSE(connection.isInLoader());
    EXPECT_FALSE(connection.isSubscribed(UnsolicitedMessage));
    EXPECT_FALSE(connection.subscribe(UnsolicitedMessage));
    EXPECT_EQ(connection.errorString(), "Unknown error");
}

TEST(Connection, DestructionEmitsDisconnected)
{
    auto *connection = new ScriptedConnection;
    int count = 0;
    QObject::connect(connection, &Connection::disconnected, [&count] { ++count; });
    delete connection;
    EXPECT_EQ(count, 1);
}

TEST(Connection, TypesPassBetweenThreads)
{
    EXPECT_TRUE(QMetaType::fromName("Connection::Type").isValid());
    EXPECT_TRUE(QMetaType::fromName("UnsolicitedType").isValid());
}

TEST(CommandExchange, ReplyInPiecesIsReturnedWhole)
{
    ScriptedConnection connection;
    connection.reads = {" 12", ".5\r\n", ":"};
    EXPECT_EQ(connection.command("MG x", "\r", 300), " 12.5\r\n:");
    EXPECT_EQ(connection.writes, QList<QByteArray>{"MG x\r"});
    EXPECT_EQ(connection.writeTimeouts, QList<int>{300});
    EXPECT_EQ(connection.readTimeouts, (QList<int>{300, 300, 300}));
}

TEST(CommandExchange, RejectionIsAReply)
{
    ScriptedConnection connection;
    connection.reads = {"?"};
    const QByteArray reply = connection.command("XQ", "\r", 100);
    EXPECT_FALSE(reply.isNull());
    EXPECT_EQ(reply, "?");
}

TEST(CommandExchange, EndMarkInsideAPieceDoesNotEndTheReply)
{
    ScriptedConnection connection;
    connection.reads = {"a:b", "c>"};
    EXPECT_EQ(connection.command("X", "\r", 100), "a:bc>");
}

TEST(CommandExchange, FailedWriteIsReportedWithoutReading)
{
    ScriptedConnection connection;
    connection.writable = false;
    connection.reads = {":"};
    EXPECT_TRUE(connection.command("X", "\r", 100).isNull());
    EXPECT_EQ(connection.errorString(), "Failed to write!");
    EXPECT_TRUE(connection.readTimeouts.isEmpty());
}

TEST(CommandExchange, SilenceLeavesTheLastErrorAlone)
{
    ScriptedConnection connection;
    connection.setLastError("earlier failure");
    EXPECT_TRUE(connection.command("X", "\r", 100).isNull());
    EXPECT_EQ(connection.errorString(), "earlier failure");
}

TEST(CommandExchange, EmptyPieceCountsAsSilence)
{
    ScriptedConnection connection;
    connection.reads = {QByteArray(""), ":"};
    EXPECT_TRUE(connection.command("X", "\r", 100).isNull());
    EXPECT_EQ(connection.errorString(), "Unknown error");
}

TEST(CommandExchange, WaitingRepliesAreDroppedBeforeEachCommand)
{
    ScriptedConnection connection;
    connection.reads = {":", " 2\r\n:"};
    EXPECT_EQ(connection.command("A", "\r", 100), ":");
    EXPECT_EQ(connection.command("B", "\r", 100), " 2\r\n:");
    EXPECT_EQ(connection.events, (QList<QByteArray>{"discard", "write", "discard", "write"}));
}

TEST(CommandExchange, FailedWriteDropsTheLink)
{
    ScriptedConnection connection;
    connection.writable = false;
    EXPECT_TRUE(connection.command("X", "\r", 100).isNull());
    EXPECT_EQ(connection.events, (QList<QByteArray>{"discard", "write", "abort"}));
}

struct OwedCase {
    const char *name;
    // Reads of the first command, then of the wait for its reply, then of
    // the second command.
    std::deque<QByteArray> reads;
    bool missed;
};

void PrintTo(const OwedCase &c, std::ostream *os)
{
    *os << c.name;
}

class OwedReply : public testing::TestWithParam<OwedCase>
{
};

// A command that ends without its whole reply leaves it owed: the next
// command reads it off before it is written, or gives it up when it does
// not come in time, and gets its own reply either way.
TEST_P(OwedReply, IsReadOffBeforeTheNextCommandIsWritten)
{
    ScriptedConnection connection;
    connection.reads = GetParam().reads;
    EXPECT_TRUE(connection.command("A", "\r", 100).isNull());
    EXPECT_EQ(connection.command("B", "\r", 100), " 2\r\n:");
    EXPECT_EQ(connection.writes, (QList<QByteArray>{"A\r", "B\r"}));
    EXPECT_TRUE(connection.reads.empty());
    const QList<QByteArray> settled{"discard", "write", "discard", "write"};
    const QList<QByteArray> missed{"discard", "write", "missed", "discard", "write"};
    EXPECT_EQ(connection.events, GetParam().missed ? missed : settled);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, OwedReply,
    testing::Values(OwedCase{"TimedOut", {silence, " 1\r\n:", " 2\r\n:"}, false},
                    OwedCase{"ComesInPieces", {silence, " 1", ".0000\r\n:", " 2\r\n:"}, false},
                    OwedCase{"RestOfAnIncompleteReply", {" 1", silence, "\r\n:", " 2\r\n:"}, false},
                    OwedCase{"NeverComes", {silence, silence, " 2\r\n:"}, true},
                    OwedCase{"OnlyPartlyComes", {silence, " 1\r", silence, " 2\r\n:"}, true}),
    [](const testing::TestParamInfo<OwedCase> &info) { return info.param.name; });

// An interrupt ends the wait for an owed reply: the command is not written,
// and the reply is still awaited before the next one.
TEST(OwedReply, InterruptedWaitSendsNothingAndKeepsTheReplyOwed)
{
    ScriptedConnection connection;
    connection.reads = {silence, silence, " 1\r\n:", " 3\r\n:"};
    EXPECT_TRUE(connection.command("A", "\r", 100).isNull());
    connection.interrupt();
    EXPECT_TRUE(connection.command("B", "\r", 100).isNull());
    EXPECT_EQ(connection.writes, QList<QByteArray>{"A\r"});
    connection.clearInterrupt();
    EXPECT_EQ(connection.command("C", "\r", 100), " 3\r\n:");
    EXPECT_EQ(connection.writes, (QList<QByteArray>{"A\r", "C\r"}));
    EXPECT_FALSE(connection.events.contains("missed"));
}

// Steps sent expecting no reply leave nothing owed: the download's data
// goes out at once and its answer is its own.
TEST(OwedReply, StepsExpectingNoReplyOweNothing)
{
    ScriptedConnection connection;
    connection.reads = {silence, silence, ":", silence, silence, ":"};
    EXPECT_TRUE(connection.downloadProgram("DL", "A", QByteArray()));
    EXPECT_TRUE(connection.downloadArray("a", "1", 0, 0));
    EXPECT_TRUE(connection.reads.empty());
    EXPECT_FALSE(connection.events.contains("missed"));
}

struct LinesCase {
    const char *name;
    QByteArray command;
    QByteArray terminator;
    // Reads of the command, then of the wait before the next command, then
    // of the next command.
    std::deque<QByteArray> reads;
    QByteArray reply;
    // What goes out after the command, before the next one.
    QList<QByteArray> between;
    bool missed;
};

void PrintTo(const LinesCase &c, std::ostream *os)
{
    *os << c.name;
}

class CommandLines : public testing::TestWithParam<LinesCase>
{
};

// Every carriage return the command writes ends a line the controller
// answers, and the caller's reply ends at the first answer: the others are
// read off before the next command is written. A line left without its
// carriage return is ended first, and its answer read off too. Either way
// the next command goes out as itself and gets its own reply.
TEST_P(CommandLines, LeaveNothingForTheNextCommand)
{
    const LinesCase &c = GetParam();
    ScriptedConnection connection;
    connection.reads = c.reads;
    EXPECT_EQ(connection.command(c.command, c.terminator, 100), c.reply);
    EXPECT_EQ(connection.command("B", "\r", 100), " 2\r\n:");
    EXPECT_TRUE(connection.reads.empty());
    const QList<QByteArray> writes = QList<QByteArray>{c.command + c.terminator} + c.between + QList<QByteArray>{"B\r"};
    EXPECT_EQ(connection.writes, writes);
    EXPECT_EQ(connection.events.contains("missed"), c.missed);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLines,
    testing::Values(
        LinesCase{"NoTerminator", "A", "", {silence, " 1\r\n:", " 2\r\n:"}, QByteArray(), {"\r"}, false},
        // Nothing went out: nothing is owed.
        LinesCase{"NothingAtAll", "", "", {silence, " 2\r\n:"}, QByteArray(), {}, false},
        // A controller that ends lines at a line feed answers it; the
        // carriage return then ends an empty line.
        LinesCase{"LineFeedAnswered", "A", "\n", {" 1\r\n:", ":", " 2\r\n:"}, " 1\r\n:", {"\r"}, false},
        // One that does not answers the line once the carriage return ends it;
        // the reply it might yet have given is awaited too, and given up.
        LinesCase{"LineFeedNotAnswered", "A", "\n", {silence, " 1\r\n:", silence, " 2\r\n:"}, QByteArray(), {"\r"},
                  true},
        // A line feed alone after the line end is the controller's affair.
        LinesCase{"CarriageReturnLineFeed", "A", "\r\n", {" 1\r\n:", " 2\r\n:"}, " 1\r\n:", {}, false},
        LinesCase{"SeveralInTheTerminator", "A", "\r\r\r", {" 1\r\n:", ":", ":", " 2\r\n:"}, " 1\r\n:", {}, false},
        LinesCase{"OneInTheText", "A\rSLOW", "\r", {" 1\r\n:", " 9\r\n:", " 2\r\n:"}, " 1\r\n:", {}, false},
        LinesCase{"OneInTheTextAndNoTerminator", "A\rSLOW", "", {" 1\r\n:", " 9\r\n:", " 2\r\n:"}, " 1\r\n:",
                  {"\r"}, false},
        LinesCase{"SeveralAndNoReply", "A", "\r\r", {silence, " 1\r\n:", ":", " 2\r\n:"}, QByteArray(), {}, false},
        LinesCase{"SeveralAndTheRestInPieces", "A", "\r\r\r", {" 1\r\n:", "1", "\r\n:", ":", " 2\r\n:"}, " 1\r\n:",
                  {}, false},
        // One that never comes is given up on, as an owed reply is.
        LinesCase{"SeveralOfWhichOneNeverComes", "A", "\r\r\r", {" 1\r\n:", ":", silence, " 2\r\n:"}, " 1\r\n:",
                  {}, true}),
    [](const testing::TestParamInfo<LinesCase> &info) { return info.param.name; });

struct TooManyLinesCase {
    const char *name;
    QByteArray command;
    QByteArray terminator;
};

void PrintTo(const TooManyLinesCase &c, std::ostream *os)
{
    *os << c.name;
}

class TooManyLines : public testing::TestWithParam<TooManyLinesCase>
{
};

// A command whose answers could not all be awaited within the bound is
// refused before anything is written; the next command is not held up.
TEST_P(TooManyLines, AreRefusedBeforeAnythingIsWritten)
{
    const TooManyLinesCase &c = GetParam();
    ScriptedConnection connection;
    connection.reads = {" 2\r\n:"};
    EXPECT_TRUE(connection.command(c.command, c.terminator, 100).isNull());
    EXPECT_TRUE(connection.writes.isEmpty());
    EXPECT_EQ(connection.errorString(),
              QString("The command holds %1 line ends; at most %2 are sent at once")
                  .arg(c.command.count('\r') + c.terminator.count('\r'))
                  .arg(Connection::lineEndLimit));
    EXPECT_EQ(connection.command("B", "\r", 100), " 2\r\n:");
    EXPECT_EQ(connection.writes, QList<QByteArray>{"B\r"});
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TooManyLines,
    testing::Values(TooManyLinesCase{"MebibyteTerminator", "MG 1", QByteArray(1024 * 1024, '\r')},
                    TooManyLinesCase{"OneOverTheLimit", "MG 1", QByteArray(Connection::lineEndLimit + 1, '\r')},
                    TooManyLinesCase{"InTheText", QByteArray(Connection::lineEndLimit, '\r') + "MG 1", "\r"}),
    [](const testing::TestParamInfo<TooManyLinesCase> &info) { return info.param.name; });

TEST(CommandLines, AsManyAsTheLimitAreSent)
{
    ScriptedConnection connection;
    connection.reads = {":"};
    EXPECT_EQ(connection.command("A", QByteArray(Connection::lineEndLimit, '\r'), 100), ":");
    EXPECT_EQ(connection.writes.size(), 1);
}

// A line left unfinished is ended as soon as its command is done, unless
// its client has given up: nothing more is written for that client, nor for
// the next command while it has given up too. The next command ends the
// line and reads its answer off.
TEST(CommandLines, InterruptedCommandLeavesTheLineToTheNextCommand)
{
    ScriptedConnection connection;
    connection.reads = {silence, " 1\r\n:", " 3\r\n:"};
    connection.interrupt();
    EXPECT_TRUE(connection.command("A", "", 100).isNull());
    EXPECT_TRUE(connection.command("B", "\r", 100).isNull());
    EXPECT_EQ(connection.writes, QList<QByteArray>{"A"});
    connection.clearInterrupt();
    EXPECT_EQ(connection.command("C", "\r", 100), " 3\r\n:");
    EXPECT_EQ(connection.writes, (QList<QByteArray>{"A", "\r", "C\r"}));
}

// A goodbye that a stop cuts short goes out without waiting for what is
// owed; a line still unfinished is ended in front of it, so that the
// controller reads the goodbye as itself.
TEST(CommandLines, AGoodbyeCutShortEndsTheUnfinishedLineFirst)
{
    ScriptedConnection connection;
    connection.interrupt();
    EXPECT_TRUE(connection.command("A", "", 100).isNull());
    connection.sayGoodbye();
    connection.command("CFA", "\r", 100);
    EXPECT_EQ(connection.writes, (QList<QByteArray>{"A", "\rCFA\r"}));
}

// A download's data holds line ends of its own, which the controller takes
// as data: they ask for no answers, and a program longer than the limit
// goes out.
TEST(CommandLines, DownloadDataAsksForNoAnswers)
{
    ScriptedConnection connection;
    const QByteArray program = QByteArray("A\r").repeated(Connection::lineEndLimit * 2);
    connection.reads = {silence, silence, ":", " 2\r\n:"};
    EXPECT_TRUE(connection.downloadProgram("DL", program, QByteArray()));
    EXPECT_EQ(connection.command("B", "\r", 100), " 2\r\n:");
    EXPECT_EQ(connection.writes, (QList<QByteArray>{"DL\r", program + "\\", "B\r"}));
}

struct ReplySizeCase {
    const char *name;
    QList<QByteArray> pieces;
    bool taken;
    qsizetype readsLeft;
};

void PrintTo(const ReplySizeCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReplySize : public testing::TestWithParam<ReplySizeCase>
{
};

// A reply may be as long as the bound; one byte more fails the command and
// drops the link, whatever ends it, and nothing more is read.
TEST_P(ReplySize, IsBounded)
{
    const ReplySizeCase &c = GetParam();
    ScriptedConnection connection;
    connection.reads.assign(c.pieces.begin(), c.pieces.end());
    const QByteArray reply = connection.command("X", "\r", 100);
    EXPECT_EQ(qsizetype(connection.reads.size()), c.readsLeft);
    if (c.taken) {
        EXPECT_EQ(reply, c.pieces.join().left(Connection::maxReplySize));
        EXPECT_FALSE(connection.events.contains("abort"));
        return;
    }
    EXPECT_TRUE(reply.isNull());
    EXPECT_EQ(connection.errorString(), "Response longer than 4194304 bytes");
    EXPECT_EQ(connection.events.last(), "abort");
}

const QByteArray mebibyte(1024 * 1024, 'x');

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplySize,
    testing::Values(
        ReplySizeCase{"ExactlyTheBound", {QByteArray(Connection::maxReplySize - 1, 'x'), ":"}, true, 0},
        ReplySizeCase{"OneByteOver", {QByteArray(Connection::maxReplySize, 'x'), ":"}, false, 0},
        ReplySizeCase{"Endless", {mebibyte, mebibyte, mebibyte, mebibyte, mebibyte, mebibyte, ":"}, false, 2},
        ReplySizeCase{"OnePieceOver", {QByteArray(Connection::maxReplySize + 1, ':')}, false, 0}),
    [](const testing::TestParamInfo<ReplySizeCase> &info) { return info.param.name; });

struct IncompleteCase {
    int length;
    bool quoted;
};

class IncompleteReply : public testing::TestWithParam<IncompleteCase>
{
};

TEST_P(IncompleteReply, IsReportedWithItsText)
{
    const QByteArray partial(GetParam().length, 'x');
    ScriptedConnection connection;
    connection.reads = {partial, silence};
    EXPECT_TRUE(connection.command("X", "\r", 100).isNull());
    const QString expected = GetParam().quoted
        ? "Received incomplete response: " + QString::fromUtf8(partial)
        : QString("Received incomplete response");
    EXPECT_EQ(connection.errorString(), expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, IncompleteReply,
                         testing::Values(IncompleteCase{3, true}, IncompleteCase{99, true},
                                         IncompleteCase{100, false}));

struct ProgramCase {
    const char *name;
    QByteArray program;
    QByteArray sent;
};

class ProgramDownload : public testing::TestWithParam<ProgramCase>
{
};

TEST_P(ProgramDownload, SendsNormalisedLinesAndTerminator)
{
    ScriptedConnection connection;
    connection.reads = {silence, silence, ":"};
    EXPECT_TRUE(connection.downloadProgram("DL", GetParam().program, "ignored"));
    EXPECT_EQ(connection.writes, (QList<QByteArray>{"DL\r", GetParam().sent + "\\"}));
    // The opening's write may take as long as any command's; only its
    // refusal is awaited 50 ms.
    EXPECT_EQ(connection.writeTimeouts, (QList<int>{10000, 10000}));
    ASSERT_FALSE(connection.readTimeouts.isEmpty());
    EXPECT_EQ(connection.readTimeouts.first(), 50);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramDownload,
    testing::Values(ProgramCase{"MixedLineEnds", "A\nB\r\nC", "A\rB\rC\r"},
                    ProgramCase{"EndsWithNewline", "A\r\nB\n", "A\rB\r"},
                    ProgramCase{"LoneCarriageReturns", "A\rB\r", "A\rB\r"},
                    ProgramCase{"Empty", "", "\r"}),
    [](const testing::TestParamInfo<ProgramCase> &info) { return info.param.name; });

TEST(ProgramDownload, BackslashIsRefusedBeforeAnythingIsSent)
{
    ScriptedConnection connection;
    EXPECT_FALSE(connection.downloadProgram("DL", "A\rMG \"\\\"\r", QByteArray()));
    EXPECT_TRUE(connection.writes.isEmpty());
    EXPECT_EQ(connection.errorString(), "Backslash character encountered in program");
}

TEST(ProgramDownload, RejectedCommandReportsTheControllerError)
{
    ScriptedConnection connection;
    connection.reads = {"?", " 7\r\n:"};
    EXPECT_FALSE(connection.downloadProgram("DL", "A\r", QByteArray()));
    EXPECT_EQ(connection.writes, (QList<QByteArray>{"DL\r", "MG_TC{Z10}\r"}));
    // The opening's write may take as long as any command's; only its
    // refusal is awaited 50 ms.
    EXPECT_EQ(connection.writeTimeouts, (QList<int>{10000, 10000}));
    EXPECT_EQ(connection.errorString(), "Unable to download program: controller error 7");
}

TEST(ProgramDownload, UnreadableErrorCodeIsZero)
{
    ScriptedConnection connection;
    connection.reads = {"?", "abc:"};
    EXPECT_FALSE(connection.downloadProgram("DL", "A\r", QByteArray()));
    EXPECT_EQ(connection.errorString(), "Unable to download program: controller error 0");
}

struct ErrorCodeCase {
    const char *name;
    QByteArray reply;
    QString text;
};

class ProgramErrorCode : public testing::TestWithParam<ErrorCodeCase>
{
};

// The code is a number the controller prints; what is no whole number, or
// none that fits, reads as 0.
TEST_P(ProgramErrorCode, IsReadSafely)
{
    ScriptedConnection connection;
    connection.reads = {"?", GetParam().reply};
    EXPECT_FALSE(connection.downloadProgram("DL", "A\r", QByteArray()));
    EXPECT_EQ(connection.errorString(), "Unable to download program: controller error " + GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Codes, ProgramErrorCode,
                         testing::Values(ErrorCodeCase{"WithFraction", " 7.0000\r\n:", "7"},
                                         ErrorCodeCase{"Negative", "-3\r\n:", "-3"},
                                         ErrorCodeCase{"Huge", "1e20\r\n:", "0"},
                                         ErrorCodeCase{"NotANumber", "nan\r\n:", "0"},
                                         ErrorCodeCase{"HalfANumber", "7 apples\r\n:", "0"}),
                         [](const testing::TestParamInfo<ErrorCodeCase> &info) { return info.param.name; });

TEST(ProgramDownload, OtherAnswerFailsWithItsReason)
{
    ScriptedConnection connection;
    connection.reads = {"12:"};
    EXPECT_FALSE(connection.downloadProgram("DL", "A\r", QByteArray()));
    EXPECT_EQ(connection.writes, QList<QByteArray>{"DL\r"});
    EXPECT_EQ(connection.errorString(), "Unable to download program: the controller did not take the download command");
}

TEST(ProgramDownload, FailsWhenTheDataPhaseGetsNoReply)
{
    ScriptedConnection connection;
    connection.reads = {silence, silence};
    EXPECT_FALSE(connection.downloadProgram("DL", "A\r", QByteArray()));
    EXPECT_EQ(connection.writes.size(), 2);
}

TEST(ProgramDownload, EchoInTheFirstStepLeavesItsTextButGoesOn)
{
    ScriptedConnection connection;
    connection.reads = {"DL", silence, silence, ":"};
    EXPECT_TRUE(connection.downloadProgram("DL", "A", QByteArray()));
    EXPECT_EQ(connection.errorString(), "Received incomplete response: DL");
}

struct ArrayCase {
    const char *name;
    QByteArray array;
    qulonglong start;
    qulonglong end;
    QByteArray header;
};

class ArrayDownload : public testing::TestWithParam<ArrayCase>
{
};

TEST_P(ArrayDownload, SendsHeaderThenData)
{
    const ArrayCase &c = GetParam();
    ScriptedConnection connection;
    connection.reads = {silence, silence, ":"};
    EXPECT_TRUE(connection.downloadArray(c.array, "1,2,3", c.start, c.end));
    EXPECT_EQ(connection.writes, (QList<QByteArray>{c.header + "\r", "1,2,3\r\\"}));
    // The opening's write may take as long as any command's; only its
    // refusal is awaited 50 ms.
    EXPECT_EQ(connection.writeTimeouts, (QList<int>{10000, 10000}));
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ArrayDownload,
    testing::Values(ArrayCase{"WholeArray", "pos", 0, 0, "QDpos[],0,"},
                    ArrayCase{"Range", "pos", 2, 5, "QDpos[],2,5"},
                    ArrayCase{"StartOnly", "pos", 3, 0, "QDpos[],3,"},
                    ArrayCase{"NameWithPlaceholder", "a%2", 1, 4, "QDa%2[],1,4"}),
    [](const testing::TestParamInfo<ArrayCase> &info) { return info.param.name; });

TEST(ArrayDownload, AnsweredHeaderStopsTheDownload)
{
    ScriptedConnection connection;
    connection.reads = {"?"};
    EXPECT_FALSE(connection.downloadArray("pos", "1,2", 0, 0));
    EXPECT_EQ(connection.writes, QList<QByteArray>{"QDpos[],0,\r"});
    EXPECT_EQ(connection.errorString(), "Unable to download array: the controller rejected it");
}

TEST(ArrayDownload, FailsWhenTheDataGetsNoReply)
{
    ScriptedConnection connection;
    connection.reads = {silence, silence};
    EXPECT_FALSE(connection.downloadArray("pos", "1,2", 0, 0));
}

const QString programRejected = "Unable to download program: the controller rejected it";
const QString arrayRejected = "Unable to download array: the controller rejected it";
const QString linkLost = "The link to the controller was lost during the download";

// Starts a program or an array download of one line, "A" or "1", whose data
// phase is answered by the script.
bool download(ScriptedConnection &connection, bool program)
{
    return program ? connection.downloadProgram("DL", "A", QByteArray()) : connection.downloadArray("a", "1", 0, 0);
}

struct FailedDownloadCase {
    const char *name;
    bool program;
    // Reads of the download, of the wait before the next command, then of
    // the next command.
    std::deque<QByteArray> reads;
    QString error;
    // A refused program asks for the controller's error code, once what the
    // download may still bring has been dropped.
    bool asksCode = false;
};

void PrintTo(const FailedDownloadCase &c, std::ostream *os)
{
    *os << c.name;
}

class FailedDownload : public testing::TestWithParam<FailedDownloadCase>
{
};

// A download whose data is answered with '?', with more than its one end
// mark, or not at all, has failed. The controller may still be answering
// what it took for commands (a refusal that came late), and its input may
// still hold the end mark: the next command ends that input with a carriage
// return and drops all that comes, until the link is quiet, before it is
// written.
TEST_P(FailedDownload, FailsAndLeavesNothingForTheNextCommand)
{
    const FailedDownloadCase &c = GetParam();
    ScriptedConnection connection;
    connection.reads = c.reads;
    EXPECT_FALSE(download(connection, c.program));
    EXPECT_EQ(connection.errorString(), c.error);
    EXPECT_EQ(connection.command("B", "\r", 100), " 2\r\n:");
    EXPECT_TRUE(connection.reads.empty());
    QList<QByteArray> writes{c.program ? "DL\r" : "QDa[],0,\r", c.program ? "A\r\\" : "1\r\\", "\r"};
    if (c.asksCode)
        writes.append("MG_TC{Z10}\r");
    writes.append("B\r");
    EXPECT_EQ(connection.writes, writes);
    EXPECT_FALSE(connection.events.contains("missed"));
}

const QString programError5 = "Unable to download program: controller error 5";

INSTANTIATE_TEST_SUITE_P(
    Downloads, FailedDownload,
    testing::Values(
        FailedDownloadCase{"ProgramRefused", true, {silence, silence, "?", silence, " 5\r\n:", " 2\r\n:"},
                           programError5, true},
        FailedDownloadCase{"ArrayRefused", false, {silence, silence, "?", silence, " 2\r\n:"}, arrayRejected},
        FailedDownloadCase{"ProgramRefusedLate",
                           true,
                           {silence, silence, "?", " 1\r\n:", ":", silence, " 5\r\n:", " 2\r\n:"},
                           programError5,
                           true},
        FailedDownloadCase{"ArrayRefusedLate", false, {silence, silence, "?", " 1\r\n", ":", silence, " 2\r\n:"},
                           arrayRejected},
        // The late refusal and the answer to the line run as a command, read
        // as one: once an accepted reply.
        FailedDownloadCase{"ProgramRefusedLateInOnePiece",
                           true,
                           {silence, silence, "?: 1\r\n:", silence, " 5\r\n:", " 2\r\n:"},
                           programError5,
                           true},
        FailedDownloadCase{"ArrayRefusedLateInOnePiece", false, {silence, silence, "?:", silence, " 2\r\n:"},
                           arrayRejected},
        // The download command answered late, and otherwise than with '?'.
        FailedDownloadCase{"ProgramAnsweredTwice", true, {silence, silence, "::", silence, " 2\r\n:"},
                           "Unable to download program: the controller did not take the download"},
        FailedDownloadCase{"ProgramNotAnswered", true, {silence, silence, silence, " 1\r\n:", ":", silence, " 2\r\n:"},
                           "Unable to download program: the controller did not answer its data"}),
    [](const testing::TestParamInfo<FailedDownloadCase> &info) { return info.param.name; });

// A client that gives up while the next command drops what is left of a
// failed download ends that wait; its command is not written, and the next
// one drops what is left once more.
TEST(FailedDownload, InterruptedWaitSendsNothingAndDropsAgainNextTime)
{
    ScriptedConnection connection;
    connection.reads = {silence, silence, "?", " 1\r\n:", silence, " 3\r\n:"};
    EXPECT_FALSE(connection.downloadArray("a", "1", 0, 0));
    connection.interrupt();
    EXPECT_TRUE(connection.command("B", "\r", 100).isNull());
    connection.clearInterrupt();
    EXPECT_EQ(connection.command("C", "\r", 100), " 3\r\n:");
    EXPECT_EQ(connection.writes, (QList<QByteArray>{"QDa[],0,\r", "1\r\\", "\r", "C\r"}));
    EXPECT_TRUE(connection.reads.empty());
}

struct AnsweredOpeningCase {
    const char *name;
    bool program;
    // Reads after the 50 ms of silence.
    std::deque<QByteArray> reads;
    QList<QByteArray> writes;
    QString error;
};

void PrintTo(const AnsweredOpeningCase &c, std::ostream *os)
{
    *os << c.name;
}

class AnsweredOpening : public testing::TestWithParam<AnsweredOpeningCase>
{
};

// The download command or the array header answered after the 50 ms but
// before the data goes out: the controller did not take it, and no data
// goes out.
TEST_P(AnsweredOpening, SendsNoData)
{
    const AnsweredOpeningCase &c = GetParam();
    ScriptedConnection connection;
    connection.reads = c.reads;
    connection.reads.push_front(silence);
    EXPECT_FALSE(download(connection, c.program));
    EXPECT_EQ(connection.writes, c.writes);
    EXPECT_EQ(connection.errorString(), c.error);
    EXPECT_TRUE(connection.reads.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, AnsweredOpening,
    testing::Values(
        AnsweredOpeningCase{"ProgramRefused", true, {"?", " 7\r\n:"}, {"DL\r", "MG_TC{Z10}\r"},
                            "Unable to download program: controller error 7"},
        AnsweredOpeningCase{"ProgramAnsweredInPieces", true, {" 1", "2\r\n:"}, {"DL\r"},
                            "Unable to download program: the controller did not take the download command"},
        AnsweredOpeningCase{"ArrayRefused", false, {"?"}, {"QDa[],0,\r"}, arrayRejected}),
    [](const testing::TestParamInfo<AnsweredOpeningCase> &info) { return info.param.name; });

struct CommandFieldCase {
    const char *name;
    QByteArray command;
};

class SmuggledCommand : public testing::TestWithParam<CommandFieldCase>
{
};

// A download command holding a line end, a backslash or another control
// byte would carry a second command: nothing is written.
TEST_P(SmuggledCommand, IsRefusedBeforeAnythingIsWritten)
{
    ScriptedConnection connection;
    connection.reads = {silence, silence, ":"};
    EXPECT_FALSE(connection.downloadProgram(GetParam().command, "A", QByteArray()));
    EXPECT_TRUE(connection.writes.isEmpty());
    EXPECT_EQ(connection.errorString(), "Control or backslash character encountered in download command");
}

INSTANTIATE_TEST_SUITE_P(Commands, SmuggledCommand,
                         testing::Values(CommandFieldCase{"CarriageReturn", "MG 1\rDL"},
                                         CommandFieldCase{"LineFeed", "MG 1\nDL"},
                                         CommandFieldCase{"TrailingCarriageReturn", "DL\r"},
                                         CommandFieldCase{"Backslash", "DL\\"},
                                         CommandFieldCase{"Nul", QByteArray("DL\0", 3)},
                                         CommandFieldCase{"Escape", "DL\x1b"},
                                         CommandFieldCase{"Delete", "DL\x7f"}),
                         [](const testing::TestParamInfo<CommandFieldCase> &info) { return info.param.name; });

// A download whose first step cannot be written (its link could not be
// restored) fails as a command does and writes nothing more.
TEST(FailedDownload, UnwrittenFirstStepWritesNothingMore)
{
    for (const bool program : {true, false}) {
        ScriptedConnection connection;
        connection.writable = false;
        connection.reads = {silence, ":"};
        EXPECT_FALSE(download(connection, program));
        EXPECT_EQ(connection.errorString(), "Failed to write!");
        EXPECT_EQ(connection.events, (QList<QByteArray>{"discard", "write", "abort"}));
    }
}

// A link lost after the first step is not restored under the download: the
// data is not written, and the download says the link was lost.
TEST(FailedDownload, LinkLostAfterTheFirstStepIsReported)
{
    for (const bool program : {true, false}) {
        ScriptedConnection connection;
        connection.writesBeforeDrop = 1;
        connection.reads = {silence, silence, ":"};
        EXPECT_FALSE(download(connection, program));
        EXPECT_EQ(connection.errorString(), linkLost);
        EXPECT_EQ(connection.writes.size(), 1);
    }
}

struct SmuggledArrayCase {
    const char *name;
    QByteArray arrayName;
    QByteArray data;
    QString error;
};

void PrintTo(const SmuggledArrayCase &c, std::ostream *os)
{
    *os << c.name;
}

class SmuggledArray : public testing::TestWithParam<SmuggledArrayCase>
{
};

const QString badName = "Control or backslash character encountered in array name";

// The backslash ends the data, and a line break ends the header: either
// would let the rest reach the controller as commands. Nothing is written.
TEST_P(SmuggledArray, IsRefusedBeforeAnythingIsWritten)
{
    const SmuggledArrayCase &c = GetParam();
    ScriptedConnection connection;
    connection.reads = {silence, ":"};
    EXPECT_FALSE(connection.downloadArray(c.arrayName, c.data, 0, 0));
    EXPECT_TRUE(connection.writes.isEmpty());
    EXPECT_EQ(connection.errorString(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Arrays, SmuggledArray,
    testing::Values(
        SmuggledArrayCase{"DataWithBackslash", "a", "1,2\\MG 1\r3", "Backslash character encountered in array"},
        SmuggledArrayCase{"DataEndingInBackslash", "a", "1,2\\", "Backslash character encountered in array"},
        SmuggledArrayCase{"NameWithCarriageReturn", "a\rMG 1\rb", "1", badName},
        SmuggledArrayCase{"NameWithLineFeed", "a\nMG 1\nb", "1", badName},
        SmuggledArrayCase{"NameWithBackslash", "a\\b", "1", badName},
        SmuggledArrayCase{"NameWithNul", QByteArray("a\0b", 3), "1", badName},
        SmuggledArrayCase{"NameWithEscape", "a\x1b" "b", "1", badName},
        SmuggledArrayCase{"NameWithDelete", "a\x7f", "1", badName}),
    [](const testing::TestParamInfo<SmuggledArrayCase> &info) { return info.param.name; });

// Line breaks and NUL bytes in the data are the data's own.
TEST(ArrayDownload, LineBreaksAndNulInTheDataGoOutUnchanged)
{
    ScriptedConnection connection;
    connection.reads = {silence, silence, ":"};
    const QByteArray data("1,2\r3,\n4\0", 9);
    EXPECT_TRUE(connection.downloadArray("a_1", data, 0, 0));
    EXPECT_EQ(connection.writes, (QList<QByteArray>{"QDa_1[],0,\r", data + "\r\\"}));
}

struct ImageCase {
    const char *name;
    std::deque<QByteArray> reads;
    bool taken;
    QList<QByteArray> writes;
};

void PrintTo(const ImageCase &c, std::ostream *os)
{
    *os << c.name;
}

class PlainImage : public testing::TestWithParam<ImageCase>
{
};

// An image answered with '?' was refused; one taken in silence is
// confirmed by an empty command.
TEST_P(PlainImage, IsJudgedByItsAnswer)
{
    const ImageCase &c = GetParam();
    ScriptedConnection connection;
    connection.reads = c.reads;
    EXPECT_EQ(connection.downloadFirmware("IMAGE", false), c.taken);
    EXPECT_EQ(connection.writes, c.writes);
    if (!c.taken) {
        EXPECT_EQ(connection.errorString(), "Unable to download firmware: the controller rejected the image");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, PlainImage,
    testing::Values(ImageCase{"Taken", {":"}, true, {"IMAGE\r"}},
                    ImageCase{"Refused", {"?"}, false, {"IMAGE\r"}},
                    ImageCase{"RefusedAfterOutput", {"E12\r\n?"}, false, {"IMAGE\r"}},
                    ImageCase{"TakenInSilence", {silence, ":"}, true, {"IMAGE\r", "\r"}}),
    [](const testing::TestParamInfo<ImageCase> &info) { return info.param.name; });

} // namespace
