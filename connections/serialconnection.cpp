#include "serialconnection.h"

#include "devicekey.h"
#include "fileidentity.h"
#include "loaderstatus.h"
#include "serialportlisting.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QSerialPort>
#include <QThread>
#include <QTimer>

#include <climits>
#include <optional>
#include <utility>

namespace {

constexpr qint32 lineRate = 115200;
constexpr int ctsInterval = 1000;
constexpr qsizetype pieceSize = 450;
constexpr qsizetype loaderPieceSize = 384;
// A firmware line whose bytes do not start to leave within this time ends
// the download: the port has stopped sending and would hold the
// controller's thread for good.
constexpr int lineDrainStep = 30000;
// Reads of what the system holds for the port in one look, so that a line
// that never pauses cannot keep the look going.
constexpr int pendingReads = 16;
// The longest a write blocks at a time on a port that does not drain.
constexpr int writeSlice = 50;

bool endsReply(const QByteArray &reply)
{
    return !reply.isEmpty() && (reply.back() == ':' || reply.back() == '?' || reply.back() == '>');
}

} // namespace

SerialConnection::SerialConnection(QObject *parent, const QString &address)
    : SerializedConnection(parent, address)
    , m_device(SerialPortListing::device(address))
    , m_port(new QSerialPort(this))
    , m_ctsTimer(new QTimer(this))
{
    // The address comes from a client: only a serial port of this machine
    // is ever opened, never another terminal or file.
    if (m_device.isNull()) {
        m_lastError = QStringLiteral("The address is not a serial port of this machine");
    } else {
        m_port->setPortName(m_device);
        if (mayOpen() && !openPort())
            m_lastError = m_port->errorString();
    }

    m_ctsTimer->setInterval(ctsInterval);
    QObject::connect(m_ctsTimer, &QTimer::timeout, this, [this] { checkClearToSend(); });
    // Also when the port did not open: the check opens it every second.
    m_ctsTimer->start();

    QObject::connect(m_port, &QSerialPort::readyRead, this, [this] { onSerialReadyRead(); });
    QObject::connect(m_port, &QSerialPort::aboutToClose, this, &Connection::disconnected);
}

SerialConnection::~SerialConnection()
{
    m_ctsTimer->stop();
    if (m_port->isOpen()) {
        // The port outlives this connection: a reply still owed would reach
        // the next connection to it, as the answer to its first command. It
        // is awaited, for the usual bound, and dropped here.
        settleOwedReply();
        m_port->close();
    }
}

bool SerialConnection::openPort()
{
    if (!m_port->open(QIODevice::ReadWrite) || !m_port->setBaudRate(lineRate)
        || !m_port->setFlowControl(QSerialPort::HardwareControl))
        return false;
    // What the port held before it opened (a late answer to whoever used it
    // last, kept while the line was in line mode) belongs to no command.
    m_port->clear(QSerialPort::Input);
    return true;
}

bool SerialConnection::mayOpen()
{
    const QString identity = FileIdentity::of(m_device);
    // Nothing there: the open fails by itself.
    if (identity.isNull())
        return true;
    const QString key = QLatin1String(DeviceKey::serialTag) + identity;
    if (key == m_heldKey)
        return true;
    if (m_claim && !m_claim(key)) {
        m_lastError = QStringLiteral("The port came back as another device, which another controller serves");
        return false;
    }
    m_heldKey = key;
    return true;
}

void SerialConnection::setDeviceClaim(DeviceClaim claim)
{
    m_claim = std::move(claim);
    // The device opened before there was a claim to ask.
    if (m_heldKey.isNull() || !m_claim || m_claim(m_heldKey))
        return;
    m_heldKey.clear();
    if (m_port->isOpen())
        m_port->close();
}

Connection::Type SerialConnection::type() const
{
    return Serial;
}

bool SerialConnection::isConnected()
{
    if (m_port->isOpen())
        return true;
    if (m_device.isNull() || !mayOpen() || !m_port->open(QIODevice::ReadWrite))
        return false;
    // A reopened port keeps the settings it was given; what it held while
    // closed belongs to no command.
    m_port->clear(QSerialPort::Input);
    // Whatever was half received before the port closed belongs to no reply.
    resetStream();
    if (command(QByteArray(), "\r", int(qBound(qint64(0), m_connectTimeout, qint64(INT_MAX)))).isNull())
        return false;
    m_ctsTimer->start(ctsInterval);
    return true;
}

