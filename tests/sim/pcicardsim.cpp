/*
 * Simulates a PCI controller card behind a Unix seqpacket socket, and each connection carries
 * exactly one request. A thread of its own, serve(), accepts connections and reads each request
 * packet: a little-endian code and timeout, then data. It answers a request once the card has what
 * the request asks for, or once its timeout has passed. Writes go through feed(), which splits
 * commands from firmware and queues replies via emitOutput(), either into the output stream or
 * into the delayed queue, and releaseDelayed() moves due items across. All card state sits under
 * m_mutex, shared between that thread and the test's calls, which wake() the thread after changing
 * what a waiting request could get.
 */
#include "pcicardsim.h"

#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tazro::test {

namespace {

using Clock = std::chrono::steady_clock;

// The largest answer or write a single request moves; reads, records and writes are all cut to
// this size.
constexpr int maxTransfer = 512;
// A request timeout with this value never expires: the request waits until something answers it.
constexpr quint32 untilAnswered = 0xFFFFFFFF;
// Interrupt status queued when output bytes appear, with at most one waiting at a time.
constexpr quint8 messageStatus = 0xBB;
// Status queued alongside every record from sendRecord().
constexpr quint8 recordStatus = 0xBC;
// What the driver writes as its connection goes.
const QByteArray goodbye = QByteArrayLiteral("CW,,1\r\r");

} // namespace

