#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

#include <array>
#include <memory>

class QThread;

namespace tazro::test {

// A controller on a serial line, on the master side of a pseudo-terminal
// pair. The connection under test opens the slave through a symlink named
// with "tty" (portName()) in the test's folder of serial ports
// (serialPortDirectory()). Commands end with a carriage return; the
// controller echoes each one (command, CR LF) until "EO0", then answers ':'
// or what a test scripted. "DL" and "QD" take download data up to a
// backslash, answered with ':' unless scripted (by the data's text,
// backslash included). "CF?" prints where messages go ('S': this line), "CFS"/"CFA"
// change it. Messages are sent as bytes with bit 7 set, whenever a test
// says, in between replies.
//
// Firmware: "RJ1", "FUC", "FUH" records and "RJ0" are plain commands. After
// the unlock text the next byte picks the loader: 0x80 opens the binary
// loader (opening, second byte, 3-byte size, data, status words, four
// closing bytes, then "\r\n:"), anything else starts the line loader, which
// takes lines ended by '\n' until a lone carriage return (a command again).
//
// Runs its own thread; every call here is thread-safe.
class SerialControllerSim
{
public:
    struct Piece {
        QByteArray bytes;
        int delayMs = 0;
    };
    // An empty list is silence.
    using Reply = QList<Piece>;

    // A status word as the binary loader sends it.
    static QByteArray word(qint16 value);
    // Text as the controller sends a message: every byte with bit 7 set.
    static QByteArray message(const QByteArray &text);
    // A data record of size bytes (at least 4): a record start byte, a free
    // byte, the length little-endian, then a body of bytes with bit 7 set.
    static QByteArray dataRecord(int size, char fill = char(0xC1));

    // The binary loader's answers, sent as they are; an empty one is silence.
    struct BinaryLoader {
        QByteArray opening = word(0);
        QByteArray second = word(0);
        QByteArray size = word(0);
        // Sent once the count of data bytes received reaches the key.
        QMap<qint64, QByteArray> duringData;
        // After the last data byte.
        Reply completion = {{word(0), 0}};
        std::array<QByteArray, 4> closing = {word(0), word(0), word(0), word(0)};
        QByteArray final = "\r\n:";
        // False for a controller without the binary loader: it ignores the
        // byte that would open one and goes on taking commands.
        bool present = true;
        // After an error word the controller leaves its loader and takes
        // commands again; otherwise it takes nothing more.
        bool resumesAfterError = false;
    };

    SerialControllerSim();
    ~SerialControllerSim();
    SerialControllerSim(const SerialControllerSim &) = delete;
    SerialControllerSim &operator=(const SerialControllerSim &) = delete;

    // Opens the pseudo-terminal pair and starts the thread.
    bool start();
    // The symlink to the slave side: a serial address.
    QString portName() const;
    // The port unplugged: its terminal hangs up and its link goes, while
    // the connection may still hold the terminal open.
    void unplug();
    // The port back under its link, as another terminal: a USB adapter that
    // comes back under another device number while the old one is still
    // held. The controller behind it keeps its state; a port still plugged
    // in is unplugged first, once the new terminal is there.
    bool plugInAsAnotherTerminal();

    void setReply(const QByteArray &command, const Reply &reply);
    void setReply(const QByteArray &command, const QByteArray &bytes);
    void setSilent(const QByteArray &command);
    void clearReply(const QByteArray &command);
    // The answer to "CFA" (messages sent elsewhere than this line, which a
    // connection sends as it lets its subscription go) comes that much
    // later; messages go elsewhere at once all the same.
    void setGoodbyeDelay(int ms);
    void setEcho(bool on);
    bool echo() const;
    // While the line runs at this rate the controller hears only noise and
    // answers nothing; 0 for none.
    void setSilentAtRate(qint32 rate);
    void setBinaryLoader(const BinaryLoader &loader);

    // Sends bytes at once, between or inside replies.
    void send(const QByteArray &bytes);
    // Bytes sent on the line that the port has not read yet.
    int unreadBytes() const;
    // Stops (or resumes) taking bytes off the line, so the sender's buffers
    // fill up.
    void setReading(bool on);

    // The line settings the port has set.
    qint32 baudRate() const;
    bool twoStopBits() const;

    // Everything received, and the commands taken from it (downloads end
    // with their backslash and keep it).
    QByteArray received() const;
    QList<QByteArray> commands() const;
    void clearReceived();
    // Lines the line loader took, without their '\n'.
    QList<QByteArray> firmwareLines() const;
    // The binary loader's exchange in order: "<" and the hex of bytes
    // received ("<data" and the count for the image), ">" and the hex of
    // answers sent; plus "rate N" whenever the size or the first closing
    // byte arrives. The line loader logs its start with the stop bits
    // then in force.
    QList<QByteArray> loaderLog() const;
    QByteArray loaderData() const;

private:
    class Worker;
    friend class Worker;

    QString m_link;
    QThread *m_thread = nullptr;
    Worker *m_worker = nullptr;
    int m_master = -1;
    int m_slave = -1;

    mutable QMutex m_mutex;
    QHash<QByteArray, Reply> m_replies;
    bool m_echo = true;
    qint32 m_silentRate = 0;
    int m_goodbyeDelay = 0;
    BinaryLoader m_loader;
    QByteArray m_received;
    QList<QByteArray> m_commands;
    QList<QByteArray> m_lines;
    QList<QByteArray> m_loaderLog;
    QByteArray m_loaderData;
};

} // namespace tazro::test