bool SerialConnection::setBaudRate(qulonglong baudRate)
{
    if (!m_port->setBaudRate(qint32(quint32(baudRate & 0xFFFFFFFFu)))) {
        m_lastError = QStringLiteral("Failed to set baud rate on port");
        return false;
    }
    const QByteArray reply = command(QByteArray(), "\r", 1000);
    if (reply.isNull()) {
        m_lastError = QStringLiteral("No response from controller after setting baud rate");
        return false;
    }
    if (!endsReply(reply)) {
        m_lastError = QStringLiteral("Bad response from controller after setting baud rate");
        return false;
    }
    return true;
}

bool SerialConnection::isInLoader()
{
    // An answer left from before would be taken for the loader's.
    settleOwedReply();
    discardPendingReplies();
    m_port->write("\r");
    return read(10000).endsWith('>');
}

bool SerialConnection::write(QByteArray data, int timeout)
{
    if (!isConnected())
        return false;
    const qsizetype size = data.size();
    for (qsizetype offset = 0; offset < size; offset += pieceSize) {
        QElapsedTimer clock;
        clock.start();
        while (clearToSend() == Line::Low) {
            if (clock.elapsed() > timeout || isInterrupted())
                return false;
            QThread::msleep(1);
        }
        if (m_port->write(data.mid(offset, pieceSize)) < 0)
            return false;
        while (m_port->bytesToWrite() > 0) {
            const qint64 left = timeout - clock.elapsed();
            // In slices, so that an interrupt is seen between them.
            const bool written =
                left >= 0 && m_port->waitForBytesWritten(int(qBound(qint64(1), left, qint64(writeSlice))));
            if (!written && (left < 0 || isInterrupted() || m_port->error() != QSerialPort::TimeoutError)) {
                // What did not leave must not go later, in the middle of
                // whatever is sent next.
                m_port->clear(QSerialPort::Output);
                return false;
            }
        }
        if (size > pieceSize)
            emit progress(size_t(offset), size_t(size));
    }
    return true;
}

QByteArray SerialConnection::read(int timeout)
{
    for (;;) {
        takePending();
        if (!m_reply.isEmpty())
            return std::exchange(m_reply, QByteArray());

        if (m_waitOnPortOnly) {
            // readyRead comes from within the wait, so the bytes are sorted.
            if (!m_port->waitForReadyRead(qMax(timeout, 0)) && m_reply.isEmpty())
                return QByteArray();
            continue;
        }

        bool arrived = false;
        // Connected after onSerialReadyRead, so the bytes are sorted first.
        const QMetaObject::Connection watch =
            QObject::connect(m_port, &QSerialPort::readyRead, this, [&arrived] { arrived = true; });
        const bool woke = waitLocally([&arrived] { return arrived; }, timeout);
        QObject::disconnect(watch);
        // Messages alone add nothing to the reply: wait again, afresh.
        if ((!woke || isInterrupted()) && m_reply.isEmpty())
            return QByteArray();
    }
}

bool SerialConnection::isSubscribed(UnsolicitedType types)
{
    if (types & (UnsolicitedInterrupt | UnsolicitedDataRecord)) {
        m_lastError = QStringLiteral("Only messages are supported on serial connections!");
        return false;
    }
    const QByteArray reply = command("CF?", "\r", 10000);
    if (reply.isEmpty())
        return false;
    const bool toSerial = reply.at(0) == 'S';
    return types == UnsolicitedMessage ? toSerial : !toSerial;
}

bool SerialConnection::subscribe(UnsolicitedType types)
{
    if (types & (UnsolicitedInterrupt | UnsolicitedDataRecord)) {
        m_lastError = QStringLiteral("Only messages are supported on serial connections!");
        return false;
    }
    command("CW1", "\r", 10000);
    const QByteArray reply = command(types != 0 ? "CFS" : "CFA", "\r", 10000);
    // Messages whose routing is refused never come.
    if (types != 0 && reply.endsWith('?')) {
        m_lastError = QStringLiteral("The controller refused to route unsolicited data: CFS");
        return false;
    }
    return !reply.isNull();
}

