#include "connection.h"

#include "ethernetconnection.h"
#include "pciconnection.h"
#include "printednumber.h"
#include "serialconnection.h"

#include <QAbstractEventDispatcher>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QHostInfo>
#include <QScopedValueRollback>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

void registerTypes()
{
    qRegisterMetaType<Connection::Type>("Connection::Type");
    qRegisterMetaType<UnsolicitedType>("UnsolicitedType");
}
Q_CONSTRUCTOR_FUNCTION(registerTypes)

bool endsReply(const QByteArray &reply)
{
    const char last = reply.back();
    return last == ':' || last == '?' || last == '>';
}

// A byte that ends a line, or a download, early: what follows it would
// reach the controller as a command of its own.
bool endsALine(char c)
{
    return uchar(c) < 0x20 || uchar(c) == 0x7F || c == '\\';
}

// An answer whose first or only end mark is the controller's refusal.
bool refuses(const QByteArray &answer)
{
    return answer.startsWith('?') || answer.endsWith('?');
}

// Longer replies are not worth quoting in an error text.
constexpr qsizetype quotedReplyLimit = 99;

// What a command's bytes ask of the controller, which ends a line at each
// carriage return and answers it.
struct Lines {
    qsizetype ends = 0;
    // Bytes after the last carriage return: a line the controller has not
    // seen end. Line feeds alone there are left to the controller, which
    // may end a line at one or take it as white space.
    bool unfinished = false;
    // A line feed after the last carriage return, at which the controller
    // may have ended a line it answers.
    bool lineFeedAfter = false;
};

Lines linesOf(const QByteArray &bytes)
{
    Lines lines;
    lines.ends = bytes.count('\r');
    const char *end = bytes.constData() + bytes.size();
    for (const char *c = bytes.constData() + bytes.lastIndexOf('\r') + 1; c != end; ++c) {
        if (*c == '\n')
            lines.lineFeedAfter = true;
        else
            lines.unfinished = true;
    }
    return lines;
}

} // namespace

Connection::Connection(QObject *parent, const QString &address)
    : QObject(parent)
    , m_address(address)
{
}

Connection::~Connection()
{
    emit disconnected();
}

bool Connection::isConnected()
{
    return false;
}

bool Connection::setBaudRate(qulonglong)
{
    return false;
}

QString Connection::errorString() const
{
    return m_lastError.isNull() ? QStringLiteral("Unknown error") : m_lastError;
}

bool Connection::setTimeout(qulonglong milliseconds)
{
    const qint64 value = qint64(qMin<qulonglong>(milliseconds, std::numeric_limits<qint64>::max()));
    m_timeout = value;
    m_connectTimeout = value;
    return true;
}

bool Connection::isInLoader()
{
    return false;
}

void Connection::initialize()
{
}

bool Connection::write(QByteArray, int)
{
    return false;
}

QByteArray Connection::read(int)
{
    return QByteArray();
}

void Connection::discardPendingReplies()
{
}

void Connection::setDeviceClaim(DeviceClaim)
{
}

void Connection::abortLink()
{
}

void Connection::owedReplyMissed()
{
}

bool Connection::linkDown() const
{
    return false;
}

bool Connection::downloadLinkLost()
{
    if (!linkDown())
        return false;
    m_lastError = QStringLiteral("The link to the controller was lost during the download");
    return true;
}

bool Connection::dropDownloadRemains()
{
    // A client that gave up has nothing written for it.
    if (isInterrupted())
        return false;
    // The wait's own failures are not the command's.
    const QScopedValueRollback<QString> error(m_lastError);
    write("\r", owedReplyWait);
    const QDeadlineTimer deadline(owedReplyWait, Qt::PreciseTimer);
    for (;;) {
        const QByteArray piece = read(int(qMax<qint64>(deadline.remainingTime(), 0)));
        if (isInterrupted())
            return false;
        if (piece.isEmpty() || deadline.hasExpired())
            return true;
    }
}

