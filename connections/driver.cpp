#include "driver.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutexLocker>

namespace {

void registerTypes()
{
    qRegisterMetaType<Driver::Interrupt>("Driver::Interrupt");
}
Q_CONSTRUCTOR_FUNCTION(registerTypes)

// Reads per command that init allows the controller to answer in.
constexpr int initReads = 51;
// Each drain at start ends after this long: a card that keeps reporting
// must not hold the connection's thread for good.
constexpr int drainLimit = 2000;
// The thread's wait for the card's answer after "CW,,1" before the device
// is closed under it.
constexpr int stopWait = 1000;
// How long the card holds a poll of its byte stream that finds nothing;
// one answered sooner has failed.
constexpr qint64 pollHold = 10;
// A status wait that fails at once (the card's endpoint is gone) is tried
// again after this pause rather than in a spin.
constexpr unsigned long failedWaitPause = 100;

} // namespace

Driver::Driver(QObject *parent, const QString &name)
    : QThread(parent)
{
    setObjectName(QStringLiteral("pcidriver"));
    int error = 0;
    m_handle = PciDevice::open(name, &error);
    if (!m_handle)
        m_error = QStringLiteral("Couldn't open pci card: ") + QString::number(error);
}

Driver::Driver(QObject *parent, std::unique_ptr<PciDevice> device)
    : QThread(parent)
    , m_handle(std::move(device))
{
    setObjectName(QStringLiteral("pcidriver"));
}

Driver::~Driver()
{
    requestInterruption();
    if (!m_handle)
        return;
    const QDeadlineTimer limit(stopWait);
    // The controller's answer raises a status, which ends the thread's wait.
    m_handle->write(QByteArrayLiteral("CW,,1\r\r"));
    quit();
    wait(limit);
    // The answer is taken off the card here, however late it comes within
    // the limit: left there, it would reach whoever opens the card next as
    // part of a reply. A driver that never started never said hello.
    if (m_started) {
        int answers = 0;
        while (answers < 2 && !limit.hasExpired()) {
            QElapsedTimer poll;
            poll.start();
            const QByteArray data = read();
            for (const char byte : data)
                if (byte == ':' || byte == '?')
                    ++answers;
            if (data.isEmpty())
                paceFailedPoll(poll);
        }
    }
    // Whatever the thread still waits for fails now, and every request
    // after it fails at once, so this wait ends within one pause.
    m_handle->close();
    wait();
    m_handle.reset();
}

void Driver::start()
{
    if (!m_handle)
        return;
    QDeadlineTimer limit(drainLimit);
    while (!read().isEmpty() && !limit.hasExpired()) {
    }
    limit = QDeadlineTimer(drainLimit);
    while (m_handle->readInterrupt(0) != 0 && !limit.hasExpired()) {
    }
    limit = QDeadlineTimer(drainLimit);
    while (!m_handle->readRecord(0).isEmpty() && !limit.hasExpired()) {
    }
    if (!init())
        m_error = QStringLiteral("Failed to initialize controller!");
    m_started = true;
    QThread::start();
}

bool Driver::init()
{
    if (!m_handle)
        return false;
    // What the thread reports meanwhile belongs to these commands and is
    // dropped; bytes it reads count as the answer all the same.
    const bool wasQuiet = m_quiet.exchange(true);
    bool answered = true;
    for (const char *command : {"", "CW,,1", "DU1"}) {
        m_readQuietly.store(false);
        write(QByteArray(command) + '\r');
        answered = false;
        for (int i = 0; i < initReads && !answered; ++i)
            answered = !read().isEmpty() || m_readQuietly.load();
        if (!answered)
            break;
    }
    m_quiet.store(wasQuiet);
    return answered;
}

QByteArray Driver::read()
{
    QMutexLocker lock(&m_mutex);
    return m_handle ? m_handle->read() : QByteArray();
}

qint64 Driver::write(const QByteArray &data)
{
    return m_handle ? m_handle->write(data) : 0;
}

bool Driver::isOpen() const
{
    return bool(m_handle);
}

QString Driver::error() const
{
    return m_error.isNull() ? QStringLiteral("Unknown error") : m_error;
}

void Driver::paceFailedPoll(const QElapsedTimer &poll)
{
    const qint64 left = pollHold - poll.elapsed();
    if (left > 0)
        QThread::msleep((unsigned long)left);
}

void Driver::dispatch(uint8_t status)
{
    switch (status) {
    case MessageInterrupt: {
        // Emitted under the lock: a read of the connection's own that comes
        // later finds this chunk queued before its own bytes.
        QMutexLocker lock(&m_mutex);
        const QByteArray data = m_handle->read();
        if (data.isEmpty())
            break;
        if (m_quiet.load())
            m_readQuietly.store(true);
        else
            emit dataReceived(data);
        break;
    }
    case DataRecordInterrupt: {
        const QByteArray record = m_handle->readRecord(PciDevice::waitForever);
        if (!m_quiet.load())
            emit dataRecordReceived(record);
        break;
    }
    case ReadInterrupt:
    case 0:
        break;
    default:
        if (!m_quiet.load())
            emit interruptReceived(status);
        break;
    }
}

void Driver::run()
{
    while (!isInterruptionRequested()) {
        const uint8_t status = m_handle->readInterrupt(PciDevice::waitForever);
        if (isInterruptionRequested())
            break;
        // A wait without end answers only with a status; 0 is a failed one.
        if (status == 0) {
            QThread::msleep(failedWaitPause);
            continue;
        }
        dispatch(status);
    }
}
