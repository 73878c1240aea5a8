/*
 * Simulates a serial controller at the far end of a pseudo-terminal, reached through a symlink in
 * the serial port directory. A Worker on the simulator's own QThread reads the master side and
 * splits the input with a mode state machine: commands, download data, and a firmware loader in
 * either line or binary form. It queues replies, each a list of pieces with delays, and sends them
 * one piece at a time. Test calls set scripted behaviour under m_mutex, which the worker reads as
 * it goes, and reach the worker through blocking queued calls, so they return only after it has
 * acted.
 */
#include "serialcontrollersim.h"

#include "serializedconnection.h"
#include "serialportdirectory.h"
#include "socketprobe.h"

#include <QFile>
#include <QMetaObject>
#include <QMutexLocker>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace tazro::test {

namespace {

// Maps a termios speed constant to bits per second; any other speed reads as 0.
qint32 rateOf(speed_t speed)
{
    switch (speed) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 0;
    }
}

// An unscripted command equal to this text switches the worker into the loader.
const QByteArray unlockText = QByteArray(SerializedConnection::loaderUnlockText);

// A pseudo-terminal pair whose slave side the link leads to, raw from the
// start: the port restores these settings when it closes, and a line that
// echoed on its own would answer for the controller.
bool openTerminal(int *master, int *slave, char (&name)[256])
{
    if (openpty(master, slave, name, nullptr, nullptr) != 0)
        return false;
    termios settings {};
    // Raw mode: no echo, no line editing, and no translation of carriage returns.
    tcgetattr(*slave, &settings);
    cfmakeraw(&settings);
    tcsetattr(*slave, TCSANOW, &settings);
    // A non-blocking master lets take() read until nothing is left, and lets flush() stop at a
    // full buffer instead of stalling the thread.
    fcntl(*master, F_SETFL, fcntl(*master, F_GETFL) | O_NONBLOCK);
    // Close-on-exec keeps both ends out of any processes the test starts.
    fcntl(*master, F_SETFD, FD_CLOEXEC);
    fcntl(*slave, F_SETFD, FD_CLOEXEC);
    return true;
}

} // namespace

// Everything that touches the line; lives on the simulator's thread.
class SerialControllerSim::Worker : public QObject
{
public:
    Worker(SerialControllerSim *sim, int master)
        : m_sim(sim)
        , m_master(master)
    {
    }

    // Watches master from now on; what was half taken or sent on the line
    // before is lost with it.
    void watch(int master)
    {
        // The notifiers are removed before m_master changes, since they watch the old descriptor.
        delete m_reader;
        delete m_writer;
        m_reader = m_writer = nullptr;
        m_master = master;
        m_input.clear();
        m_out.clear();
        // Unplugged: nothing to watch until a terminal comes back.
        if (m_master < 0)
            return;
        // The writer notifier stays off until flush() leaves bytes unsent.
        m_reader = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
        m_writer = new QSocketNotifier(m_master, QSocketNotifier::Write, this);
        m_writer->setEnabled(false);
        QObject::connect(m_reader, &QSocketNotifier::activated, this, [this] { take(); });
        QObject::connect(m_writer, &QSocketNotifier::activated, this, [this] { flush(); });
    }

    void setReading(bool on)
    {
        if (!m_reader)
            return;
        // While reading is off, incoming bytes stay in the line's queue; turning it back on reads
        // them at once.
        m_reader->setEnabled(on);
        if (on)
            take();
    }

    void send(const QByteArray &bytes)
    {
        m_out += bytes;
        flush();
    }

    qint32 rate() const
    {
        termios settings {};
        // Settings made by whoever opened the slave side are read back through the master; speeds
        // that rateOf() does not know read as 0.
        return tcgetattr(m_master, &settings) == 0 ? rateOf(cfgetospeed(&settings)) : 0;
    }

    bool twoStopBits() const
    {
        termios settings {};
        return tcgetattr(m_master, &settings) == 0 && (settings.c_cflag & CSTOPB);
    }

private:
    // Mode says what incoming bytes mean; Step is the position within one binary loader exchange.
    enum class Mode { Command, Downloading, Unlocked, Lines, Binary, Aborted };
    enum class Step { Opening, Second, Size, Data, Closing };