void SerialConnection::discardPendingReplies()
{
    // Messages among the bytes still held are emitted; the rest is stale.
    takePending();
    SerializedConnection::discardPendingReplies();
}

void SerialConnection::abortLink()
{
    // Nothing of a half-sent command may follow later. Reopening probes the
    // controller with a carriage return, which ends whatever it holds.
    if (m_port->isOpen()) {
        m_port->clear(QSerialPort::Output);
        m_port->close();
    }
    resetStream();
}

SerialConnection::Line SerialConnection::clearToSend()
{
    if (!m_port->isOpen())
        return Line::Unknown;
    m_port->clearError();
    const QSerialPort::PinoutSignals pins = m_port->pinoutSignals();
    if (m_port->error() != QSerialPort::NoError) {
        m_port->clearError();
        return Line::Unknown;
    }
    return pins & QSerialPort::ClearToSendSignal ? Line::High : Line::Low;
}

void SerialConnection::onSerialReadyRead()
{
    processData(m_port->readAll());
}

void SerialConnection::checkClearToSend()
{
    // The check runs from the event loop between operations. Its probe of a
    // reopened port must not spin that loop: an operation handed to this
    // thread meanwhile would run inside the probe and take its answer.
    m_waitOnPortOnly = true;
    const bool connected = isConnected();
    m_waitOnPortOnly = false;
    if (connected && clearToSend() == Line::Low) {
        m_port->close();
        m_ctsTimer->stop();
    }
}

void SerialConnection::takePending()
{
    if (!m_port->isOpen())
        return;
    for (int i = 0; i < pendingReads && m_port->waitForReadyRead(0); ++i) {
    }
    if (m_port->bytesAvailable() > 0)
        onSerialReadyRead();
}

bool SerialConnection::downloadFirmware(QByteArray image, bool enhanced)
{
    // Loader steps owe nothing: the loader may take a step without a word.
    const QScopedValueRollback<bool> loaderSteps(m_noReplyExpected, true);
    if (enhanced)
        return enhancedFirmwareDownload(image);
    if (image.startsWith(':'))
        return hexFirmwareDownload(image);
    return lineFirmwareDownload(image);
}

bool SerialConnection::lineFirmwareDownload(const QByteArray &image)
{
    m_ctsTimer->stop();
    m_port->setStopBits(QSerialPort::TwoStop);
    initialize();
    command(loaderUnlockText, "\r", 1000);

    QList<QByteArray> lines = image.split('\n');
    if (lines.last().isEmpty())
        lines.removeLast();
    bool done = true;
    qsizetype current = 0;
    for (const QByteArray &line : std::as_const(lines)) {
        if (!sendFirmwareLine(line + '\n')) {
            done = false;
            break;
        }
        current += line.size() + 1;
        emit progress(size_t(current), size_t(image.size()));
    }
    if (done)
        done = !read(10000).isEmpty() || !command(QByteArray(), "\r", 10000).isNull();

    m_port->setStopBits(QSerialPort::OneStop);
    m_ctsTimer->start(ctsInterval);
    return done;
}

bool SerialConnection::sendFirmwareLine(const QByteArray &line)
{
    if (m_port->write(line) < 0) {
        m_lastError = QStringLiteral("Firmware download failed: ") + m_port->errorString();
        return false;
    }
    while (m_port->bytesToWrite() > 0) {
        if (m_port->waitForBytesWritten(lineDrainStep))
            continue;
        const bool stalled = m_port->error() == QSerialPort::TimeoutError;
        m_lastError = stalled ? QStringLiteral("Firmware download stalled: the port sent nothing for %1 ms")
                                    .arg(lineDrainStep)
                              : QStringLiteral("Firmware download failed: ") + m_port->errorString();
        m_port->clear(QSerialPort::Output);
        return false;
    }
    return true;
}