// QTemporaryDir fills the trailing X's with a random part, so tests running in parallel get
// separate directories; the environment variable is set only when the directory was actually made.
PciDeviceDirectory::PciDeviceDirectory()
    : m_dir(std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/quarnpci-XXXXXX")))
{
    // Saved before overwriting, so the destructor can put back exactly what was there, including
    // whether the variable was set at all.
    m_hadPrevious = qEnvironmentVariableIsSet("QUARNPCI_DIR");
    m_previous = qgetenv("QUARNPCI_DIR");
    if (m_dir->isValid())
        qputenv("QUARNPCI_DIR", m_dir->path().toLocal8Bit());
}

PciDeviceDirectory::~PciDeviceDirectory()
{
    // Restores the environment to its state before construction; the temporary directory itself is
    // removed with m_dir after this body.
    if (m_hadPrevious)
        qputenv("QUARNPCI_DIR", m_previous);
    else
        qunsetenv("QUARNPCI_DIR");
}

bool PciDeviceDirectory::isValid() const
{
    return m_dir->isValid();
}

QString PciDeviceDirectory::path() const
{
    return m_dir->path();
}

// One accepted connection. pending becomes true once its request packet has been read; before
// that, incoming data is a request, and after it, incoming data means the host is closing.
struct PciCardSim::Client {
    int fd = -1;
    bool pending = false;
    quint32 code = 0;
    // Milliseconds counted from the request's arrival; untilAnswered means no deadline.
    quint32 timeout = 0;
    QByteArray data;
    // Set when the request arrives; it is never consulted for untilAnswered.
    Clock::time_point deadline;
};

// Example: "OK" becomes the bytes 0xCF 0xCB.
QByteArray PciCardSim::message(const QByteArray &text)
{
    QByteArray bytes = text;
    for (char &byte : bytes)
        byte = char(quint8(byte) | 0x80);
    return bytes;
}

// Example: size 300 (0x12C) gives byte 2 = 0x2C and byte 3 = 0x01; a size of 1000 is first clamped
// to 512, so the length written always matches the record.
QByteArray PciCardSim::dataRecord(int size, char fill)
{
    size = std::clamp(size, 4, maxTransfer);
    QByteArray record(size, fill);
    record[0] = char(0x81);
    record[1] = 0;
    record[2] = char(size & 0xFF);
    record[3] = char(size >> 8);
    return record;
}

PciCardSim::PciCardSim(const QString &directory, int digit)
    : m_directory(directory)
    , m_digit(digit)
{
}

PciCardSim::~PciCardSim()
{
    stop();
}

QString PciCardSim::deviceName() const
{
    return QStringLiteral("QUARNPCI%1").arg(m_digit);
}

// A path too long for sun_path fails before anything is opened; an old socket file at the path is
// removed so that bind() does not fail on it.
bool PciCardSim::start()
{
    const QByteArray path = (m_directory + '/' + deviceName()).toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ::unlink(path.constData());

    m_listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // On any failure stop() closes whatever was opened; no thread runs yet, so it only releases
    // descriptors and the socket file.
    if (m_listener < 0 || m_wake < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(m_listener, 64) != 0) {
        stop();
        return false;
    }
    // Reset so that a simulator which was stopped can be started again.
    m_stopping = false;
    m_thread = std::thread([this] { serve(); });
    return true;
}

void PciCardSim::stop()
{
    // Set before waking, so the thread sees it when poll() returns and leaves its loop; the join
    // must come before the descriptors close, because the thread polls them.
    m_stopping = true;
    if (m_thread.joinable()) {
        wake();
        m_thread.join();
    }
    if (m_listener >= 0) {
        ::close(m_listener);
        m_listener = -1;
        ::unlink((m_directory + '/' + deviceName()).toLocal8Bit().constData());
    }
    if (m_wake >= 0) {
        ::close(m_wake);
        m_wake = -1;
    }
}

// Adds to the eventfd counter, which makes the poll in serve() return so the thread recomputes its
// timeouts and retries waiting requests.
void PciCardSim::wake()
{
    const quint64 one = 1;
    if (m_wake >= 0)
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

void PciCardSim::serve()
{
    std::vector<Client> clients;
    // Each turn builds the poll set afresh: index 0 is the listener, index 1 the wake eventfd, and
    // from 2 on there is one entry per client in the order of clients, which the loops below rely
    // on.
    while (!m_stopping) {
        std::vector<pollfd> waits;
        waits.push_back({m_listener, POLLIN, 0});
        waits.push_back({m_wake, POLLIN, 0});
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Poll waits no longer than the next delayed output is due, and (below) no longer than
            // the nearest client deadline; when there is neither, -1 waits for an event.
            timeout = untilNextDelayed();
        }
        const auto now = Clock::now();
        for (const Client &client : clients) {
            waits.push_back({client.fd, POLLIN, 0});
            if (client.pending && client.timeout != untilAnswered) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(client.deadline - now).count();
                // Clamped so that a deadline already past polls at once, and a far one still wakes
                // within a minute.
                const int ms = int(std::clamp<long long>(left, 0, 60000));
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
        }
        if (::poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR)
            break;

        // Drains the eventfd counter so it does not keep poll returning.
        if (waits[1].revents) {
            quint64 count;
            [[maybe_unused]] const ssize_t read = ::read(m_wake, &count, sizeof count);
        }
        // New requests' connections.
        if (waits[0].revents) {
            for (;;) {
                // Accepts until the queue is empty. New clients are added after the entries
                // checked below, so their requests are read on the next turn.
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                Client client;
                client.fd = fd;
                clients.push_back(client);
            }
        }
        // Requests coming in, and hosts giving up on theirs.
        for (std::size_t i = 0; i + 2 < waits.size(); ++i) {
            // Only clients that were in this turn's poll set are visited; i + 2 maps a client to
            // its pollfd.
            Client &client = clients[i];
            if (!waits[i + 2].revents)
                continue;
            if (client.pending) {
                // A host sends one packet; anything more is it closing.
                ::close(client.fd);
                client.fd = -1;
                continue;
            }
            char buffer[4096];
            const ssize_t size = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (size < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // A recv of 0 means the peer closed without sending and is counted as an attach; an
            // error, or a packet too short for the 8-byte header, is closed without being counted.
            if (size < 8) {
                // A probe that tests the device is there (it opens the
                // device for a driver), or nonsense.
                ::close(client.fd);
                client.fd = -1;
                if (size == 0) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Keeps the highest value m_attached has reached; attaches are counted here,
                    // detaches where a goodbye is answered.
                    m_mostAttached = std::max(m_mostAttached, ++m_attached);
                }
                continue;
            }
            client.pending = true;
            // Example: the bytes 02 00 00 00 E8 03 00 00 followed by text form a Write with a 1000
            // ms timeout, and the text becomes its data.
            client.code = qFromLittleEndian<quint32>(buffer);
            client.timeout = qFromLittleEndian<quint32>(buffer + 4);
            client.data = QByteArray(buffer + 8, int(size - 8));
            client.deadline = Clock::now() + std::chrono::milliseconds(client.timeout == untilAnswered ? 0 : client.timeout);
        }
        // Closed clients are dropped before answering, so the answer pass sees only live ones.
        clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client &c) { return c.fd < 0; }),
                      clients.end());

        // Answer what can be answered, oldest first; an answer may let an
        // earlier request go (a write's reply for a waiting read), so go
        // round until nothing changes.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Due delayed output joins the stream first, so a read waiting for it is answered in this
        // same pass.
        releaseDelayed();
        const auto later = Clock::now();
        for (bool answered = true; answered;) {
            answered = false;
            for (Client &client : clients) {
                if (client.fd < 0 || !client.pending)
                    continue;
                // An expired request is answered with whatever is there, possibly nothing, instead
                // of waiting longer.
                const bool expired = client.timeout != untilAnswered && later >= client.deadline;
                if (tryAnswer(client, expired)) {
                    ::close(client.fd);
                    client.fd = -1;
                    answered = true;
                }
            }
        }
        clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client &c) { return c.fd < 0; }),
                      clients.end());
        // Recomputed from scratch each turn, so waiting() counts only requests still open after
        // answering.
        m_waiting.clear();
        for (const Client &client : clients)
            if (client.pending)
                ++m_waiting[client.code];
    }
    // On stop, the remaining connections are closed unanswered, which drops their requests.
    for (const Client &client : clients)
        ::close(client.fd);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waiting.clear();
}