bool Connection::endUnfinishedLine()
{
    // Nothing more is written for a client that gave up; the next command
    // ends the line.
    if (isInterrupted())
        return false;
    // Cleared first: the write may run a command of its own (a serial port
    // that reopens probes the controller). A dropped link took the line
    // with it.
    m_lineUnfinished = false;
    if (linkDown())
        return true;
    // The write's own failures are not the command's.
    const QScopedValueRollback<QString> error(m_lastError);
    if (!write("\r", owedReplyWait)) {
        m_lineUnfinished = !linkDown();
        return !m_lineUnfinished;
    }
    ++m_answersOwed;
    return true;
}

bool Connection::settleOwedReply()
{
    if (m_downloadRemains) {
        // Cleared first: the drop's own writes may run a command (a serial
        // port that reopens probes the controller).
        m_downloadRemains = false;
        if (!dropDownloadRemains()) {
            m_downloadRemains = true;
            return false;
        }
    }
    // The next command would be read as the rest of that line.
    if (m_lineUnfinished && !endUnfinishedLine()) {
        if (!isInterrupted())
            m_lastError = QStringLiteral("Failed to write!");
        return false;
    }
    if (std::exchange(m_owesReply, false))
        ++m_answersOwed;
    if (m_answersOwed == 0)
        return true;
    // The wait's own read failures are not the command's.
    const QScopedValueRollback<QString> error(m_lastError);
    const QDeadlineTimer deadline(owedReplyWait, Qt::PreciseTimer);
    while (m_answersOwed > 0) {
        const QByteArray piece = read(int(qMax<qint64>(deadline.remainingTime(), 0)));
        // Each answer ends with an end mark; answers that arrive run
        // together count as one, and the rest is then awaited in vain.
        if (!piece.isEmpty() && endsReply(piece)) {
            --m_answersOwed;
            continue;
        }
        if (isInterrupted())
            return false;
        if (piece.isEmpty())
            break;
    }
    if (m_answersOwed == 0)
        return true;
    m_answersOwed = 0;
    owedReplyMissed();
    return true;
}

QByteArray Connection::command(QByteArray command, QByteArray terminator, int timeout)
{
    m_lastCommandWritten = false;
    QByteArray data = command + terminator;
    // A download's data, and steps sent expecting no reply, are not lines
    // the controller answers.
    const bool answered = !m_noReplyExpected && !m_downloadUnderway;
    Lines lines = answered ? linesOf(data) : Lines();
    if (lines.ends > lineEndLimit) {
        m_lastError = QStringLiteral("The command holds %1 line ends; at most %2 are sent at once")
                          .arg(lines.ends)
                          .arg(lineEndLimit);
        return QByteArray();
    }
    // Nothing is written while an earlier reply may still come: it would be
    // read as this command's. A goodbye cut short goes all the same: the
    // link closes after it. A line still unfinished is ended in front of
    // it, so that the goodbye is read as itself.
    if (!settleOwedReply() && !m_goodbye)
        return QByteArray();
    if (std::exchange(m_lineUnfinished, false)) {
        data.prepend('\r');
        ++lines.ends;
    }
    if (!m_keepPendingReplies)
        discardPendingReplies();
    if (!write(data, m_writeWait >= 0 ? m_writeWait : timeout)) {
        // A link restore's own commands may have gone out; this one did not.
        m_lastCommandWritten = false;
        m_lastError = QStringLiteral("Failed to write!");
        abortLink();
        return QByteArray();
    }
    m_lastCommandWritten = true;
    m_lineUnfinished = lines.unfinished;

    QByteArray reply;
    for (;;) {
        const QByteArray piece = read(timeout);
        if (piece.isEmpty()) {
            if (!reply.isEmpty()) {
                m_lastError = QStringLiteral("Received incomplete response");
                if (reply.size() <= quotedReplyLimit)
                    m_lastError += QStringLiteral(": ") + QString::fromUtf8(reply);
            }
            if (answered) {
                // Every line end's answer is still to come. With none, the
                // reply could come only from a controller that ends lines
                // at a line feed.
                m_answersOwed += lines.ends > 0 ? int(lines.ends) : int(lines.lineFeedAfter);
            } else {
                // The reply, or its rest, still comes.
                m_owesReply = !m_noReplyExpected;
            }
            // The unfinished line is ended at once, not when some later
            // command comes; its answer is owed with the rest.
            if (m_lineUnfinished)
                endUnfinishedLine();
            return QByteArray();
        }
        reply += piece;
        if (reply.size() > maxReplySize) {
            // The rest of this reply is still coming; only a new link puts
            // the next reply back in step.
            m_lastError = QStringLiteral("Response longer than %1 bytes").arg(maxReplySize);
            abortLink();
            return QByteArray();
        }
        // Only the end of what has arrived counts: an end mark inside a piece
        // is part of the reply's text.
        if (endsReply(reply)) {
            // The reply answers the first line; the others' answers follow.
            m_answersOwed += int(qMax<qsizetype>(lines.ends - 1, 0));
            if (m_lineUnfinished)
                endUnfinishedLine();
            return reply;
        }
    }
}