    void take()
    {
        char buffer[4096];
        // A bounded number of reads per turn: calls from the test wait for
        // the thread between turns, even while a sender never pauses.
        for (int i = 0; i < 16; ++i) {
            // Each read takes up to 4096 bytes, so one turn takes at most 16 × 4096 bytes.
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            const QByteArray bytes(buffer, int(n));
            {
                QMutexLocker lock(&m_sim->m_mutex);
                m_sim->m_received += bytes;
            }
            // m_input keeps bytes not yet parsed, so a command split across two reads is joined
            // before it is answered.
            m_input += bytes;
        }
        process();
    }

    void process()
    {
        // Each case consumes one unit and loops, or returns when it needs more input. A mode can
        // change partway through the buffer, so the rest is parsed under the new mode.
        for (;;) {
            switch (m_mode) {
            case Mode::Command: {
                const qsizetype end = m_input.indexOf('\r');
                if (end < 0)
                    return;
                const QByteArray command = m_input.left(end);
                m_input.remove(0, end + 1);
                answer(command);
                break;
            }
            case Mode::Downloading: {
                const qsizetype end = m_input.indexOf('\\');
                if (end < 0)
                    return;
                // The data keeps its closing backslash: input "ABC\:" yields "ABC\" and leaves ":"
                // for command parsing.
                const QByteArray data = m_input.left(end + 1);
                record(data);
                m_input.remove(0, end + 1);
                m_mode = Mode::Command;
                // Download data answers ':' unless a reply is scripted for the exact data text.
                Reply reply{{":", 0}};
                {
                    QMutexLocker lock(&m_sim->m_mutex);
                    reply = m_sim->m_replies.value(data, reply);
                }
                queue(reply);
                break;
            }
            case Mode::Unlocked:
                if (m_input.isEmpty())
                    return;
                // The first byte after unlocking picks the form. 0x80 with a binary loader present
                // starts the binary exchange; 0x80 without one is dropped and commands resume. Any
                // other byte starts line mode and stays as the start of the first line.
                if (quint8(m_input.at(0)) == 0x80 && !loaderPresent()) {
                    m_input.remove(0, 1);
                    m_mode = Mode::Command;
                } else if (quint8(m_input.at(0)) == 0x80) {
                    m_mode = Mode::Binary;
                    m_step = Step::Opening;
                } else {
                    m_mode = Mode::Lines;
                    log(twoStopBits() ? "lines, stop bits 2" : "lines, stop bits 1");
                }
                break;
            case Mode::Lines: {
                // A lone carriage return where a line would start is a
                // command: the loader is done.
                if (m_input.startsWith('\r')) {
                    m_mode = Mode::Command;
                    break;
                }
                // Lines end at a newline, and a carriage return before it stays part of the line.
                const qsizetype end = m_input.indexOf('\n');
                if (end < 0)
                    return;
                const QByteArray line = m_input.left(end);
                m_input.remove(0, end + 1);
                // Firmware lines are answered only when a reply is scripted; the default empty
                // reply sends nothing.
                Reply reply;
                {
                    QMutexLocker lock(&m_sim->m_mutex);
                    m_sim->m_lines.append(line);
                    reply = m_sim->m_replies.value(line);
                }
                queue(reply);
                break;
            }
            case Mode::Binary:
                if (!binary())
                    return;
                break;
            case Mode::Aborted:
                // A loader that reported an error takes nothing more.
                m_input.clear();
                return;
            }
        }
    }

    void record(const QByteArray &command)
    {
        QMutexLocker lock(&m_sim->m_mutex);
        m_sim->m_commands.append(command);
    }

    void log(const QByteArray &entry)
    {
        QMutexLocker lock(&m_sim->m_mutex);
        m_sim->m_loaderLog.append(entry);
    }