// Returns true when the client is done, either answered or carrying an unknown code; false leaves
// it pending for a later pass. A Write that emits output can let a Read be answered later in the
// same pass or in the next round.
bool PciCardSim::tryAnswer(Client &client, bool expired)
{
    QByteArray answer;
    switch (client.code) {
    case Read:
        if (m_output.isEmpty() && !expired)
            return false;
        answer = m_output.left(maxTransfer);
        m_output.remove(0, answer.size());
        break;
    case Write: {
        // Example: a write limit of 100 and a 300-byte packet take 100 bytes and answer a count of
        // 100, and the other 200 bytes are neither fed nor recorded. With limit 0, only an expired
        // request goes on, and it takes 0 bytes.
        const int take = int(std::min<qsizetype>({qsizetype(m_writeLimit), client.data.size(), maxTransfer}));
        if (take == 0 && !expired)
            return false;
        m_writesTaken.append(take);
        // The whole packet is compared, not just the part taken.
        const bool leaving = client.data == goodbye;
        // While m_outputDelay is set, the goodbye's reply goes to the delayed queue instead of the
        // stream.
        if (leaving)
            m_outputDelay = m_goodbyeDelay;
        feed(client.data.left(take));
        m_outputDelay = 0;
        // The driver has gone once its goodbye is answered.
        if (leaving && m_goodbyeDelay > 0)
            m_delayed.push_back({Clock::now() + std::chrono::milliseconds(m_goodbyeDelay), QByteArray(), true});
        else if (leaving)
            --m_attached;
        // The answer is the number of bytes taken, as 4 bytes little-endian.
        char count[4];
        qToLittleEndian(quint32(take), count);
        answer = QByteArray(count, 4);
        break;
    }
    case ReadRecord:
        if (m_records.empty() && !expired)
            return false;
        // On expiry with no record queued, the answer is an empty packet.
        if (!m_records.empty()) {
            answer = m_records.front().left(maxTransfer);
            m_records.pop_front();
        }
        break;
    case ReadInterrupt:
        if (m_statuses.empty() && !expired)
            return false;
        // Status 0 when the request expired with nothing queued.
        answer = QByteArray(1, char(0));
        if (!m_statuses.empty()) {
            answer[0] = char(m_statuses.front());
            m_statuses.pop_front();
        }
        break;
    default:
        // Unknown requests close without an answer.
        return true;
    }
    // Counted as answered whether or not the send reaches the host, whose connection may already
    // be gone.
    ++m_answered[client.code];
    ::send(client.fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
}

// Parses bytes written by the host one at a time, keeping state across calls: m_line holds a
// partial command, and m_downloading and m_firmwareLeft say what the next bytes mean. Everything,
// firmware included, is appended to m_received.
void PciCardSim::feed(const QByteArray &bytes)
{
    m_received += bytes;
    qsizetype at = 0;
    while (at < bytes.size()) {
        if (m_firmwareLeft > 0) {
            // Firmware bytes are taken raw, with no command parsing, until the expected count is
            // used up; for example, 1000 expected with a 600-byte write takes 600 and leaves 400
            // for the next write.
            const QByteArray image = bytes.mid(at, m_firmwareLeft);
            m_firmware += image;
            m_firmwareLeft -= image.size();
            at += image.size();
            continue;
        }
        const char byte = bytes.at(at++);
        // Download data ends with a backslash, a command with a carriage return.
        if (byte != (m_downloading ? '\\' : '\r')) {
            m_line += byte;
            continue;
        }
        // Download data keeps its closing backslash in the recorded text, while commands drop
        // their carriage return.
        const QByteArray command = m_downloading ? m_line + byte : m_line;
        m_line.clear();
        m_commands.append(command);
        // A scripted reply for the exact DL or QD command makes it an ordinary command. Otherwise
        // the data up to the next backslash is recorded as one entry and answered by the reply
        // scripted for that text.
        if (m_downloading) {
            m_downloading = false;
        } else if ((command.startsWith("DL") || command.startsWith("QD")) && !m_replies.contains(command)) {
            // The controller takes the data that follows in silence.
            m_downloading = true;
            continue;
        }
        // A silent controller still records commands and downloads, but answers nothing, and the
        // unlock text starts no firmware transfer.
        if (m_silent)
            continue;
        if (command == unlockText) {
            m_firmwareLeft = m_firmwareExpected;
            emitOutput(">");
            continue;
        }
        // Unscripted commands and data answer ':'.
        const QByteArray reply = m_replies.value(command, ":");
        const int delay = m_replyDelays.value(command, 0);
        // Replies keep their order: if any delayed output is queued, even a reply with no delay of
        // its own goes behind it. Example: a command scripted with 200 ms, then an undelayed one;
        // the second is queued as due now, but releaseDelayed() takes only from the front, so it
        // follows the first at 200 ms.
        const bool heldBehind = std::any_of(m_delayed.begin(), m_delayed.end(),
                                            [](const Delayed &held) { return !held.detach; });
        if (delay > 0 || heldBehind)
            m_delayed.push_back({Clock::now() + std::chrono::milliseconds(std::max(delay, m_outputDelay)), reply, false});
        else
            emitOutput(reply);
    }
}

void PciCardSim::emitOutput(const QByteArray &bytes)
{
    // Empty output changes nothing, and queues no status either.
    if (bytes.isEmpty())
        return;
    if (m_outputDelay > 0) {
        m_delayed.push_back({Clock::now() + std::chrono::milliseconds(m_outputDelay), bytes, false});
        return;
    }
    m_output += bytes;
    // At most one message status waits in the queue; further output only adds bytes behind that
    // same status.
    if (std::find(m_statuses.begin(), m_statuses.end(), messageStatus) == m_statuses.end())
        m_statuses.push_back(messageStatus);
}

void PciCardSim::releaseDelayed()
{
    const auto now = Clock::now();
    // Takes only from the front while it is due, so queue order holds even where a later entry has
    // an earlier due time.
    while (!m_delayed.empty() && m_delayed.front().due <= now) {
        const Delayed due = m_delayed.front();
        m_delayed.pop_front();
        // A detach entry is the delayed end of a goodbye, and the driver counts as gone only at
        // this point.
        if (due.detach)
            --m_attached;
        else
            emitOutput(due.output);
    }
}

int PciCardSim::untilNextDelayed() const
{
    if (m_delayed.empty())
        return -1;
    // Only the front entry is examined, matching releaseDelayed().
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_delayed.front().due - Clock::now()).count();
    return int(std::max<long long>(left, 0));
}

