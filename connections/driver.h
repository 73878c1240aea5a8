#pragma once

#include "pcidevice.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>

// The PCI card's device and the thread that waits on its interrupt status.
// The card reports unasked through that status: bytes of its output stream
// waiting, a data record waiting, or an interrupt of the controller. The
// thread turns them into reads and signals; the connection that owns the
// driver receives the signals on its own thread.
class Driver : public QThread
{
    Q_OBJECT

public:
    // Status values with a meaning of their own; any other non-zero status
    // is the controller's interrupt, passed on as it is.
    enum Interrupt {
        ReadInterrupt = 186,
        MessageInterrupt = 187,
        DataRecordInterrupt = 188,
    };
    Q_ENUM(Interrupt)

    // Opens the device of that name. The thread starts with start().
    Driver(QObject *parent, const QString &name);
    // A device already open (a scripted one in tests).
    Driver(QObject *parent, std::unique_ptr<PciDevice> device);
    // Ends the thread: asks the controller to report, waits a while for the
    // thread and the answer, then closes the device, which ends any wait
    // still going.
    ~Driver() override;

    // Drains what the card still holds, brings the controller into the
    // state the connection expects and starts the thread.
    void start();
    // Three commands, each answered within 51 reads; the thread's signals
    // are dropped meanwhile.
    bool init();
    // One read of the byte stream, at most 512 bytes.
    QByteArray read();
    // One write of at most 512 bytes of data; the count the card took.
    qint64 write(const QByteArray &data);
    bool isOpen() const;
    virtual QString error() const;

    // The card holds a poll of its byte stream (a read, a write) a while
    // before it answers with nothing; one answered sooner has failed, as
    // every request does once the card's endpoint has gone. A caller that
    // polls again first waits out the rest of that while, so polling a
    // card that is gone costs no core. poll was started before the request.
    static void paceFailedPoll(const QElapsedTimer &poll);

    // What the thread does with one status.
    void dispatch(uint8_t status);

signals:
    void dataReceived(QByteArray data);
    void interruptReceived(uint8_t status);
    void dataRecordReceived(QByteArray bytes);

protected:
    void run() override;

private:
    std::unique_ptr<PciDevice> m_handle;
    QString m_error;
    QMutex m_mutex;
    // Set while init runs: the thread drops what it would report.
    std::atomic<bool> m_quiet{false};
    // The thread read bytes while quiet.
    std::atomic<bool> m_readQuietly{false};
    // start() has run: the controller has been brought up.
    bool m_started = false;
};
