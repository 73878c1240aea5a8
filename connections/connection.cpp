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

// Longer replies are not worth quoting in an error text.
constexpr qsizetype quotedReplyLimit = 99;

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
    if (!m_owesReply)
        return true;
    // The wait's own read failures are not the command's.
    const QScopedValueRollback<QString> error(m_lastError);
    const QDeadlineTimer deadline(owedReplyWait, Qt::PreciseTimer);
    for (;;) {
        const QByteArray piece = read(int(qMax<qint64>(deadline.remainingTime(), 0)));
        if (!piece.isEmpty() && endsReply(piece)) {
            m_owesReply = false;
            return true;
        }
        if (isInterrupted())
            return false;
        if (piece.isEmpty())
            break;
    }
    m_owesReply = false;
    owedReplyMissed();
    return true;
}

QByteArray Connection::command(QByteArray command, QByteArray terminator, int timeout)
{
    m_lastCommandWritten = false;
    // Nothing is written while an earlier reply may still come: it would be
    // read as this command's. A goodbye cut short goes all the same: the
    // link closes after it.
    if (!settleOwedReply() && !m_goodbye)
        return QByteArray();
    discardPendingReplies();
    if (!write(command + terminator, timeout)) {
        // A link restore's own commands may have gone out; this one did not.
        m_lastCommandWritten = false;
        m_lastError = QStringLiteral("Failed to write!");
        abortLink();
        return QByteArray();
    }
    m_lastCommandWritten = true;

    QByteArray reply;
    for (;;) {
        const QByteArray piece = read(timeout);
        if (piece.isEmpty()) {
            if (!reply.isEmpty()) {
                m_lastError = QStringLiteral("Received incomplete response");
                if (reply.size() <= quotedReplyLimit)
                    m_lastError += QStringLiteral(": ") + QString::fromUtf8(reply);
            }
            // The reply, or its rest, still comes.
            m_owesReply = !m_noReplyExpected;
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
        if (endsReply(reply))
            return reply;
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

    // A controller that takes the download command waits silently for the program.
    const QByteArray answer = quietCommand(command, "\r", 50);
    // Not written (a link that could not be restored): nothing of it went out.
    if (!lastCommandWritten())
        return false;
    if (!answer.isNull()) {
        if (answer == "?") {
            const QByteArray code = this->command("MG_TC{Z10}", "\r", commandTimeout());
            const qint64 number = code.isEmpty() ? 0 : PrintedNumber::whole(code.chopped(1)).value_or(0);
            m_lastError = QStringLiteral("Unable to download program: controller error %1").arg(number);
        }
        return false;
    }

    program.replace("\r\n", "\r");
    program.replace('\n', '\r');
    if (!program.endsWith('\r'))
        program += '\r';
    const QScopedValueRollback<bool> underway(m_downloadUnderway, true);
    return downloadDataTaken(this->command(program, "\\", commandTimeout()),
                             QStringLiteral("Unable to download program: the controller rejected it"));
}

bool Connection::downloadArray(QByteArray name, QByteArray array, qulonglong start, qulonglong end)
{
    // The backslash ends the data, and a line break ends the header: the
    // rest would reach the controller as commands of their own.
    if (array.contains('\\')) {
        m_lastError = QStringLiteral("Backslash character encountered in array");
        return false;
    }
    const auto unfit = [](char c) { return uchar(c) < 0x20 || uchar(c) == 0x7F || c == '\\'; };
    if (std::any_of(name.cbegin(), name.cend(), unfit)) {
        m_lastError = QStringLiteral("Control or backslash character encountered in array name");
        return false;
    }
    // One multi-argument substitution, so a name holding "%2" stays as it is.
    const QByteArray header = QStringLiteral("QD%1[],%2,%3")
                                  .arg(QString::fromUtf8(name), QString::number(start),
                                       end == 0 ? QString() : QString::number(end))
                                  .toLocal8Bit();
    // Not written (a link that could not be restored), or answered: nothing
    // more goes out.
    if (!quietCommand(header, "\r", 50).isNull() || !lastCommandWritten())
        return false;
    const QScopedValueRollback<bool> underway(m_downloadUnderway, true);
    return downloadDataTaken(command(array, "\r\\", commandTimeout()),
                             QStringLiteral("Unable to download array: the controller rejected it"));
}

bool Connection::downloadDataTaken(const QByteArray &reply, const QString &refusal)
{
    if (!reply.isNull() && !reply.endsWith('?'))
        return true;
    if (!reply.isNull())
        m_lastError = refusal;
    else
        downloadLinkLost();
    // A controller that refused the download command late took the data for
    // commands and is still answering them; a data step that got no answer
    // may yet get one. Either way more may come than the one reply owed.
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
