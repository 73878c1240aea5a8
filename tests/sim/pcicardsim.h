#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class QTemporaryDir;

namespace tazro::test {

// A device directory of the test's own for simulated cards, which this
// process (and the servers it starts) finds through QUARNPCI_DIR while the
// object lives.
class PciDeviceDirectory
{
public:
    PciDeviceDirectory();
    ~PciDeviceDirectory();
    PciDeviceDirectory(const PciDeviceDirectory &) = delete;
    PciDeviceDirectory &operator=(const PciDeviceDirectory &) = delete;

    bool isValid() const;
    QString path() const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_previous;
    bool m_hadPrevious = false;
};

// A PCI controller card as its driver endpoint shows it: the socket of one
// device name (QUARNPCI followed by the digit) in a device directory, taking
// one request per connection. The card side:
//
// - Writes feed the controller, at most writeLimit bytes per request (512
//   unless a test says otherwise; 0 takes nothing until the request's
//   timeout). Commands end with a carriage return and are answered with ':'
//   or what a test scripted, into the card's output stream; "DL" and "QD"
//   take download data up to a backslash in silence, and the data (its
//   text with the backslash) is answered likewise. After the
//   firmware loader's unlock text the loader answers '>' and takes the next
//   expectFirmware() bytes as the image, then commands go on.
// - Reads take up to 512 bytes of the output stream, waiting up to their
//   timeout when it is empty.
// - Interrupt statuses queue in order and are handed to status reads: 0xBB
//   whenever the output stream has bytes and none is queued, 0xBC with each
//   data record, and whatever a test sends (controller interrupts, 0xBA).
//   A status read waits up to its timeout (0xFFFFFFFF: for ever) and
//   answers 0 when it ends empty; record reads likewise answer empty.
// - A request whose connection closes while it waits is dropped.
//
// Runs a thread of its own; every call here is thread-safe.
class PciCardSim
{
public:
    enum RequestCode : quint32 {
        Read = 1,
        Write = 2,
        ReadRecord = 0x222000,
        ReadInterrupt = 0x222010,
    };

    static constexpr char unlockText[] = "QUARNFLASH";

    // Text as the controller sends a message: every byte with bit 7 set.
    static QByteArray message(const QByteArray &text);
    // A data record of size bytes (4 to 512): a record start byte, a free
    // byte, the length little-endian, then a body of fill bytes.
    static QByteArray dataRecord(int size, char fill = char(0xC1));

    PciCardSim(const QString &directory, int digit = 1);
    ~PciCardSim();
    PciCardSim(const PciCardSim &) = delete;
    PciCardSim &operator=(const PciCardSim &) = delete;

    // Creates the device's socket and starts serving it.
    bool start();
    // Removes the device: its socket goes, requests waiting are dropped.
    void stop();
    QString deviceName() const;

    // The controller. A reply may come delayMs after its command; the
    // controller answers in order, so the replies after it wait behind it.
    void setReply(const QByteArray &command, const QByteArray &bytes, int delayMs = 0);
    // A silent controller takes what it is sent and answers nothing.
    void setSilent(bool on);
    void setWriteLimit(int bytes);
    // The driver's goodbye (one write of "CW,,1\r\r" as its connection
    // goes) is answered that much later.
    void setGoodbyeDelay(int ms);
    void expectFirmware(qsizetype size);

    // What the card reports unasked.
    void sendOutput(const QByteArray &bytes);
    void sendMessage(const QByteArray &text);
    void sendRecord(const QByteArray &record);
    void sendStatus(quint8 status);

    // What happened.
    QList<QByteArray> commands() const;
    QByteArray received() const;
    QByteArray firmware() const;
    // Bytes taken by each write request, in order.
    QList<int> writesTaken() const;
    // Requests of one kind answered so far.
    int answered(RequestCode code) const;
    // Requests of one kind waiting for their answer right now.
    int waiting(RequestCode code) const;
    // The most drivers attached at the same time so far. A driver comes
    // with the probe that opens the device and goes with its goodbye, once
    // that has been answered.
    int mostLinksAtOnce() const;
    // Output bytes not yet read.
    qsizetype pendingOutput() const;
    void clearLog();

private:
    struct Client;

    void serve();
    void wake();
    // With m_mutex held.
    bool tryAnswer(Client &client, bool expired);
    void feed(const QByteArray &bytes);
    void emitOutput(const QByteArray &bytes);
    // With m_mutex held: output whose time has come joins the stream.
    void releaseDelayed();
    // With m_mutex held: the milliseconds until the next delayed output is
    // due, 0 when it already is, -1 for none. Released only where requests
    // are answered right after.
    int untilNextDelayed() const;

    const QString m_directory;
    const int m_digit;
    int m_listener = -1;
    int m_wake = -1;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};

    mutable std::mutex m_mutex;
    QHash<QByteArray, QByteArray> m_replies;
    QHash<QByteArray, int> m_replyDelays;
    bool m_silent = false;
    int m_writeLimit = 512;
    qsizetype m_firmwareExpected = 0;
    qsizetype m_firmwareLeft = 0;
    QByteArray m_line;
    bool m_downloading = false;
    QByteArray m_output;
    std::deque<quint8> m_statuses;
    std::deque<QByteArray> m_records;
    QList<QByteArray> m_commands;
    QByteArray m_received;
    QByteArray m_firmware;
    QList<int> m_writesTaken;
    std::map<quint32, int> m_answered;
    std::map<quint32, int> m_waiting;
    int m_attached = 0;
    int m_mostAttached = 0;
    int m_goodbyeDelay = 0;
    // Output held back, and drivers whose goodbye is not yet answered, with
    // when they are due; while outputDelay is set, output goes here.
    struct Delayed {
        std::chrono::steady_clock::time_point due;
        QByteArray output;
        bool detach = false;
    };
    std::deque<Delayed> m_delayed;
    int m_outputDelay = 0;
};

} // namespace tazro::test
