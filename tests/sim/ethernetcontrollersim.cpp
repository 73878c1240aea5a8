/*
 * Simulates an Ethernet controller on a peer host. It is a TCP command server in which each link
 * takes the first free handle, and UDP handles carry unsolicited data routed by kind. Worker owns
 * every socket and runs on a QThread that entered the peer's namespace in start(). The public
 * methods that touch sockets reach it through blocking queued calls; state that tests read
 * (handles, routes, scripted replies, received bytes) sits under m_mutex. Input is split into
 * commands, download data or loader lines, and each unit queues one Reply. Replies go out in
 * order, piece by piece on timers, and a link id keeps a late timer away from a reused socket.
 */
#include "ethernetcontrollersim.h"

#include "ethernetconnection.h"
#include "netns.h"
#include "socketprobe.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QMetaObject>
#include <QNetworkDatagram>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <cstdint>
#include <map>
#include <memory>

#include <utility>
#include <vector>

#include <poll.h>

namespace tazro::test {

namespace {

// The port the server listens on, also written into each link's "TCP PORT" handle text.
constexpr quint16 commandPort = 23;

// 'A' gives 0 and the last letter gives handleCount-1. Anything else, including 0 for "no handle",
// gives -1, which callers use to ignore the letter.
int handleIndex(char letter)
{
    const int index = letter - 'A';
    return index >= 0 && index < EthernetControllerSim::handleCount ? index : -1;
}

// Turns a dotted address a.b.c.d into a,b,c,d, the form used by handle listings and IH commands;
// handlesOf() matches on that form too.
QByteArray commaAddress(const QHostAddress &address)
{
    return address.toString().toLatin1().replace('.', ',');
}

// A value as the controller prints it: four decimals, a space for the sign
// of a positive number.
QByteArray printed(qint64 value)
{
    // For example 3 gives " 3.0000\r\n" and -1 gives "-1.0000\r\n".
    return (value < 0 ? "" : " ") + QByteArray::number(double(value), 'f', 4) + "\r\n";
}

int kindIndex(EthernetControllerSim::Kind kind)
{
    // The Kind's value indexes the per-kind arrays m_routes and m_refusedRoutes.
    return int(kind);
}

} // namespace

// Everything that touches sockets; lives on the simulator's thread.
class EthernetControllerSim::Worker : public QObject
{
public:
    explicit Worker(EthernetControllerSim *sim)
        : m_sim(sim)
    {
    }

    ~Worker() override
    {
        // The link sockets outlive this body as QObject children, after m_links is gone.
        // Disconnecting them keeps their last signals from reaching closed().
        for (auto &[socket, link] : m_links)
            socket->disconnect(this);
    }

    bool listen(const QHostAddress &address)
    {
        // A child of the worker, created on the worker's thread after it entered the peer
        // namespace.
        m_server = new QTcpServer(this);
        QObject::connect(m_server, &QTcpServer::newConnection, this, [this] { accept(); });
        return m_server->listen(address, commandPort);
    }

    void stopListening()
    {
        // Links already open stay open; only new connections are refused.
        if (m_server)
            m_server->close();
    }

