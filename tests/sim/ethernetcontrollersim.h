#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <array>
#include <optional>
#include <random>

class QThread;

namespace tazro::test {

class PeerHost;

// A controller on the far side of a veth link, as the command link sees it:
// commands end with a carriage return and are answered with ':' (done) or
// '?' (rejected); "TH" lists the communication handles, "IH" commands open
// and close them; "DL" and "QD" take download data up to a backslash,
// answered with ':' unless scripted (by the data's text, backslash included).
// "CF", "EI" and "DR" route messages, interrupts and data records to a
// handle, and "MG" statements of a line ("MG_IHC 0;MG_DR1") each print a
// value and a ':' of their own: a handle's target address (a signed 32-bit
// number), its target port and whether it is open, or the data-record
// handle. "CF?" prints the letter messages go to ('S' for none). After the
// firmware loader's unlock command with ",1" the controller takes lines
// ended by '\n', each answered with ':' unless scripted (by the line's text),
// until a carriage return comes where a line would start.
//
// Runs its own thread with an event loop inside the peer's namespace and
// listens on port 23 of the peer address. Tests script replies and read what
// arrived from their own thread; every call here is thread-safe.
class EthernetControllerSim
{
public:
    // One piece of a reply, sent after waiting delayMs from the previous one.
    struct Piece {
        QByteArray bytes;
        int delayMs = 0;
    };
    // An empty list of pieces is silence: the command gets no answer.
    using Reply = QList<Piece>;

    static constexpr int handleCount = 8;

    // The kinds of unsolicited data a controller routes to a handle.
    enum class Kind { Message, Interrupt, DataRecord };

    // A well-formed interrupt datagram: 0x01, the status bytes (bit 7 set in
    // the first), and the datagram's length. At most 16 statuses fit.
    static QByteArray interruptDatagram(const QByteArray &statuses);
    // A well-formed data record of size bytes (at least 30): bit 7 set in
    // its first byte, its length in bytes 2 and 3 (little-endian), the rest
    // filled with fill so that records can be told apart.
    static QByteArray dataRecord(int size, char fill = '\0');

    explicit EthernetControllerSim(const PeerHost &host);
    ~EthernetControllerSim();
    EthernetControllerSim(const EthernetControllerSim &) = delete;
    EthernetControllerSim &operator=(const EthernetControllerSim &) = delete;

    // Starts the thread and listens; false when port 23 could not be opened.
    bool start();
    QString address() const;

    // Replies to one command (its text without the carriage return); they
    // hold until changed. Anything not scripted is answered with ':'.
    void setReply(const QByteArray &command, const Reply &reply);
    void setReply(const QByteArray &command, const QByteArray &bytes);
    void setSilent(const QByteArray &command);
    void clearReply(const QByteArray &command);
    // The answer to closing a handle ("IHx=>-1", which a connection sends
    // as it lets its subscription go) comes that much later; the handle is
    // closed at once all the same.
    void setGoodbyeDelay(int ms);
    // The next command that starts with prefix, once a command that starts
    // with after has come (at once when after is empty), takes effect at
    // once and is answered delayMs late, as a controller slow to answer
    // does. Once.
    void delayAnswer(const QByteArray &prefix, int delayMs, const QByteArray &after = QByteArray());
    // From now on each command, with the given chance, takes effect at once
    // and is answered delayMs late. The draws repeat from one run to the
    // next. A chance of 0 answers all in time again.
    void setLateAnswers(double chance, int delayMs);

    // The handle table. A handle's text is what "TH" lists after its name
    // ("IHA "); a free handle lists as AVAILABLE. Every accepted command
    // link takes the first free handle, as a controller does.
    std::optional<QByteArray> handle(char letter) const;
    void setHandle(char letter, const QByteArray &text);
    void freeHandle(char letter);
    // The letters of the handles whose far end is host (its address as
    // text): that host's links and the UDP handles that send to it.
    QByteArray handlesOf(const QString &host) const;
    // The controller's UDP port of an open UDP handle, 0 when it has none.
    quint16 handleUdpPort(char letter) const;
    // The letter of the first open UDP handle (the one a connection opened
    // for unsolicited data), 0 when there is none.
    char udpHandle() const;
    // Sends one datagram from an open UDP handle to where it points.
    bool sendDatagram(char letter, const QByteArray &bytes);
    // Datagrams that arrived on an open UDP handle, in order.
    QList<QByteArray> handleDatagrams(char letter) const;