QByteArray Connection::quietCommand(const QByteArray &command, const QByteArray &terminator, int timeout)
{
    const QScopedValueRollback<bool> quiet(m_noReplyExpected, true);
    return this->command(command, terminator, timeout);
}

bool Connection::downloadProgram(QByteArray command, QByteArray program, QByteArray)
{
    // The backslash ends a download, so a program cannot carry one.
    if (program.contains('\\')) {
        m_lastError = QStringLiteral("Backslash character encountered in program");
        return false;
    }
    // A line end would end the download command early, and what follows
    // would reach the controller as a command of its own, after which it
    // would wait for program data and take anyone's commands for it.
    if (std::any_of(command.cbegin(), command.cend(), endsALine)) {
        m_lastError = QStringLiteral("Control or backslash character encountered in download command");
        return false;
    }

    const QByteArray answer = openDownload(command);
    // Not written (a link that could not be restored): nothing of it went out.
    if (!lastCommandWritten())
        return false;
    if (!answer.isNull()) {
        m_lastError = refuses(answer)
            ? programRefusal()
            : QStringLiteral("Unable to download program: the controller did not take the download command");
        return false;
    }

    program.replace("\r\n", "\r");
    program.replace('\n', '\r');
    if (!program.endsWith('\r'))
        program += '\r';
    if (downloadDataTaken(program, "\\", QStringLiteral("program")))
        return true;
    // A refusal of the data, or of the download command that came too late
    // to be told from it: either way the controller's error says why.
    if (!lastDownloadReply().isNull() && refuses(lastDownloadReply()))
        m_lastError = programRefusal();
    return false;
}

bool Connection::downloadArray(QByteArray name, QByteArray array, qulonglong start, qulonglong end)
{
    // The backslash ends the data, and a line break ends the header: the
    // rest would reach the controller as commands of their own.
    if (array.contains('\\')) {
        m_lastError = QStringLiteral("Backslash character encountered in array");
        return false;
    }
    if (std::any_of(name.cbegin(), name.cend(), endsALine)) {
        m_lastError = QStringLiteral("Control or backslash character encountered in array name");
        return false;
    }
    // One multi-argument substitution, so a name holding "%2" stays as it is.
    const QByteArray header = QStringLiteral("QD%1[],%2,%3")
                                  .arg(QString::fromUtf8(name), QString::number(start),
                                       end == 0 ? QString() : QString::number(end))
                                  .toLocal8Bit();
    const QByteArray answer = openDownload(header);
    // Not written (a link that could not be restored), or answered: nothing
    // more goes out.
    if (!lastCommandWritten())
        return false;
    if (!answer.isNull()) {
        m_lastError = refuses(answer)
            ? QStringLiteral("Unable to download array: the controller rejected it")
            : QStringLiteral("Unable to download array: the controller did not take the array header");
        return false;
    }
    return downloadDataTaken(array, "\r\\", QStringLiteral("array"));
}

