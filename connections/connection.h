#pragma once

#include "addressinfo.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class LostLinks;

// Kinds of unsolicited data, one bit each; or-ed together they make a
// subscription mask, alone they name the kind of one received item.
enum UnsolicitedType {
    UnsolicitedMessage = 1,
    UnsolicitedInterrupt = 2,
    UnsolicitedDataRecord = 4,
};

// The link to one controller as the rest of the server sees it. A connection
// lives on its controller's thread; every operation but type() and
// errorString() is called there. Failures are values: false or a null byte
// array, with the reason kept as the last error.
class Connection : public QObject
{
    Q_OBJECT

public:
    enum Type {
        Unknown = 0,
        Ethernet = 1,
        Serial = 2,
        Pci = 3,
    };
    Q_ENUM(Type)

    ~Connection() override;

    virtual Type type() const = 0;
    virtual bool isConnected();
    virtual bool setBaudRate(qulonglong baudRate);
    virtual QString errorString() const;
    virtual bool setTimeout(qulonglong milliseconds);
    virtual bool isInLoader();
    virtual void initialize();
    virtual bool write(QByteArray data, int timeout);
    virtual QByteArray read(int timeout);
    virtual QByteArray command(QByteArray command, QByteArray terminator, int timeout);
    virtual bool downloadProgram(QByteArray command, QByteArray program, QByteArray insert);
    virtual bool downloadArray(QByteArray name, QByteArray array, qulonglong start, qulonglong end);
    virtual bool writeFirmware(QByteArray image);
    virtual bool downloadFirmware(QByteArray image, bool enhanced);
    virtual bool isSubscribed(UnsolicitedType types);
    virtual bool subscribe(UnsolicitedType types);

    // Asked with the key (see DeviceKey) of a device that the connection
    // would take in place of the one it holds, as a serial port that comes
    // back under another device number; true when it may. Refused, the
    // connection leaves that device alone. Without one it may.
    using DeviceClaim = std::function<bool(const QString &key)>;
    virtual void setDeviceClaim(DeviceClaim claim);

    // Ends the operation under way early; may be called from any thread.
    // From then on every wait of the connection returns at once as if its
    // time were up, until clearInterrupt() before the next operation: a
    // command then fails as one that timed out, and its late reply is
    // awaited and dropped before the next command like any other.
    void interrupt();
    void clearInterrupt();

    // Firmware as hex records, one "FUH" command each, between "RJ1"/"FUC"
    // and "RJ0"; stops at the first line that is not a record.
    bool hexFirmwareDownload(QByteArray image);

    // How long a command waits, before it is written, for the reply that an
    // earlier command ended without. The controller answers in order, so the
    // command's own reply could not come sooner; a reply that never comes
    // (a silent controller, a command it does not answer) costs the next
    // command this much once.
    static constexpr int owedReplyWait = 1000;

    // The most line ends (carriage returns) a command, terminator included,
    // may hold. Each asks the controller for an answer, and all but the
    // first, which is the command's reply, are awaited and dropped before
    // the next command, within owedReplyWait: a command asking for more is
    // refused before anything is written.
    static constexpr int lineEndLimit = 64;

    // The longest reply a command takes: the largest message a default gRPC
    // client accepts. A controller that streams bytes without an end mark
    // must not grow the server without bound.
    static constexpr qsizetype maxReplySize = 4 * 1024 * 1024;

    // The transport that suits the address, owned by parent; null for an
    // address of no known kind. lostLinks is the device's record of links
    // lost with their handles still held, which a transport that has such
    // handles takes over and leaves for the next connection to the device.
    static Connection *fromAddress(QObject *parent, const QString &address,
                                   std::shared_ptr<LostLinks> lostLinks = {});
    static Type addressType(const QString &address);
    // The type an address has by its text alone, which never waits: Unknown
    // also for a host name, which only a look-up can tell.
    static Type textType(const QString &address);
    // The IPv4 address a text spells, in any form the parser takes, an
    // IPv4-mapped IPv6 address included; null for any other text.
    static QHostAddress ipv4Address(const QString &address);
    // Every controller the server can reach: Ethernet controllers that
    // answer the discovery query, then the serial ports, then the PCI cards.
    // Blocks the calling thread for the discovery's wait.
    static QList<AddressInfo> addresses();

signals:
    void messageReceived(QByteArray bytes);
    void interruptReceived(uint8_t status);
    void dataRecordReceived(QByteArray bytes);
    void progress(size_t current, size_t max);
    void disconnected();

protected:
    Connection(QObject *parent, const QString &address);

    // m_timeout as a timeout argument of write, read and command.
    int commandTimeout() const;

    // Waits with the thread's event loop running, so what the controller
    // sends meanwhile is still taken in.
    void pause(int milliseconds);
    // The same, ended early once done() holds; true when it held in time.
    // An interrupt ends it as if the time were up.
    bool waitLocally(const std::function<bool()> &done, int timeout);
    bool isInterrupted() const { return m_interrupted.load(std::memory_order_acquire); }