void PciCardSim::setGoodbyeDelay(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Negative delays become 0, which answers the goodbye at once.
    m_goodbyeDelay = std::max(ms, 0);
}

int PciCardSim::mostLinksAtOnce() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mostAttached;
}

void PciCardSim::setReply(const QByteArray &command, const QByteArray &bytes, int delayMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies.insert(command, bytes);
    m_replyDelays.insert(command, std::max(delayMs, 0));
}

void PciCardSim::setSilent(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = on;
}

void PciCardSim::setWriteLimit(int bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writeLimit = std::max(bytes, 0);
    }
    // Wakes the thread so that writes held by a limit of 0 are retried.
    wake();
}

void PciCardSim::expectFirmware(qsizetype size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Takes effect at the next unlock text; a transfer already started keeps its own count.
    m_firmwareExpected = size;
}

void PciCardSim::sendOutput(const QByteArray &bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        emitOutput(bytes);
    }
    // Wakes the thread so a waiting read or status read can be answered at once.
    wake();
}

void PciCardSim::sendMessage(const QByteArray &text)
{
    sendOutput(message(text));
}

void PciCardSim::sendRecord(const QByteArray &record)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(record);
        // A record and its status are queued together, one status per record.
        m_statuses.push_back(recordStatus);
    }
    wake();
}

void PciCardSim::sendStatus(quint8 status)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statuses.push_back(status);
    }
    wake();
}

QList<QByteArray> PciCardSim::commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

QByteArray PciCardSim::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

QByteArray PciCardSim::firmware() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firmware;
}

QList<int> PciCardSim::writesTaken() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writesTaken;
}

int PciCardSim::answered(RequestCode code) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_answered.find(code);
    return it == m_answered.end() ? 0 : it->second;
}

int PciCardSim::waiting(RequestCode code) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_waiting.find(code);
    return it == m_waiting.end() ? 0 : it->second;
}

qsizetype PciCardSim::pendingOutput() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts bytes already in the stream; output still in the delayed queue is not included.
    return m_output.size();
}

// Output, statuses, records, firmware, waiting counts and attach counts are all kept.
void PciCardSim::clearLog()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands.clear();
    m_received.clear();
    m_writesTaken.clear();
    m_answered.clear();
}

} // namespace tazro::test