    // With a null host, every host's links.
    void dropLinks(bool keepHandles, const QHostAddress &host = QHostAddress())
    {
        // Links the kernel has completed count too, even before the event
        // loop has taken them.
        while (m_server && m_server->isListening() && m_server->waitForNewConnection(0)) {
        }
        // Pending connections join m_links here, or are dropped at once when m_droppingLinks is
        // set, so they are dropped like the rest.
        accept();
        // Links are moved out of m_links first, so closed() can no longer find them.
        std::vector<std::pair<QTcpSocket *, Link>> links;
        for (auto it = m_links.begin(); it != m_links.end();) {
            if (host.isNull() || it->first->peerAddress().isEqual(host)) {
                links.emplace_back(it->first, std::move(it->second));
                it = m_links.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto &[socket, link] : links) {
            // Disconnected before abort(), which can emit disconnected at once; closed() would
            // otherwise free the handle even when keepHandles asks to keep it.
            socket->disconnect(this);
            // Frees only the link's TCP handle, and does nothing when the link got none (letter
            // 0). UDP handles survive unless freed separately.
            if (!keepHandles)
                freeHandle(link.handle);
            socket->abort();
            socket->deleteLater();
        }
    }

    void setReading(bool on)
    {
        // When reading is turned back on, take() handles the bytes that queued while paused, since
        // readyRead may not fire again for them.
        m_reading = on;
        for (auto &[socket, link] : m_links)
            applyReading(socket);
        if (on)
            for (auto &[socket, link] : m_links)
                take(socket);
    }

    int openLinks() const { return int(m_links.size()); }

    qint64 unreadBytes() const
    {
        qint64 total = 0;
        for (const auto &[socket, link] : m_links)
            total += qMax(0, queuedBytes(int(socket->socketDescriptor()))) + socket->bytesAvailable();
        return total;
    }

    void setDroppingLinks(bool on) { m_droppingLinks = on; }

    void sendOnLinks(const QByteArray &bytes)
    {
        // Raw bytes go straight to each link, outside the pending reply queue. This can, for
        // example, finish a command scripted as silent.
        for (auto &[socket, link] : m_links) {
            socket->write(bytes);
            socket->flush();
        }
    }

    bool openUdpHandle(char letter, const QHostAddress &target, quint16 port)
    {
        auto socket = std::make_unique<QUdpSocket>(this);
        // An ephemeral port on the server's address. If bind fails, the unique_ptr deletes the
        // socket and no handle is taken.
        if (!socket->bind(m_server->serverAddress(), 0))
            return false;
        const QByteArray text = "UDP PORT " + QByteArray::number(socket->localPort()) + " TO IP ADDRESS "
            + commaAddress(target) + " PORT " + QByteArray::number(port);
        QUdpSocket *udp = socket.release();
        // Datagrams that reach the handle are kept per letter under the simulator's mutex, so
        // handleDatagrams() can read them from another thread.
        QObject::connect(udp, &QUdpSocket::readyRead, this, [this, letter, udp] {
            while (udp->hasPendingDatagrams()) {
                const QNetworkDatagram datagram = udp->receiveDatagram();
                if (!datagram.isValid())
                    break;
                QMutexLocker lock(&m_sim->m_mutex);
                m_udpReceived[letter].append(datagram.data());
            }
        });
        m_udp[letter] = {udp, target, port};
        QMutexLocker lock(&m_sim->m_mutex);
        m_sim->m_handles[handleIndex(letter)] = text;
        return true;
    }

    quint16 udpPort(char letter) const
    {
        const auto it = m_udp.find(letter);
        return it == m_udp.end() ? 0 : it->second.socket->localPort();
    }

    bool sendDatagram(char letter, const QByteArray &bytes)
    {
        const auto it = m_udp.find(letter);
        if (it == m_udp.end())
            return false;
        // True only when the whole datagram was written; an unknown letter gives false.
        return it->second.socket->writeDatagram(bytes, it->second.target, it->second.port) == bytes.size();
    }

    void freeHandle(char letter)
    {
        const int index = handleIndex(letter);
        // Out-of-range letters, including 0, are ignored.
        if (index < 0)
            return;
        if (auto it = m_udp.find(letter); it != m_udp.end()) {
            delete it->second.socket;
            m_udp.erase(it);
        }
        QMutexLocker lock(&m_sim->m_mutex);
        // The handle text is cleared, but a TCP link that held this letter is not closed here;
        // handleCommand() does that.
        m_sim->m_handles[index].reset();
        m_udpReceived.remove(letter);
        // Nothing is routed to a handle that is gone.
        for (char &route : m_sim->m_routes)
            if (route == letter)
                route = 0;
    }

    QList<QByteArray> udpReceived(char letter) const
    {
        QMutexLocker lock(&m_sim->m_mutex);
        return m_udpReceived.value(letter);
    }

    bool sendRouted(Kind kind, const QByteArray &bytes)
    {
        char letter = 0;
        {
            QMutexLocker lock(&m_sim->m_mutex);
            letter = m_sim->m_routes[kindIndex(kind)];
        }
        // False when the kind is routed nowhere (0) or the routed handle has no UDP socket.
        return letter != 0 && sendDatagram(letter, bytes);
    }

private:
    // Parse and reply state of one command link.
    struct Link {
        // Tells this link from a later one that the allocator gave the same
        // socket address.
        std::uint64_t id = 0;
        char handle = 0;
        QByteArray input;
        // Set after DL or QD: input up to and including the next backslash is download data.
        bool downloading = false;
        // Set by the loader unlock with ",1": input is firmware lines ended by '\n'.
        bool loaderLines = false;
        // Replies in command order. Only one is sent at a time, so a delayed reply holds back
        // those after it.
        QList<Reply> pending;
        bool replying = false;
    };
    struct UdpHandle {
        // Owned by the worker (parent) and deleted in freeHandle().
        QUdpSocket *socket = nullptr;
        QHostAddress target;
        quint16 port = 0;
    };

    void applyReading(QTcpSocket *socket)
    {
        // A tiny read buffer makes Qt leave the bytes in the kernel, whose
        // small receive buffer then pushes back on the sender.
        socket->setReadBufferSize(m_reading ? 0 : 1);
        if (!m_reading)
            socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1);
    }