    // Waits, at most owedReplyWait, for the rest of the reply that a command
    // ended without, and for the answers its further line ends ask for, and
    // drops them; when they do not all come, owedReplyMissed(). Ends first
    // a line that the controller has not seen end. Drops what a failed
    // download may still bring the same way. False when an interrupt ended
    // the wait: what is owed is still owed.
    bool settleOwedReply();
    // A command sent expecting no reply: when none comes, nothing is owed.
    QByteArray quietCommand(const QByteArray &command, const QByteArray &terminator, int timeout);
    // A command ended without its whole reply, or with answers still to come.
    bool owesReply() const { return m_owesReply || m_answersOwed > 0; }
    // The link that the owed answers would come on, and that held an
    // unfinished line, has been dropped: they can reach no later command.
    void forgetOwedReply()
    {
        m_owesReply = false;
        m_answersOwed = 0;
        m_lineUnfinished = false;
    }
    // The last command's bytes went out (whether or not it was answered).
    bool lastCommandWritten() const { return m_lastCommandWritten; }
    // The owed reply did not come in time. What has arrived is dropped by
    // discardPendingReplies() next; a transport that can start its command
    // stream afresh does so here.
    virtual void owedReplyMissed();
    // Drops reply bytes that arrived and were not read, so that a late reply
    // to a command that timed out, or garbage, is not taken for the reply to
    // the next one. command() calls it before each write; a transport that
    // keeps replies apart from unsolicited data drops only the replies.
    virtual void discardPendingReplies();
    // Drops the link at once with anything not yet sent, so nothing partial
    // reaches the controller later and its input starts afresh; the next
    // write opens the link again.
    virtual void abortLink();
    // The link is gone and has not been restored: a download that fails
    // tells a lost link from a silent controller by it.
    virtual bool linkDown() const;
    // What a failed download may still bring (the answers to lines that a
    // controller which refused the download late ran as commands) is
    // dropped before the next command: its input is ended with a carriage
    // return, since it may hold the download's end mark as the start of a
    // command, and all that arrives within owedReplyWait is dropped. A
    // transport that can start its command stream afresh does so instead.
    // False when an interrupt ended the wait: it is still to be done.
    virtual bool dropDownloadRemains();
    // True, with the reason as last error, when a download's link is down.
    bool downloadLinkLost();

    QString m_address;
    qint64 m_timeout = 10000;
    qint64 m_connectTimeout = 1000;
    QString m_lastError;
    // Set around steps sent expecting no reply (the opening of a download,
    // firmware loader steps): a command that ends without one owes nothing.
    bool m_noReplyExpected = false;
    // Set between a download's steps, once its first step was written: the
    // controller now takes what comes as the download's (or sits in its
    // loader), so a lost link is not restored under it, where the restore's
    // own commands would reach it, and the download fails.
    bool m_downloadUnderway = false;
    // Set while the connection says its goodbye, after which its link
    // closes: a reply still owed can reach no later command, so a goodbye
    // that a stop cuts short is written without waiting for it.
    bool m_goodbye = false;

private:
    // Sends a download's first step, which a controller that takes it meets
    // with silence. Returns what it said instead, within the 50 ms or after
    // them but before the data goes out; null when it was silent or the step
    // was not written (lastCommandWritten()).
    QByteArray openDownload(const QByteArray &command);
    // Sends a download's data with its end mark: true when taken; otherwise
    // false with the reason, and what may still come for it is dropped
    // before the next command. what names the download in the reason.
    bool downloadDataTaken(const QByteArray &data, const QByteArray &end, const QString &what);
    // The reply to the last download's data, null when none came.
    const QByteArray &lastDownloadReply() const { return m_lastDownloadReply; }
    // The refusal of a program download, with the controller's error code.
    QString programRefusal();
    // Ends the line the last command left unfinished with a carriage return,
    // whose answer is then owed. False when an interrupt came first, or the
    // line end could not be written: the line is still unfinished.
    bool endUnfinishedLine();

    // When not negative, how long a command's write may take, in place of
    // the timeout its reply is awaited for.
    int m_writeWait = -1;
    std::atomic<bool> m_interrupted{false};
    // A command ended without its whole reply, which is still coming.
    bool m_owesReply = false;
    // Answers still to come for commands already written: those a command's
    // line ends ask for, its reply included when it did not come.
    int m_answersOwed = 0;
    // The last command's bytes after its last carriage return are a line the
    // controller has not seen end, and would take the next command into.
    bool m_lineUnfinished = false;
    bool m_lastCommandWritten = false;
    // A download failed with its data sent: see dropDownloadRemains().
    bool m_downloadRemains = false;
    // Set while a download's data goes out: what has arrived is not dropped
    // before it.
    bool m_keepPendingReplies = false;
    QByteArray m_lastDownloadReply;
};

Q_DECLARE_METATYPE(Connection::Type)
Q_DECLARE_METATYPE(UnsolicitedType)