    void answer(const QByteArray &command)
    {
        // Every command is recorded, even one the controller then ignores.
        record(command);
        bool echo = false;
        bool scripted = false;
        Reply reply;
        {
            QMutexLocker lock(&m_sim->m_mutex);
            // With a silent rate set, a command arriving while the line runs at that rate gets no
            // reply and changes no state, echo included.
            if (m_sim->m_silentRate != 0 && m_sim->m_silentRate == rate())
                return;
            // Echo is read before "EO0" clears it, so that command itself is still echoed.
            echo = m_sim->m_echo;
            if (command == "EO0")
                m_sim->m_echo = false;
            const auto it = m_sim->m_replies.constFind(command);
            if (it != m_sim->m_replies.constEnd()) {
                scripted = true;
                reply = *it;
            }
        }
        // A scripted reply replaces the default entirely, so a scripted unlock text or DL command
        // does not change the mode.
        if (!scripted)
            reply = defaultReply(command);
        if (echo) {
            const QByteArray text = command + "\r\n";
            // The echo joins the first piece when that piece goes at once, so both reach the line
            // in one write; ahead of a delayed first piece, it goes as a piece of its own.
            if (!reply.isEmpty() && reply.first().delayMs == 0)
                reply.first().bytes.prepend(text);
            else
                reply.prepend(Piece{text, 0});
        }
        queue(reply);
    }

    // Default handling of unscripted commands; some of them change worker state as well as
    // choosing the reply.
    Reply defaultReply(const QByteArray &command)
    {
        if (command == unlockText) {
            m_mode = Mode::Unlocked;
            return Reply{{":", 0}};
        }
        if (command.startsWith("DL") || command.startsWith("QD")) {
            m_mode = Mode::Downloading;
            // No reply now: the download data that follows is answered instead.
            return Reply();
        }
        // Answers the character last stored by CFS or CFA ('S' until then), followed by "\r\n:".
        if (command == "CF?")
            return Reply{{QByteArray(1, m_messagesTo) + "\r\n:", 0}};
        // Stores the command's third character, 'S' or 'A'.
        if (command == "CFS" || command == "CFA")
            m_messagesTo = command.at(2);
        if (command == "CFA") {
            QMutexLocker lock(&m_sim->m_mutex);
            // The ':' for CFA goes out after the goodbye delay set by the test.
            return Reply{{":", m_sim->m_goodbyeDelay}};
        }
        return Reply{{":", 0}};
    }

    // One step of the binary loader; false when it needs more input.
    bool binary()
    {
        // A copy is taken at each step, so a test that changes the loader affects the next step.
        BinaryLoader loader;
        {
            QMutexLocker lock(&m_sim->m_mutex);
            loader = m_sim->m_loader;
        }
        switch (m_step) {
        case Step::Opening:
        case Step::Second: {
            if (m_input.isEmpty())
                return false;
            const char byte = m_input.at(0);
            m_input.remove(0, 1);
            log("<" + QByteArray(1, byte).toHex());
            const bool opening = m_step == Step::Opening;
            loaderAnswer(opening ? loader.opening : loader.second);
            // After the opening byte comes the second byte, and after that the size field.
            m_step = opening ? Step::Second : Step::Size;
            return true;
        }
        case Step::Size: {
            if (m_input.size() < 3)
                return false;
            const QByteArray field = m_input.left(3);
            m_input.remove(0, 3);
            // Three bytes, big-endian: 00 01 00 gives 256.
            m_size = quint8(field.at(0)) << 16 | quint8(field.at(1)) << 8 | quint8(field.at(2));
            m_count = 0;
            log("<" + field.toHex());
            log("rate " + QByteArray::number(rate()));
            loaderAnswer(loader.size);
            m_step = Step::Data;
            // An empty image goes straight to completion and on to the closing bytes.
            if (m_size == 0)
                completeData(loader);
            return true;
        }
        case Step::Data: {
            if (m_input.isEmpty())
                return false;
            // Takes no more than the image still needs, and leaves any further bytes for the
            // closing step.
            const QByteArray piece = m_input.left(m_size - m_count);
            m_input.remove(0, piece.size());
            {
                QMutexLocker lock(&m_sim->m_mutex);
                m_sim->m_loaderData += piece;
            }
            const qint64 before = m_count;
            m_count += piece.size();
            // duringData keys are byte counts, and an answer goes out when a piece carries the
            // count past its key. Example: a count of 100 before and 200 after fires keys 101 to
            // 200.
            for (auto it = loader.duringData.constBegin(); it != loader.duringData.constEnd(); ++it)
                if (it.key() > before && it.key() <= m_count)
                    loaderAnswer(it.value());
            // An error answer above sets Aborted, and the data then never completes.
            if (m_mode == Mode::Binary && m_count == m_size)
                completeData(loader);
            return true;
        }
        case Step::Closing: {
            if (m_input.isEmpty())
                return false;
            const char byte = m_input.at(0);
            m_input.remove(0, 1);
            // The rate is logged once, before the first closing byte, so a test can see a rate
            // change made after the data.
            if (m_closing == 0)
                log("rate " + QByteArray::number(rate()));
            log("<" + QByteArray(1, byte).toHex());
            // Closing answers are indexed 0 to 3, one for each closing byte.
            loaderAnswer(loader.closing[m_closing]);
            if (m_mode == Mode::Binary && ++m_closing == 4) {
                // The controller restarts before it speaks again.
                queue(Reply{{loader.final, 100}});
                m_mode = Mode::Command;
            }
            return true;
        }
        }
        return false;
    }