qint16 SerialConnection::loaderCommand(QByteArray data, int timeout)
{
    if (!data.isEmpty())
        write(data, timeout);

    // The loader's answer must be complete within the step's timeout; a
    // silent loader would otherwise hold the controller's thread for good.
    const QDeadlineTimer deadline(qMax(timeout, 0));
    QByteArray bytes;
    while (bytes.size() < 2) {
        const QByteArray piece = read(int(qMax<qint64>(deadline.remainingTime(), 0)));
        if (!piece.isEmpty()) {
            bytes += piece;
            continue;
        }
        if (deadline.hasExpired()) {
            m_reply.prepend(bytes);
            m_lastError = QStringLiteral("No answer from the firmware loader within %1 ms").arg(timeout);
            return loaderSilent;
        }
    }
    // A word split between two reads: its first byte waits for the rest.
    if (bytes.size() % 2 != 0) {
        m_reply.prepend(bytes.back());
        bytes.chop(1);
    }
    qint16 last = 0;
    for (const qint16 word : LoaderStatus::words(bytes)) {
        const QString text = LoaderStatus::errorText(word);
        if (!text.isNull())
            m_lastError = text;
        last = word;
    }
    return last;
}

bool SerialConnection::enhancedFirmwareDownload(QByteArray image)
{
    // The size goes to the loader in 24 bits; a larger image would be
    // described wrongly, so nothing is sent at all.
    if (image.size() > loaderImageLimit) {
        m_lastError = QStringLiteral("Firmware image too large: the loader takes at most %1 bytes")
                          .arg(loaderImageLimit);
        return false;
    }

    initialize();
    write(QByteArray(loaderUnlockText) + '\r', 10000);
    // The controller's last words before the loader are still sorted as
    // such; from now on every byte is the loader's.
    pause(100);
    m_loaderMode = true;
    discardPendingReplies();

    // The port's own rate while the loader has it at the loader's.
    std::optional<qint32> rateBefore;
    const auto restoreRate = [this, &rateBefore] {
        if (rateBefore)
            m_port->setBaudRate(*std::exchange(rateBefore, std::nullopt));
    };
    // A download that ends early leaves the line as a complete one does:
    // the controller speaks commands and messages again, and unsorted bytes
    // would put its messages into replies and keep them from their streams.
    // What the loader said belongs to no command.
    const auto leaveLoader = qScopeGuard([this, &restoreRate] {
        restoreRate();
        if (m_loaderMode) {
            discardPendingReplies();
            m_loaderMode = false;
        }
    });

    if (loaderCommand(QByteArray(1, char(0x80)), 1000) < 0 || loaderCommand(QByteArray(1, char(0x01)), 1000) < 0)
        return false;

    rateBefore = m_port->baudRate();
    m_port->setBaudRate(lineRate);

    const qsizetype size = image.size();
    QByteArray sizeField(3, '\0');
    sizeField[0] = char((size >> 16) & 0xFF);
    sizeField[1] = char((size >> 8) & 0xFF);
    sizeField[2] = char(size & 0xFF);
    if (loaderCommand(sizeField, 1000) < 0)
        return false;

    // Busy until the loader says otherwise. What it says after the last
    // piece may already be its word on the whole image; asking again for a
    // word that was taken would wait for one that never comes.
    qint16 status = 1;
    for (qsizetype sent = 0; sent < size;) {
        const QByteArray piece = image.mid(sent, loaderPieceSize);
        write(piece, 1000);
        sent += piece.size();
        status = 1;
        takePending();
        if (!m_reply.isEmpty()) {
            status = loaderCommand(QByteArray(), 1000);
            if (status < 0)
                return false;
        }
        emit progress(size_t(sent), size_t(size + 4));
    }

    while (status == 1) {
        status = loaderCommand(QByteArray(), 1000);
        if (status < 0)
            return false;
    }

    restoreRate();

    for (const char closing : {char(0x81), char(0x82), char(0x83), char(0x84)}) {
        if (loaderCommand(QByteArray(1, closing), 17000) < 0)
            return false;
    }

    m_loaderMode = false;
    if (read(10000) != "\r\n:") {
        m_lastError = QStringLiteral("Unexpected data from controller!");
        return false;
    }
    return true;
}
