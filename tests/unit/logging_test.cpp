/*
 * Checks that messageHandler writes each message to standard output as one bracketed time stamp,
 * the message text unchanged and one newline, for every message type and for awkward text.
 * captureStdout points file descriptor 1 at a temporary file while the work runs, then reads that
 * file back, so the tests see the raw bytes. The second test installs the handler through Qt and
 * enables debug output for every category, so that both a named category and the default one reach
 * it.
 */
#include "logging.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {

Q_LOGGING_CATEGORY(libraryCategory, "some.library", QtWarningMsg)

// Captures what the handler writes on standard output while work runs.
template <typename Work>
std::string captureStdout(Work work)
{
    // Flushing first keeps bytes that stdio already buffered out of the capture. The flush after
    // work pushes the handler's own buffered output into the file before the descriptor is
    // restored.
    std::fflush(stdout);
    FILE *file = std::tmpfile();
    // The original descriptor is duplicated so that dup2 can put it back afterwards; the copy is
    // then closed.
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    work();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    // After writing, the file position sits at the end, so it is rewound before everything is read
    // back in 1024-byte chunks.
    std::rewind(file);
    char buffer[1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

// Matches a leading stamp such as [09:05:07.123] followed by one space: hours 00 to 23, minutes
// and seconds 00 to 59, and three millisecond digits.
const QRegularExpression stamp(QStringLiteral("^\\[([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d\\.\\d{3}\\] "));

struct LineCase {
    QtMsgType type;
    QString message;
};

class LogLine : public testing::TestWithParam<LineCase> {};

TEST_P(LogLine, IsOneStampTheTextUnchangedAndOneNewline)
{
    const LineCase c = GetParam();
    // A default QMessageLogContext carries no file, line or category, so the output depends only
    // on the type and the message.
    const std::string out = captureStdout([&] { messageHandler(c.type, QMessageLogContext(), c.message); });

    const QString text = QString::fromUtf8(out.data(), int(out.size()));
    const auto match = stamp.match(text);
    ASSERT_TRUE(match.hasMatch()) << out;
    // Everything after the stamp must be the message plus exactly one newline. A message with an
    // embedded newline is therefore neither split nor stamped again, and an empty message yields
    // just the stamp and the newline.
    EXPECT_EQ(text.mid(match.capturedLength()), c.message + "\n");
    // Counting '[' checks that the handler adds only the stamp's bracket; the "[ok]" case adds one
    // more from the message itself.
    EXPECT_EQ(text.count(QLatin1Char('[')), 1 + c.message.count(QLatin1Char('[')));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, LogLine,
    testing::Values(LineCase{QtCriticalMsg, QStringLiteral("Failed to start server!")},
                    LineCase{QtDebugMsg, QStringLiteral("first line\nsecond line")},
                    LineCase{QtWarningMsg, QStringLiteral("")},
                    LineCase{QtInfoMsg, QStringLiteral("Grüße, 100 % [ok]")},
                    LineCase{QtFatalMsg, QStringLiteral("%s %d %n")}));

TEST(LogHandler, DebugMessagesOfEveryCategoryAppearOnceEnabled)
{
    // libraryCategory was declared with QtWarningMsg as its lowest enabled level, so without this
    // rule its qCDebug line would print nothing.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    qInstallMessageHandler(messageHandler);
    const std::string out = captureStdout([] {
        qCDebug(libraryCategory, "from a library");
        qDebug("from the default category");
    });
    // Puts Qt's default handler back so that later tests do not write through messageHandler.
    qInstallMessageHandler(nullptr);

    // The handler ends each line with a newline, so the trailing empty piece is skipped and
    // exactly two lines must remain.
    const QStringList lines = QString::fromStdString(out).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << out;
    EXPECT_TRUE(lines[0].endsWith("] from a library"));
    EXPECT_TRUE(lines[1].endsWith("] from the default category"));
    for (const QString &line : lines)
        EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
}

} // namespace