    void completeData(const BinaryLoader &loader)
    {
        log("<data " + QByteArray::number(m_count));
        // The logged flag makes sendPiece() log the answer and react to an error as it goes out.
        queue(loader.completion, true);
        m_step = Step::Closing;
        m_closing = 0;
    }

    void loaderAnswer(const QByteArray &bytes)
    {
        if (bytes.isEmpty())
            return;
        queue(Reply{{bytes, 0}}, true);
        // An error answer stops loader parsing as soon as it is queued, before it is sent;
        // errorSent() decides afterwards whether commands resume.
        if (isError(bytes))
            m_mode = Mode::Aborted;
    }

    static bool isError(const QByteArray &status) { return !status.isEmpty() && (quint8(status.at(0)) & 0x80); }

    // An error word of the loader has gone out.
    void errorSent()
    {
        bool resumes = false;
        {
            QMutexLocker lock(&m_sim->m_mutex);
            resumes = m_sim->m_loader.resumesAfterError;
        }
        // Resuming returns to commands with the input cleared, so bytes received between queueing
        // and sending the error are discarded.
        if (!resumes) {
            m_mode = Mode::Aborted;
            return;
        }
        m_mode = Mode::Command;
        m_input.clear();
    }

    bool loaderPresent() const
    {
        QMutexLocker lock(&m_sim->m_mutex);
        return m_sim->m_loader.present;
    }

    void queue(const Reply &reply, bool logged = false)
    {
        // Empty replies are dropped, so they never hold up the replies behind them.
        if (reply.isEmpty())
            return;
        m_pending.append({reply, logged});
        sendNext();
    }

    void sendNext()
    {
        // Only one reply is in flight at a time: m_replying stays set until its last piece has
        // gone, so replies never interleave.
        if (m_replying || m_pending.isEmpty())
            return;
        m_replying = true;
        const auto [reply, logged] = m_pending.takeFirst();
        sendPiece(reply, 0, logged);
    }

    // Each piece goes out after its own delay, counted from when the previous piece went, through
    // a timer on the worker's thread. Example: pieces (":", 0) and ("X", 50) send ':' at once and
    // 'X' 50 ms later.
    void sendPiece(const Reply &reply, int index, bool logged)
    {
        if (index >= reply.size()) {
            m_replying = false;
            sendNext();
            return;
        }
        const Piece piece = reply.at(index);
        QTimer::singleShot(piece.delayMs, this, [this, reply, index, piece, logged] {
            if (logged)
                log(">" + piece.bytes.toHex());
            send(piece.bytes);
            if (logged && isError(piece.bytes))
                errorSent();
            sendPiece(reply, index + 1, logged);
        });
    }