    void accept()
    {
        // Each link takes the first free letter, with text such as "TCP PORT 23 TO IP ADDRESS
        // a,b,c,d PORT 40000". When none is free, link.handle stays 0 and the link is still
        // served.
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            if (m_droppingLinks) {
                dropAtOnce(socket);
                continue;
            }
            Link link;
            link.id = ++m_lastLinkId;
            const QByteArray text = "TCP PORT " + QByteArray::number(commandPort) + " TO IP ADDRESS "
                + commaAddress(socket->peerAddress()) + " PORT " + QByteArray::number(socket->peerPort());
            {
                QMutexLocker lock(&m_sim->m_mutex);
                // Every connection is listed, including those dropped at once; waitForLinks()
                // counts this list.
                m_sim->m_linkPorts.append(socket->peerPort());
                for (int i = 0; i < handleCount; ++i) {
                    if (!m_sim->m_handles[i]) {
                        m_sim->m_handles[i] = text;
                        link.handle = char('A' + i);
                        break;
                    }
                }
            }
            m_links.emplace(socket, std::move(link));
            countLinks();
            applyReading(socket);
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { take(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] { closed(socket); });
        }
    }

    // Links whose client has closed them are left out, whether or not their
    // end has been taken notice of here yet.
    void countLinks()
    {
        int open = 0;
        for (const auto &[socket, link] : m_links) {
            pollfd state{int(socket->socketDescriptor()), POLLRDHUP, 0};
            if (socket->state() == QAbstractSocket::ConnectedState && ::poll(&state, 1, 0) >= 0
                && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0)
                ++open;
        }
        QMutexLocker lock(&m_sim->m_mutex);
        // A high-water mark: it only rises until the simulator is gone.
        m_sim->m_mostLinks = qMax(m_sim->m_mostLinks, open);
    }

    void dropAtOnce(QTcpSocket *socket)
    {
        {
            QMutexLocker lock(&m_sim->m_mutex);
            // Counted like an accepted link, then aborted before any byte is read.
            m_sim->m_linkPorts.append(socket->peerPort());
        }
        socket->abort();
        socket->deleteLater();
    }

    // The client closed its link: the controller lets the handle go.
    void closed(QTcpSocket *socket)
    {
        const auto it = m_links.find(socket);
        // Links already removed by dropLinks() are not found and are left alone.
        if (it == m_links.end())
            return;
        const char handle = it->second.handle;
        m_links.erase(it);
        socket->deleteLater();
        QMutexLocker lock(&m_sim->m_mutex);
        const int index = handleIndex(handle);
        // Only a handle that still holds a TCP text is cleared, so a UDP handle now under the same
        // letter stays.
        if (index >= 0 && m_sim->m_handles[index] && m_sim->m_handles[index]->startsWith("TCP"))
            m_sim->m_handles[index].reset();
    }

    void take(QTcpSocket *socket)
    {
        // With reading off the bytes stay in the socket, which keeps the back pressure on the
        // sender.
        if (!m_reading)
            return;
        const auto it = m_links.find(socket);
        if (it == m_links.end())
            return;
        const QByteArray bytes = socket->readAll();
        if (bytes.isEmpty())
            return;
        {
            QMutexLocker lock(&m_sim->m_mutex);
            // Every raw byte is kept for received(), whatever the parser makes of it.
            m_sim->m_received += bytes;
        }
        Link &link = it->second;
        link.input += bytes;
        for (;;) {
            if (link.downloading) {
                // For example, after "DL\r", the input "1,2,3\\" becomes one recorded unit
                // "1,2,3\\". Its reply is the one scripted for exactly that text, or ":".
                const qsizetype end = link.input.indexOf('\\');
                if (end < 0)
                    break;
                const QByteArray data = link.input.left(end + 1);
                record(data);
                link.input.remove(0, end + 1);
                link.downloading = false;
                QMutexLocker lock(&m_sim->m_mutex);
                link.pending.append(m_sim->m_replies.value(data, Reply{{":", 0}}));
                continue;
            }
            if (link.loaderLines) {
                if (!takeFirmwareLine(link))
                    break;
                continue;
            }
            const qsizetype end = link.input.indexOf('\r');
            if (end < 0)
                break;
            const QByteArray command = link.input.left(end);
            link.input.remove(0, end + 1);
            record(command);
            // Checked before the reply is queued, so the very next input already goes to the line
            // loader.
            enterLoader(command, link);
            link.pending.append(late(command, answer(command, link)));
        }
        sendNext(socket);
    }

    // The unlock command with ",1" starts the line loader; without it the
    // image follows as one command.
    static void enterLoader(const QByteArray &command, Link &link)
    {
        if (command == QByteArray(EthernetConnection::loaderUnlockCommand) + ",1")
            link.loaderLines = true;
    }