QByteArray Connection::openDownload(const QByteArray &command)
{
    const QString before = m_lastError;
    QByteArray answer;
    {
        // The 50 ms are the controller's to refuse in; the write itself may
        // take as long as any command's, or a busy host fails the download
        // before the controller has seen it.
        const QScopedValueRollback<int> writeWait(m_writeWait, commandTimeout());
        answer = quietCommand(command, "\r", 50);
    }
    if (!lastCommandWritten() || !answer.isNull())
        return answer;
    // The silence is what a download expects, not a failure; half an answer
    // (an echo) keeps its text.
    if (!m_lastError.startsWith(QLatin1String("Received incomplete response")))
        m_lastError = before;

    // The answer may come after the 50 ms. Whatever has come by now answers
    // the command, which the controller then did not take: no data goes out.
    const QScopedValueRollback<QString> error(m_lastError);
    answer = read(0);
    if (answer.isEmpty())
        return QByteArray();
    while (!endsReply(answer) && answer.size() <= maxReplySize) {
        const QByteArray piece = read(owedReplyWait);
        if (piece.isEmpty())
            break;
        answer += piece;
    }
    // The rest of an answer that stopped halfway may still come.
    if (!endsReply(answer))
        m_downloadRemains = true;
    return answer;
}

QString Connection::programRefusal()
{
    // Asked once what the refused download may still bring has been dropped.
    const QByteArray code = command("MG_TC{Z10}", "\r", commandTimeout());
    const qint64 number = code.isEmpty() ? 0 : PrintedNumber::whole(code.chopped(1)).value_or(0);
    return QStringLiteral("Unable to download program: controller error %1").arg(number);
}

bool Connection::downloadDataTaken(const QByteArray &data, const QByteArray &end, const QString &what)
{
    const QString before = m_lastError;
    {
        const QScopedValueRollback<bool> underway(m_downloadUnderway, true);
        // What arrives from now on is read, not dropped before the data goes
        // out: it can only be the download command's late answer.
        const QScopedValueRollback<bool> keep(m_keepPendingReplies, true);
        m_lastDownloadReply = command(data, end, commandTimeout());
    }
    const QByteArray &reply = m_lastDownloadReply;
    // A controller that took the download command answers its data's end
    // with one end mark and nothing else. Anything more answered the
    // download command, which it did not take, and then the data's lines,
    // which it ran as commands.
    if (reply == ":")
        return true;
    if (reply.isNull()) {
        if (!downloadLinkLost() && lastCommandWritten() && m_lastError == before)
            m_lastError = QStringLiteral("Unable to download %1: the controller did not answer its data").arg(what);
    } else if (refuses(reply)) {
        m_lastError = QStringLiteral("Unable to download %1: the controller rejected it").arg(what);
    } else {
        m_lastError = QStringLiteral("Unable to download %1: the controller did not take the download").arg(what);
    }
    // Either way more may come than the one reply owed: the answers to lines
    // run as commands, or a late answer to a data step that got none.
    m_owesReply = false;
    m_downloadRemains = true;
    return false;
}

bool Connection::writeFirmware(QByteArray image)
{
    const QByteArray answer = command(image, "\r", commandTimeout());
    if (!answer.isNull()) {
        if (!answer.endsWith('?'))
            return true;
        m_lastError = QStringLiteral("Unable to download firmware: the controller rejected the image");
        return false;
    }
    // The loader may take the image without a word; then it answers an
    // empty command.
    if (!command(QByteArray(), "\r", commandTimeout()).isNull())
        return true;
    downloadLinkLost();
    return false;
}

bool Connection::downloadFirmware(QByteArray image, bool)
{
    // Loader steps owe nothing: the loader may take a step without a word.
    const QScopedValueRollback<bool> loaderSteps(m_noReplyExpected, true);
    return writeFirmware(image);
}