    void flush()
    {
        // What is sent while the port is unplugged is lost.
        if (m_master < 0) {
            m_out.clear();
            return;
        }
        // Writes as much as the non-blocking master accepts; a would-block result ends the loop,
        // and the writer notifier resumes it when the line drains.
        while (!m_out.isEmpty()) {
            const ssize_t n = ::write(m_master, m_out.constData(), size_t(m_out.size()));
            if (n > 0) {
                m_out.remove(0, n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        // The notifier is left on only while bytes remain, so it does not fire on an idle line.
        m_writer->setEnabled(!m_out.isEmpty());
    }

    SerialControllerSim *m_sim;
    int m_master;
    QSocketNotifier *m_reader = nullptr;
    QSocketNotifier *m_writer = nullptr;
    QByteArray m_input;
    QByteArray m_out;
    Mode m_mode = Mode::Command;
    Step m_step = Step::Opening;
    // Image length taken from the size field.
    qint64 m_size = 0;
    // Image bytes taken so far.
    qint64 m_count = 0;
    // Closing bytes answered so far in this exchange.
    int m_closing = 0;
    // The character that "CF?" reports.
    char m_messagesTo = 'S';
    // Replies waiting their turn, in order, each with its logged flag.
    QList<std::pair<Reply, bool>> m_pending;
    bool m_replying = false;
};

// Big-endian 16 bits of the signed value: -2 gives FF FE.
QByteArray SerialControllerSim::word(qint16 value)
{
    const quint16 bits = quint16(value);
    QByteArray bytes(2, '\0');
    bytes[0] = char(bits >> 8);
    bytes[1] = char(bits & 0xFF);
    return bytes;
}

QByteArray SerialControllerSim::message(const QByteArray &text)
{
    QByteArray bytes = text;
    for (char &c : bytes)
        c = char(quint8(c) | 0x80);
    return bytes;
}

QByteArray SerialControllerSim::dataRecord(int size, char fill)
{
    // No upper bound here: a size of 2 is raised to 4, and the length bytes always match
    // record.size().
    QByteArray record(qMax(size, 4), fill);
    record[0] = char(0x81);
    record[1] = 0;
    record[2] = char(record.size() & 0xFF);
    record[3] = char((record.size() >> 8) & 0xFF);
    return record;
}

SerialControllerSim::SerialControllerSim() = default;

SerialControllerSim::~SerialControllerSim()
{
    if (m_thread) {
        // The worker is deleted on its own thread, where its notifiers live, before that thread
        // stops.
        QMetaObject::invokeMethod(
            m_worker, [this] { delete m_worker; }, Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
        delete m_thread;
    }
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
    // Only the link is removed; the terminal names belong to the system.
    if (!m_link.isEmpty())
        ::unlink(QFile::encodeName(m_link).constData());
}

bool SerialControllerSim::start()
{
    // A second start fails while the simulator is running.
    if (m_thread)
        return false;
    const std::string &directory = serialPortDirectory();
    if (directory.empty())
        return false;
    // Each simulator of the process has a link of its own there.
    static std::atomic<int> made {0};
    // The counter is shared by all simulators, so links come out as ttySIM0, ttySIM1 and so on, in
    // creation order.
    const QString link = QString::fromStdString(directory) + QStringLiteral("/ttySIM%1").arg(made++);
    char name[256] = {};
    if (!openTerminal(&m_master, &m_slave, name))
        return false;
    // The slave stays open here too, so the line never hangs up while the
    // connection has its port closed.
    if (symlink(name, QFile::encodeName(link).constData()) != 0)
        return false;
    m_link = link;

    m_thread = new QThread;
    // Created here and then moved; watch() runs on the thread, because notifiers belong to the
    // thread that creates them.
    m_worker = new Worker(this, m_master);
    m_worker->moveToThread(m_thread);
    m_thread->start();
    // The line is watched from the simulator's own thread.
    QMetaObject::invokeMethod(
        m_worker, [this] { m_worker->watch(m_master); }, Qt::BlockingQueuedConnection);
    return true;
}

void SerialControllerSim::unplug()
{
    if (!m_thread || m_master < 0)
        return;
    // The worker stops watching first, so it never reads a closed descriptor.
    QMetaObject::invokeMethod(
        m_worker, [this] { m_worker->watch(-1); }, Qt::BlockingQueuedConnection);
    ::unlink(QFile::encodeName(m_link).constData());
    // Hangs up the terminal for whoever still holds it.
    ::close(m_master);
    ::close(m_slave);
    m_master = m_slave = -1;
}

bool SerialControllerSim::plugInAsAnotherTerminal()
{
    if (!m_thread)
        return false;
    int master = -1;
    int slave = -1;
    char name[256] = {};
    // Opened while the old one is held: the system gives it another number.
    if (!openTerminal(&master, &slave, name))
        return false;
    // The new link is made under a temporary name and renamed over the old one, so the port name
    // switches to the new terminal in one step and never leads nowhere.
    const QByteArray link = QFile::encodeName(m_link);
    const QByteArray fresh = link + ".new";
    ::unlink(fresh.constData());
    if (symlink(name, fresh.constData()) != 0 || ::rename(fresh.constData(), link.constData()) != 0) {
        ::close(master);
        ::close(slave);
        return false;
    }
    // The worker moves to the new master before the old one is closed.
    QMetaObject::invokeMethod(
        m_worker, [this, master] { m_worker->watch(master); }, Qt::BlockingQueuedConnection);
    if (m_master >= 0) {
        ::close(m_master);
        ::close(m_slave);
    }
    m_master = master;
    m_slave = slave;
    return true;
}

QString SerialControllerSim::portName() const
{
    return m_link;
}

void SerialControllerSim::setReply(const QByteArray &command, const Reply &reply)
{
    QMutexLocker lock(&m_mutex);
    m_replies.insert(command, reply);
}

void SerialControllerSim::setReply(const QByteArray &command, const QByteArray &bytes)
{
    setReply(command, Reply{{bytes, 0}});
}

void SerialControllerSim::setSilent(const QByteArray &command)
{
    // An empty reply records the command, sends nothing and skips the default handling.
    setReply(command, Reply());
}

void SerialControllerSim::clearReply(const QByteArray &command)
{
    QMutexLocker lock(&m_mutex);
    // Without a scripted reply, the command gets its default handling again.
    m_replies.remove(command);
}

void SerialControllerSim::setGoodbyeDelay(int ms)
{
    QMutexLocker lock(&m_mutex);
    m_goodbyeDelay = ms;
}

void SerialControllerSim::setEcho(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_echo = on;
}

bool SerialControllerSim::echo() const
{
    QMutexLocker lock(&m_mutex);
    return m_echo;
}

void SerialControllerSim::setSilentAtRate(qint32 rate)
{
    QMutexLocker lock(&m_mutex);
    // 0 turns this off, since answer() ignores a silent rate of 0.
    m_silentRate = rate;
}

void SerialControllerSim::setBinaryLoader(const BinaryLoader &loader)
{
    QMutexLocker lock(&m_mutex);
    m_loader = loader;
}

void SerialControllerSim::send(const QByteArray &bytes)
{
    // Blocks until the worker has appended the bytes and tried to write them; they bypass the
    // reply queue and can land between the pieces of a reply.
    QMetaObject::invokeMethod(
        m_worker, [this, bytes] { m_worker->send(bytes); }, Qt::BlockingQueuedConnection);
}

int SerialControllerSim::unreadBytes() const
{
    // Every open slave side reads the one input queue of the line.
    return queuedBytes(m_slave);
}

void SerialControllerSim::setReading(bool on)
{
    QMetaObject::invokeMethod(
        m_worker, [this, on] { m_worker->setReading(on); }, Qt::BlockingQueuedConnection);
}

qint32 SerialControllerSim::baudRate() const
{
    qint32 rate = 0;
    // Capturing locals by reference works because the blocking call returns only after the lambda
    // has run.
    QMetaObject::invokeMethod(
        m_worker, [&] { rate = m_worker->rate(); }, Qt::BlockingQueuedConnection);
    return rate;
}

bool SerialControllerSim::twoStopBits() const
{
    bool two = false;
    QMetaObject::invokeMethod(
        m_worker, [&] { two = m_worker->twoStopBits(); }, Qt::BlockingQueuedConnection);
    return two;
}

QByteArray SerialControllerSim::received() const
{
    QMutexLocker lock(&m_mutex);
    return m_received;
}

QList<QByteArray> SerialControllerSim::commands() const
{
    QMutexLocker lock(&m_mutex);
    return m_commands;
}

void SerialControllerSim::clearReceived()
{
    // Clears all five logs; scripted replies, echo and loader settings stay.
    QMutexLocker lock(&m_mutex);
    m_received.clear();
    m_commands.clear();
    m_lines.clear();
    m_loaderLog.clear();
    m_loaderData.clear();
}

QList<QByteArray> SerialControllerSim::firmwareLines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

QList<QByteArray> SerialControllerSim::loaderLog() const
{
    QMutexLocker lock(&m_mutex);
    return m_loaderLog;
}

QByteArray SerialControllerSim::loaderData() const
{
    QMutexLocker lock(&m_mutex);
    return m_loaderData;
}

} // namespace tazro::test