    // The line loader takes lines ended by '\n', each answered with ':'
    // unless scripted; a carriage return where a line would start is a
    // command again. False when no whole line is there yet.
    bool takeFirmwareLine(Link &link)
    {
        // The '\r' is left in the input. The command branch then parses an empty command ended by
        // it, records it and queues an answer.
        if (link.input.startsWith('\r')) {
            link.loaderLines = false;
            return true;
        }
        const qsizetype end = link.input.indexOf('\n');
        if (end < 0)
            return false;
        const QByteArray line = link.input.left(end);
        link.input.remove(0, end + 1);
        QMutexLocker lock(&m_sim->m_mutex);
        // Each line is stamped with the milliseconds since start().
        m_sim->m_firmwareLines.append({line, m_sim->m_clock.elapsed()});
        link.pending.append(m_sim->m_replies.value(line, Reply{{":", 0}}));
        return true;
    }

    void record(const QByteArray &command)
    {
        QMutexLocker lock(&m_sim->m_mutex);
        m_sim->m_commands.append(command);
    }

    Reply answer(const QByteArray &command, Link &link)
    {
        {
            QMutexLocker lock(&m_sim->m_mutex);
            // A scripted reply overrides every built-in behaviour below; for example, an empty
            // reply for "TH" makes the listing never come.
            const auto scripted = m_sim->m_replies.constFind(command);
            if (scripted != m_sim->m_replies.constEnd())
                return *scripted;
        }
        if (command == "TH")
            return Reply{{listing() + ":", 0}};
        if (command.startsWith("IH")) {
            int delay = 0;
            // Only the "=>-1" close waits for the goodbye delay; the delay is set on the ":"
            // itself.
            if (command.endsWith("=>-1")) {
                QMutexLocker lock(&m_sim->m_mutex);
                delay = m_sim->m_goodbyeDelay;
            }
            return Reply{{handleCommand(command) ? ":" : "?", delay}};
        }
        if (command == "CF?") {
            QMutexLocker lock(&m_sim->m_mutex);
            const char letter = m_sim->m_routes[kindIndex(Kind::Message)];
            // The message route letter, or 'S' when messages go nowhere.
            return Reply{{QByteArray(1, letter ? letter : 'S') + "\r\n:", 0}};
        }
        if (command.startsWith("CF") || command.startsWith("EI") || command.startsWith("DR"))
            return Reply{{routeCommand(command) ? ":" : "?", 0}};
        if (command.startsWith("MG")) {
            // An MG line with any statement not handled here falls through to a plain ":".
            if (const std::optional<QByteArray> printed = printStatements(command))
                return Reply{{*printed, 0}};
        }
        if (command.startsWith("DL") || command.startsWith("QD")) {
            // The controller takes the data that follows in silence.
            link.downloading = true;
            // Silent for now; the reply comes once the data's backslash arrives.
            return Reply();
        }
        return Reply{{":", 0}};
    }

    // The answer as scripted to come late, its effect already done.
    Reply late(const QByteArray &command, Reply reply)
    {
        QMutexLocker lock(&m_sim->m_mutex);
        int delay = 0;
        // The one late answer waits first for a command starting with after, which clears after
        // but is not itself delayed. The next command starting with prefix then gets the delay,
        // and the entry is used up.
        if (auto &one = m_sim->m_lateAnswer) {
            if (one->after.isEmpty() && command.startsWith(one->prefix)) {
                delay = one->delayMs;
                one.reset();
            } else if (!one->after.isEmpty() && command.startsWith(one->after)) {
                one->after.clear();
            }
        }
        // The random extra delay is drawn per command, from the generator that setLateAnswers()
        // reseeds.
        if (m_sim->m_lateChance > 0
            && std::uniform_real_distribution<double>()(m_sim->m_lateDraws) < m_sim->m_lateChance)
            delay += m_sim->m_lateDelay;
        // Only the first piece is delayed; the later pieces are timed from it.
        if (!reply.isEmpty())
            reply.first().delayMs += delay;
        return reply;
    }

    QByteArray listing() const
    {
        QByteArray text = "IP ADDRESS " + commaAddress(m_server->serverAddress()) + "\r\n";
        QMutexLocker lock(&m_sim->m_mutex);
        for (int i = 0; i < handleCount; ++i) {
            const auto &handle = m_sim->m_handles[i];
            // For example "IHA TCP PORT 23 TO IP ADDRESS a,b,c,d PORT 40000" or "IHB AVAILABLE",
            // one line per handle.
            text += "IH" + QByteArray(1, char('A' + i)) + ' ' + (handle ? *handle : QByteArray("AVAILABLE"))
                + "\r\n";
        }
        return text;
    }

