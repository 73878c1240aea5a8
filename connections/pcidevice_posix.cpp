// The card's driver on Linux is an endpoint of its own: each device is a
// Unix-domain SOCK_SEQPACKET socket named after it in the device directory
// (/run/quarnpci, or $QUARNPCI_DIR). A request is one connection: one packet
// out (request code and timeout in ms, both 32-bit little-endian, then the
// data of a write) and one packet back (the bytes read, a 32-bit count for a
// write, one status byte). A connection that closes without an answer is a
// failed request.
#include "pcidevice.h"

#include <QDeadlineTimer>
#include <QtEndian>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr char defaultDirectory[] = "/run/quarnpci";

enum RequestCode : quint32 {
    ReadCode = 1,
    WriteCode = 2,
    ReadRecordCode = 0x222000,
    ReadInterruptCode = 0x222010,
};

// How long the card may hold a read or write of the byte stream before it
// answers with nothing. The callers poll these, so the wait only keeps them
// from spinning.
constexpr quint32 streamWait = 10;
// A card that has not answered a timed request this long after its timeout
// has failed it; only waitForever waits for as long as it takes.
constexpr qint64 answerGrace = 1000;
// Connecting and handing over the request, for a card that is busy.
constexpr int handoverSeconds = 1;

// The socket path of a device name. Only the eight names exist, in any case
// as device names do on the card's home platform, so an address can never
// reach a path outside the device directory.
bool devicePath(const QString &name, sockaddr_un *address, int *error)
{
    const QString upper = PciDevice::deviceName(name);
    if (upper.isNull()) {
        *error = ENOENT;
        return false;
    }
    QByteArray directory = qgetenv("QUARNPCI_DIR");
    if (directory.isEmpty())
        directory = defaultDirectory;
    const QByteArray path = directory + '/' + upper.toLatin1();
    if (size_t(path.size()) >= sizeof address->sun_path) {
        *error = ENAMETOOLONG;
        return false;
    }
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.constData(), size_t(path.size()));
    return true;
}

// A connection to the device's endpoint, or -1 with errno in *error.
int connectTo(const sockaddr_un &address, int *error)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    // Bounds connecting to a card whose queue is full and sending to one
    // that does not take its packets.
    const timeval handover{handoverSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &handover, sizeof handover);
    while (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (errno == EINTR)
            continue;
        *error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

// The device is there when its endpoint takes a connection; the probe
// carries no request.
bool probe(const QString &name, sockaddr_un *address, int *error)
{
    if (!devicePath(name, address, error))
        return false;
    const int fd = connectTo(*address, error);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

QByteArray littleEndian(quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, 4);
}

class PosixPciDevice : public PciDevice
{
public:
    PosixPciDevice(const sockaddr_un &address, int closeEvent)
        : m_address(address)
        , m_closeEvent(closeEvent)
    {
    }

    ~PosixPciDevice() override { ::close(m_closeEvent); }

    QByteArray read() override { return request(ReadCode, streamWait, QByteArray()); }

    qint64 write(const QByteArray &data) override
    {
        const QByteArray piece = data.left(maxTransfer);
        const QByteArray answer = request(WriteCode, streamWait, piece);
        if (answer.size() != 4)
            return 0;
        // A card cannot have taken more than it was given.
        return qMin<qint64>(qFromLittleEndian<quint32>(answer.constData()), piece.size());
    }

    QByteArray readRecord(quint32 timeout) override { return request(ReadRecordCode, timeout, QByteArray()); }

    quint8 readInterrupt(quint32 timeout) override
    {
        const QByteArray answer = request(ReadInterruptCode, timeout, QByteArray());
        return answer.isEmpty() ? 0 : quint8(answer.at(0));
    }

    void close() override
    {
        m_closed.store(true);
        // The event stays readable from now on: every wait sees it.
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_closeEvent, &one, sizeof one);
    }

private:
    // One request on a connection of its own; the answer's bytes, empty when
    // the request failed.
    QByteArray request(quint32 code, quint32 timeout, const QByteArray &data)
    {
        if (m_closed.load())
            return QByteArray();
        int error = 0;
        const int fd = connectTo(m_address, &error);
        if (fd < 0)
            return QByteArray();

        const QByteArray packet = littleEndian(code) + littleEndian(timeout) + data;
        ssize_t sent;
        do
            sent = ::send(fd, packet.constData(), size_t(packet.size()), MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent != packet.size()) {
            ::close(fd);
            return QByteArray();
        }

        QDeadlineTimer deadline(timeout == waitForever ? QDeadlineTimer::Forever
                                                       : QDeadlineTimer(qint64(timeout) + answerGrace));
        QByteArray answer;
        for (;;) {
            pollfd waits[2] = {{fd, POLLIN, 0}, {m_closeEvent, POLLIN, 0}};
            const qint64 left = deadline.remainingTime();
            const int ready = ::poll(waits, 2, left < 0 ? -1 : int(qMin<qint64>(left, 60000)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0 || waits[1].revents != 0)
                break;
            if (ready == 0) {
                if (deadline.hasExpired())
                    break;
                continue;
            }
            char buffer[maxTransfer];
            const ssize_t received = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (received < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (received > 0)
                answer = QByteArray(buffer, int(received));
            break;
        }
        ::close(fd);
        return answer;
    }

    const sockaddr_un m_address;
    const int m_closeEvent;
    std::atomic<bool> m_closed{false};
};

} // namespace

std::unique_ptr<PciDevice> PciDevice::open(const QString &name, int *error)
{
    sockaddr_un address;
    if (!probe(name, &address, error))
        return nullptr;
    const int closeEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (closeEvent < 0) {
        *error = errno;
        return nullptr;
    }
    *error = 0;
    return std::make_unique<PosixPciDevice>(address, closeEvent);
}

bool PciDevice::exists(const QString &name)
{
    sockaddr_un address;
    int error = 0;
    return probe(name, &address, &error);
}