    // The handle a kind is routed to, 0 when it goes nowhere (or, for
    // messages, to the serial port).
    char route(Kind kind) const;
    // While on, a command that routes kind to a handle is answered '?' and
    // changes nothing, as by a controller that refuses the route; routing
    // the kind nowhere is still taken.
    void setRefusingRoutes(Kind kind, bool on);
    // Send a message, interrupt statuses or a data record the way the
    // controller would: to the handle the kind is routed to. False when the
    // kind is routed to no open UDP handle.
    bool sendMessage(const QByteArray &text);
    bool sendInterrupts(const QByteArray &statuses);
    bool sendDataRecord(const QByteArray &record);
    // Sends several messages in one go on the simulator's thread, for
    // senders that pace thousands a second; returns how many went out.
    int sendMessages(const QList<QByteArray> &texts);

    // Closes every command link at once, without the goodbye a controller
    // would send. With keepHandles the handles stay listed, as they do when
    // the controller has not noticed the link is gone.
    void dropLinks(bool keepHandles = true);
    // The same for the command links of one host only (its address as
    // text): a controller shared by several hosts loses one host's links.
    void dropLinksFrom(const QString &host, bool keepHandles = true);
    // Stops (or resumes) taking bytes off the command links, so that the
    // sender's buffers fill up.
    void setReading(bool on);
    // Bytes that reached the command links and were not taken yet: what
    // arrived while reading was off.
    qint64 unreadBytes() const;
    // Stops listening: later connection attempts are refused.
    void stopListening();
    // While on, every command link is closed as soon as it is accepted (it
    // still counts in linkPorts()); no handle is taken for it.
    void setDroppingLinks(bool on);
    // Sends bytes on every open command link unasked, as a controller
    // answering late or sending garbage does.
    void sendOnLinks(const QByteArray &bytes);

    // Everything received on the command links, in order, and the commands
    // taken from it (downloads end with their backslash and keep it).
    QByteArray received() const;
    QList<QByteArray> commands() const;
    void clearReceived();
    // The lines the firmware loader took, without their '\n', with the time
    // each arrived (ms since the simulator started).
    struct FirmwareLine {
        QByteArray text;
        qint64 atMs = 0;
    };
    QList<FirmwareLine> firmwareLines() const;
    // Client ports of the command links accepted so far, in order.
    QList<quint16> linkPorts() const;
    int openLinks() const;
    // The most command links open at the same time so far. A link counts as
    // closed once its client has closed it, even if the simulator's thread
    // has not yet taken notice.
    int mostLinksAtOnce() const;
    // Waits until the given number of links has been accepted in total.
    bool waitForLinks(int count, int timeoutMs) const;
    bool waitForReceived(qsizetype bytes, int timeoutMs) const;

private:
    class Worker;
    friend class Worker;

    const PeerHost &m_host;
    QThread *m_thread = nullptr;
    Worker *m_worker = nullptr;

    mutable QMutex m_mutex;
    QHash<QByteArray, Reply> m_replies;
    std::array<std::optional<QByteArray>, handleCount> m_handles;
    std::array<char, 3> m_routes{};
    std::array<bool, 3> m_refusedRoutes{};
    QByteArray m_received;
    QList<QByteArray> m_commands;
    QList<FirmwareLine> m_firmwareLines;
    QElapsedTimer m_clock;
    QList<quint16> m_linkPorts;
    int m_goodbyeDelay = 0;
    struct LateAnswer {
        QByteArray prefix;
        int delayMs = 0;
        QByteArray after;
    };
    std::optional<LateAnswer> m_lateAnswer;
    double m_lateChance = 0;
    int m_lateDelay = 0;
    std::minstd_rand m_lateDraws;
    int m_mostLinks = 0;
};

} // namespace tazro::test