    // "IHx=>-1" and "IHx=>-2" close a handle; "IHx=a,b,c,d<port>1" opens a
    // UDP handle towards that address and port.
    bool handleCommand(const QByteArray &command)
    {
        // Needs at least "IHx=".
        if (command.size() < 4 || command.at(3) != '=')
            return false;
        const char letter = command.at(2);
        const int index = handleIndex(letter);
        if (index < 0)
            return false;
        const QByteArray argument = command.mid(4);
        if (argument == ">-1" || argument == ">-2") {
            for (auto &[socket, link] : m_links) {
                if (link.handle == letter) {
                    link.handle = 0;
                    // abort() can emit disconnected at once, and closed() would then erase the
                    // link that take() is still using; queuing it avoids that. Clearing
                    // link.handle keeps closed() from touching the letter later.
                    QMetaObject::invokeMethod(socket, &QTcpSocket::abort, Qt::QueuedConnection);
                }
            }
            freeHandle(letter);
            return true;
        }
        // For "a,b,c,d<4000>1", the target is a.b.c.d and the port is 4000, from between '<' and
        // '>'; what follows '>' is not read.
        const qsizetype open = argument.indexOf('<');
        const qsizetype close = argument.indexOf('>');
        if (open < 0 || close < open)
            return false;
        const QHostAddress target(QString::fromLatin1(argument.left(open).replace(',', '.')));
        bool ok = false;
        const quint16 port = argument.mid(open + 1, close - open - 1).toUShort(&ok);
        // Refused when the address or port does not parse, or the letter already holds a handle.
        if (target.isNull() || !ok || handle(letter))
            return false;
        return openUdpHandle(letter, target, port);
    }

    // "CFx" or "CFS"; "EI,,n" or "EI,,-1"; "DR,n" or "DR0". Other forms of
    // these commands change no route.
    bool routeCommand(const QByteArray &command)
    {
        // Examples: "CFB" routes messages to B, and "CFS" routes them nowhere. "EI,,2" splits into
        // "", "", "2" and routes interrupts to C. "DR,1" routes data records to B, and "DR0" stops
        // them.
        const QByteArray argument = command.mid(2);
        std::optional<char> route;
        Kind kind = Kind::Message;
        if (command.startsWith("CF")) {
            if (argument == "S")
                route = 0;
            else if (argument.size() == 1 && handleIndex(argument.at(0)) >= 0)
                route = argument.at(0);
        } else if (command.startsWith("EI")) {
            kind = Kind::Interrupt;
            const QList<QByteArray> fields = argument.split(',');
            if (fields.size() >= 3)
                route = handleOfNumber(fields.at(2));
        } else {
            kind = Kind::DataRecord;
            const QList<QByteArray> fields = argument.split(',');
            // split() yields at least one field, so at(0) always exists.
            if (fields.at(0).trimmed() == "0")
                route = 0;
            else if (fields.size() >= 2)
                route = handleOfNumber(fields.at(1));
        }
        if (!route)
            return false;
        QMutexLocker lock(&m_sim->m_mutex);
        // A refused kind can still be routed nowhere; only routing it to a handle fails, and the
        // answer is "?".
        if (*route != 0 && m_sim->m_refusedRoutes[kindIndex(kind)])
            return false;
        m_sim->m_routes[kindIndex(kind)] = *route;
        return true;
    }

    // A handle number as the routing commands take it, -1 for none.
    static std::optional<char> handleOfNumber(const QByteArray &text)
    {
        bool ok = false;
        const int number = text.trimmed().toInt(&ok);
        if (!ok || number < -1 || number >= handleCount)
            return std::nullopt;
        // -1 gives 0 (no handle), and 2 gives 'C'.
        return number < 0 ? char(0) : char('A' + number);
    }

    // The statements of an "MG" line, each printed and marked done; nothing
    // when a statement is not one this controller prints.
    std::optional<QByteArray> printStatements(const QByteArray &line)
    {
        QByteArray out;
        for (const QByteArray &raw : line.split(';')) {
            const QByteArray statement = raw.trimmed();
            // Prints the data record route as a number, for example " 1.0000\r\n:" for B or
            // "-1.0000\r\n:" for none.
            if (statement == "MG_DR1") {
                QMutexLocker lock(&m_sim->m_mutex);
                const char letter = m_sim->m_routes[kindIndex(Kind::DataRecord)];
                out += printed(letter ? letter - 'A' : -1) + ":";
                continue;
            }
            if (!statement.startsWith("MG_IH") || statement.size() < 6)
                return std::nullopt;
            bool ok = false;
            // In "MG_IHB2" the letter is at 5 and the field number follows it: 0 address, 1 port,
            // 2 whether the handle points anywhere.
            const int field = statement.mid(6).trimmed().toInt(&ok);
            const char letter = statement.at(5);
            if (!ok || field < 0 || field > 2 || handleIndex(letter) < 0)
                return std::nullopt;
            const auto [address, port] = handleTarget(letter);
            // The IPv4 value is printed as a signed 32-bit number, so an address whose first byte
            // is 128 or more prints negative.
            const qint64 values[] = {qint32(address.toIPv4Address()), port, address.isNull() ? 0 : 1};
            out += printed(values[field]) + ":";
        }
        return out;
    }