bool Connection::hexFirmwareDownload(QByteArray image)
{
    command("RJ1", "\r", commandTimeout());
    command("FUC", "\r", commandTimeout());

    image.replace("\r\n", "\r");
    const size_t size = size_t(image.size());
    size_t current = 0;
    for (const QByteArray &record : image.split('\r')) {
        if (record.isEmpty())
            continue;
        if (!record.startsWith(':'))
            return false;
        command("FUH" + record, "\r", commandTimeout());
        current += size_t(record.size()) + 1;
        emit progress(current, size);
    }

    command("RJ0", "\r", commandTimeout());
    // The controller restarts with the new firmware.
    pause(4000);
    return true;
}

bool Connection::isSubscribed(UnsolicitedType)
{
    return false;
}

bool Connection::subscribe(UnsolicitedType)
{
    return false;
}

void Connection::interrupt()
{
    m_interrupted.store(true, std::memory_order_release);
    // A wait in progress sleeps in the thread's event dispatcher; it wakes,
    // finds the flag and ends. A wake-up given before it sleeps is kept.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(thread()))
        dispatcher->wakeUp();
}

void Connection::clearInterrupt()
{
    m_interrupted.store(false, std::memory_order_release);
}

// Serves the thread's event loop until done() holds or the time is up. The
// loop is left by the check after each pass, not by quitting it, which
// would cost the thread a wakeup of its own.
bool Connection::waitLocally(const std::function<bool()> &done, int timeout)
{
    if (done())
        return true;
    const QDeadlineTimer deadline(qMax(timeout, 0), Qt::PreciseTimer);
    QEventLoop loop;
    // Only there to end the wait at the deadline; a timer may fire a little
    // early, so it is started again for what is left.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    while (!deadline.hasExpired() && !isInterrupted()) {
        if (!wake.isActive()) {
            const qint64 left = (deadline.remainingTimeNSecs() + 999999) / 1000000;
            wake.start(int(qBound(qint64(1), left, qint64(std::numeric_limits<int>::max()))));
        }
        loop.processEvents(QEventLoop::WaitForMoreEvents);
        if (done())
            return true;
    }
    // What the kernel holds at the deadline (or the interrupt) still counts.
    loop.processEvents();
    return done();
}

void Connection::pause(int milliseconds)
{
    waitLocally([] { return false; }, milliseconds);
}

int Connection::commandTimeout() const
{
    return int(qBound(qint64(0), m_timeout, qint64(std::numeric_limits<int>::max())));
}

Connection::Type Connection::addressType(const QString &address)
{
    const Type type = textType(address);
    if (type != Unknown || address.isEmpty())
        return type;
    return QHostInfo::fromName(address).error() == QHostInfo::NoError ? Ethernet : Unknown;
}

Connection::Type Connection::textType(const QString &address)
{
    if (address.contains(QLatin1String("COM")) || address.contains(QLatin1String("tty")))
        return Serial;
    if (address.toUpper().contains(QLatin1String("QUARNPCI")))
        return Pci;
    if (!ipv4Address(address).isNull())
        return Ethernet;
    return Unknown;
}

QHostAddress Connection::ipv4Address(const QString &address)
{
    QHostAddress host;
    if (!host.setAddress(address))
        return QHostAddress();
    if (host.protocol() == QAbstractSocket::IPv4Protocol)
        return host;
    // ::ffff:a.b.c.d reaches the IPv4 host a.b.c.d; no other IPv6 address
    // (not even ::, which the conversion would also take) does.
    const Q_IPV6ADDR bytes = host.toIPv6Address();
    for (int i = 0; i < 10; ++i) {
        if (bytes[i] != 0)
            return QHostAddress();
    }
    if (bytes[10] != 0xff || bytes[11] != 0xff)
        return QHostAddress();
    return QHostAddress(host.toIPv4Address());
}

Connection *Connection::fromAddress(QObject *parent, const QString &address, std::shared_ptr<LostLinks> lostLinks)
{
    switch (addressType(address)) {
    case Ethernet:
        return new EthernetConnection(parent, address, std::move(lostLinks));
    case Serial:
        return new SerialConnection(parent, address);
    case Pci:
        return new PciConnection(parent, address);
    case Unknown:
        break;
    }
    return nullptr;
}