    // Where a handle points: a UDP handle's target, or the far end of the
    // command link that holds it; nothing for a free handle.
    std::pair<QHostAddress, quint16> handleTarget(char letter) const
    {
        // A UDP handle takes precedence over a link that holds the same letter.
        if (const auto it = m_udp.find(letter); it != m_udp.end())
            return {it->second.target, it->second.port};
        for (const auto &[socket, link] : m_links)
            if (link.handle == letter)
                return {socket->peerAddress(), socket->peerPort()};
        return {};
    }

    bool handle(char letter) const
    {
        QMutexLocker lock(&m_sim->m_mutex);
        // Callers pass a letter already checked by handleIndex().
        return m_sim->m_handles[handleIndex(letter)].has_value();
    }

    void sendNext(QTcpSocket *socket)
    {
        const auto it = m_links.find(socket);
        if (it == m_links.end() || it->second.replying || it->second.pending.isEmpty())
            return;
        it->second.replying = true;
        // replying stays set until the last piece of this reply is written, so the next reply
        // waits.
        sendPiece(socket, it->second.id, it->second.pending.takeFirst(), 0);
    }

    // The link that socket is while it is still link id: a reply waiting on
    // a timer belongs to its own link only, never to a later one at the same
    // address.
    Link *linkOf(QTcpSocket *socket, std::uint64_t id)
    {
        const auto it = m_links.find(socket);
        return it != m_links.end() && it->second.id == id ? &it->second : nullptr;
    }

    void sendPiece(QTcpSocket *socket, std::uint64_t id, Reply reply, int index)
    {
        // Stops the sequence when the link was dropped or replaced meanwhile.
        Link *link = linkOf(socket, id);
        if (!link)
            return;
        // An empty (silent) reply ends at once with nothing written, and the next pending reply
        // goes on.
        if (index >= reply.size()) {
            link->replying = false;
            sendNext(socket);
            return;
        }
        const Piece piece = reply.at(index);
        // For example, the pieces {" 1\r\n", 0} and {":", 500} write the value at once and the
        // colon 500 ms later. The worker as the timer's context drops pending timers when it is
        // deleted.
        QTimer::singleShot(piece.delayMs, this, [this, socket, id, reply, index, piece] {
            if (!linkOf(socket, id))
                return;
            socket->write(piece.bytes);
            socket->flush();
            sendPiece(socket, id, reply, index + 1);
        });
    }

    EthernetControllerSim *m_sim;
    QTcpServer *m_server = nullptr;
    // Keyed by socket pointer, which a later link can reuse; Link::id tells them apart.
    std::map<QTcpSocket *, Link> m_links;
    std::uint64_t m_lastLinkId = 0;
    std::map<char, UdpHandle> m_udp;
    // Guarded by the simulator's mutex: tests read it from their thread.
    QHash<char, QList<QByteArray>> m_udpReceived;
    // Read only on the worker's thread, through setReading().
    bool m_reading = true;
    bool m_droppingLinks = false;
};

EthernetControllerSim::EthernetControllerSim(const PeerHost &host)
    : m_host(host)
{
}

EthernetControllerSim::~EthernetControllerSim()
{
    if (!m_thread)
        return;
    // The worker and its sockets are deleted on the thread they belong to, before that thread
    // stops.
    QMetaObject::invokeMethod(
        m_worker, [this] { delete m_worker; }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

bool EthernetControllerSim::start()
{
    // A second start() fails without touching the running thread.
    if (m_thread)
        return false;
    m_clock.start();
    m_thread = new QThread;
    m_worker = new Worker(this);
    m_worker->moveToThread(m_thread);
    m_thread->start();
    bool listening = false;
    // Each socket opens after enter(), so the server listens on the peer host's address inside its
    // namespace.
    const QHostAddress address(QString::fromStdString(m_host.peerAddress()));
    // The thread stays in the peer's namespace for good: every socket it
    // opens lives on the far side of the link.
    QMetaObject::invokeMethod(
        m_worker, [&] { listening = m_host.enter() && m_worker->listen(address); },
        Qt::BlockingQueuedConnection);
    return listening;
}

QString EthernetControllerSim::address() const
{
    return QString::fromStdString(m_host.peerAddress());
}

// Keyed by exact command text without the '\r', by download data with its backslash, or by a
// loader line; it replaces any earlier reply for that key.
void EthernetControllerSim::setReply(const QByteArray &command, const Reply &reply)
{
    QMutexLocker lock(&m_mutex);
    m_replies.insert(command, reply);
}

void EthernetControllerSim::setReply(const QByteArray &command, const QByteArray &bytes)
{
    setReply(command, Reply{{bytes, 0}});
}

void EthernetControllerSim::setSilent(const QByteArray &command)
{
    // The command is still recorded, and later commands' replies are not held back by it.
    setReply(command, Reply());
}

void EthernetControllerSim::clearReply(const QByteArray &command)
{
    QMutexLocker lock(&m_mutex);
    m_replies.remove(command);
}

std::optional<QByteArray> EthernetControllerSim::handle(char letter) const
{
    const int index = handleIndex(letter);
    if (index < 0)
        return std::nullopt;
    QMutexLocker lock(&m_mutex);
    return m_handles[index];
}

QByteArray EthernetControllerSim::handlesOf(const QString &host) const
{
    // For example, host a.b.c.d matches " TO IP ADDRESS a,b,c,d PORT ", so both TCP and UDP
    // handles pointed at it are listed.
    const QByteArray farEnd = " TO IP ADDRESS " + commaAddress(QHostAddress(host)) + " PORT ";
    QByteArray letters;
    QMutexLocker lock(&m_mutex);
    for (int i = 0; i < handleCount; ++i)
        if (m_handles[i] && m_handles[i]->contains(farEnd))
            letters += char('A' + i);
    return letters;
}

void EthernetControllerSim::setHandle(char letter, const QByteArray &text)
{
    const int index = handleIndex(letter);
    if (index < 0)
        return;
    QMutexLocker lock(&m_mutex);
    // Only the listed text is set; no UDP socket is opened, so udpHandle() and sendDatagram() do
    // not see it.
    m_handles[index] = text;
}

void EthernetControllerSim::freeHandle(char letter)
{
    QMetaObject::invokeMethod(
        m_worker, [this, letter] { m_worker->freeHandle(letter); }, Qt::BlockingQueuedConnection);
}

char EthernetControllerSim::udpHandle() const
{
    // Each letter costs a blocking round trip to the worker thread; the result is 0 when no UDP
    // handle is open.
    for (char letter = 'A'; letter < 'A' + handleCount; ++letter)
        if (handleUdpPort(letter) != 0)
            return letter;
    return 0;
}

quint16 EthernetControllerSim::handleUdpPort(char letter) const
{
    quint16 port = 0;
    QMetaObject::invokeMethod(
        m_worker, [&] { port = m_worker->udpPort(letter); }, Qt::BlockingQueuedConnection);
    return port;
}

bool EthernetControllerSim::sendDatagram(char letter, const QByteArray &bytes)
{
    bool sent = false;
    QMetaObject::invokeMethod(
        m_worker, [&] { sent = m_worker->sendDatagram(letter, bytes); }, Qt::BlockingQueuedConnection);
    return sent;
}

QList<QByteArray> EthernetControllerSim::handleDatagrams(char letter) const
{
    // Called from the caller's thread; udpReceived() takes the simulator's mutex itself.
    return m_worker->udpReceived(letter);
}

char EthernetControllerSim::route(Kind kind) const
{
    QMutexLocker lock(&m_mutex);
    return m_routes[kindIndex(kind)];
}

bool EthernetControllerSim::sendMessage(const QByteArray &text)
{
    bool sent = false;
    QMetaObject::invokeMethod(
        m_worker, [&] { sent = m_worker->sendRouted(Kind::Message, text); }, Qt::BlockingQueuedConnection);
    return sent;
}

bool EthernetControllerSim::sendInterrupts(const QByteArray &statuses)
{
    const QByteArray datagram = interruptDatagram(statuses);
    bool sent = false;
    QMetaObject::invokeMethod(
        m_worker, [&] { sent = m_worker->sendRouted(Kind::Interrupt, datagram); }, Qt::BlockingQueuedConnection);
    return sent;
}

bool EthernetControllerSim::sendDataRecord(const QByteArray &record)
{
    bool sent = false;
    QMetaObject::invokeMethod(
        m_worker, [&] { sent = m_worker->sendRouted(Kind::DataRecord, record); }, Qt::BlockingQueuedConnection);
    return sent;
}

int EthernetControllerSim::sendMessages(const QList<QByteArray> &texts)
{
    int sent = 0;
    QMetaObject::invokeMethod(
        m_worker,
        [&] {
            for (const QByteArray &text : texts)
                if (m_worker->sendRouted(Kind::Message, text))
                    ++sent;
        },
        Qt::BlockingQueuedConnection);
    return sent;
}

QByteArray EthernetControllerSim::interruptDatagram(const QByteArray &statuses)
{
    // Two status bytes give 0x01, the two statuses, then 4, the datagram's total size including
    // that last byte. Statuses past 16 are cut off.
    QByteArray datagram = '\x01' + statuses.left(16);
    datagram += char(datagram.size() + 1);
    return datagram;
}

QByteArray EthernetControllerSim::dataRecord(int size, char fill)
{
    // At least 30 bytes. Bytes 2 and 3 hold the size low byte first, so size 40 gives 40 and 0,
    // and size 10 gives a 30-byte record marked 30.
    QByteArray record(qMax(size, 30), fill);
    record[0] = char(0x87);
    record[1] = 0;
    record[2] = char(record.size() & 0xff);
    record[3] = char((record.size() >> 8) & 0xff);
    return record;
}

void EthernetControllerSim::dropLinks(bool keepHandles)
{
    // With keepHandles false, each link's TCP handle is freed as a controller restart would free
    // it; UDP handles stay.
    QMetaObject::invokeMethod(
        m_worker, [&] { m_worker->dropLinks(keepHandles); }, Qt::BlockingQueuedConnection);
}

void EthernetControllerSim::dropLinksFrom(const QString &host, bool keepHandles)
{
    const QHostAddress address(host);
    QMetaObject::invokeMethod(
        m_worker, [&] { m_worker->dropLinks(keepHandles, address); }, Qt::BlockingQueuedConnection);
}

void EthernetControllerSim::setReading(bool on)
{
    QMetaObject::invokeMethod(
        m_worker, [&] { m_worker->setReading(on); }, Qt::BlockingQueuedConnection);
}

qint64 EthernetControllerSim::unreadBytes() const
{
    qint64 bytes = 0;
    QMetaObject::invokeMethod(
        m_worker, [&] { bytes = m_worker->unreadBytes(); }, Qt::BlockingQueuedConnection);
    return bytes;
}

void EthernetControllerSim::stopListening()
{
    QMetaObject::invokeMethod(
        m_worker, [&] { m_worker->stopListening(); }, Qt::BlockingQueuedConnection);
}

void EthernetControllerSim::setDroppingLinks(bool on)
{
    QMetaObject::invokeMethod(
        m_worker, [&] { m_worker->setDroppingLinks(on); }, Qt::BlockingQueuedConnection);
}

void EthernetControllerSim::sendOnLinks(const QByteArray &bytes)
{
    QMetaObject::invokeMethod(
        m_worker, [&] { m_worker->sendOnLinks(bytes); }, Qt::BlockingQueuedConnection);
}

QByteArray EthernetControllerSim::received() const
{
    QMutexLocker lock(&m_mutex);
    return m_received;
}

QList<QByteArray> EthernetControllerSim::commands() const
{
    QMutexLocker lock(&m_mutex);
    return m_commands;
}

void EthernetControllerSim::clearReceived()
{
    QMutexLocker lock(&m_mutex);
    // Link ports, handles, routes and scripted replies are kept.
    m_received.clear();
    m_commands.clear();
    m_firmwareLines.clear();
}

QList<EthernetControllerSim::FirmwareLine> EthernetControllerSim::firmwareLines() const
{
    QMutexLocker lock(&m_mutex);
    return m_firmwareLines;
}

QList<quint16> EthernetControllerSim::linkPorts() const
{
    QMutexLocker lock(&m_mutex);
    return m_linkPorts;
}

void EthernetControllerSim::setRefusingRoutes(Kind kind, bool on)
{
    QMutexLocker lock(&m_mutex);
    m_refusedRoutes[kindIndex(kind)] = on;
}

void EthernetControllerSim::setGoodbyeDelay(int ms)
{
    QMutexLocker lock(&m_mutex);
    m_goodbyeDelay = ms;
}

void EthernetControllerSim::delayAnswer(const QByteArray &prefix, int delayMs, const QByteArray &after)
{
    QMutexLocker lock(&m_mutex);
    m_lateAnswer = LateAnswer{prefix, delayMs, after};
}

void EthernetControllerSim::setLateAnswers(double chance, int delayMs)
{
    QMutexLocker lock(&m_mutex);
    m_lateChance = chance;
    m_lateDelay = delayMs;
    // seed() uses the default seed, so each call restarts the same sequence of draws.
    m_lateDraws.seed();
}

int EthernetControllerSim::mostLinksAtOnce() const
{
    QMutexLocker lock(&m_mutex);
    return m_mostLinks;
}

int EthernetControllerSim::openLinks() const
{
    int count = 0;
    QMetaObject::invokeMethod(
        m_worker, [&] { count = m_worker->openLinks(); }, Qt::BlockingQueuedConnection);
    return count;
}

bool EthernetControllerSim::waitForLinks(int count, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Counts every connection since start(), including those dropped at once; clearReceived()
        // does not reset it.
        if (linkPorts().size() >= count)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
}

bool EthernetControllerSim::waitForReceived(qsizetype bytes, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Counts the raw input bytes, which clearReceived() does reset.
        if (received().size() >= bytes)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
}

} // namespace tazro::test
