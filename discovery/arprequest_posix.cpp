/*
 * Finds the hardware address behind an IPv4 address by broadcasting ARP requests on a packet
 * socket bound to the interface that holds the source address. resolve takes that interface's
 * index and Ethernet address, builds one request, and resends it every repeatMs until a matching
 * reply arrives or the deadline passes. Each received frame is judged by replyFrom, which needs no
 * socket and so can be checked alone. The descriptor is owned by Fd, so every early return closes
 * it.
 */
#include "arprequest.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

// How often a request is repeated while no answer has come.
const int repeatMs = 100;

// An ARP message for IPv4 over Ethernet, without the link header.
struct ArpMessage
{
    quint16 hardwareType;
    quint16 protocolType;
    quint8 hardwareLength;
    quint8 protocolLength;
    quint16 operation;
    quint8 senderHardware[6];
    quint8 senderProtocol[4];
    quint8 targetHardware[6];
    quint8 targetProtocol[4];
} __attribute__((packed));
// Packing removes padding so the struct matches the 28 bytes of the wire message byte for byte;
// multi-byte fields hold network byte order.
static_assert(sizeof(ArpMessage) == 28, "ARP message layout");

// Owns one descriptor and closes it when destroyed. A negative value, from a failed socket call,
// is never closed. Copying is deleted so no descriptor is closed twice.
class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The name of the interface that holds address, or an empty string.
std::string interfaceHolding(quint32 address)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::string name;
    for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        // Entries without an address or not IPv4 are skipped; the first interface holding the
        // address wins.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto *in = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        if (ntohl(in->sin_addr.s_addr) == address) {
            name = entry->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    return name;
}

void putAddress(quint8 *to, quint32 address)
{
    const quint32 network = htonl(address);
    std::memcpy(to, &network, 4);
}

} // namespace

QByteArray ArpRequest::resolve(quint32 source, quint32 destination, int timeoutMs)
{
    const std::string name = interfaceHolding(source);
    // The name must fit ifr_name with its terminating NUL; together with the zeroed request and
    // the copy of at most IFNAMSIZ - 1 bytes, ifr_name stays terminated.
    if (name.empty() || name.size() >= IFNAMSIZ)
        return {};

    // A datagram packet socket: the kernel adds and strips the Ethernet header, so frames read
    // here start at the ARP message.
    Fd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
    if (fd.get() < 0)
        return {};

    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd.get(), SIOCGIFINDEX, &request) != 0)
        return {};
    const int index = request.ifr_ifindex;
    // Only Ethernet interfaces qualify, since the request states six-byte hardware addresses.
    if (::ioctl(fd.get(), SIOCGIFHWADDR, &request) != 0 || request.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        return {};
    quint8 ownHardware[6];
    std::memcpy(ownHardware, request.ifr_hwaddr.sa_data, 6);

    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ARP);
    link.sll_ifindex = index;
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&link), sizeof link) != 0)
        return {};

    ArpMessage message{};
    message.hardwareType = htons(ARPHRD_ETHER);
    message.protocolType = htons(ETH_P_IP);
    message.hardwareLength = 6;
    message.protocolLength = 4;
    message.operation = htons(ARPOP_REQUEST);
    std::memcpy(message.senderHardware, ownHardware, 6);
    putAddress(message.senderProtocol, source);
    putAddress(message.targetProtocol, destination);

    sockaddr_ll to = link;
    to.sll_halen = 6;
    // All-ones link address: the request is broadcast.
    std::memset(to.sll_addr, 0xff, 6);

    // Every ARP frame of the interface reaches this socket; the answer is
    // the reply that comes from destination. A host that takes the address
    // only during a longer wait is asked again.
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto until = now + std::chrono::milliseconds(timeoutMs);
    auto nextRequest = now;
    for (;;) {
        // Recomputed on every pass, so the deadline holds across resends, interrupted polls and
        // unrelated frames.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return {};
        // nextRequest starts at now, so the first pass sends at once.
        if (Clock::now() >= nextRequest) {
            if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&to), sizeof to)
                != ssize_t(sizeof message))
                return {};
            nextRequest = Clock::now() + std::chrono::milliseconds(repeatMs);
        }
        const auto toRequest =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextRequest - Clock::now()).count();
        pollfd waiting{fd.get(), POLLIN, 0};
        // Waits for whichever comes first, the deadline or the next resend, but at least 1 ms:
        // with 250 ms left and 40 ms to the resend it waits 40 ms.
        const int ready = ::poll(&waiting, 1, int(std::max<qint64>(std::min<qint64>(left, toRequest), 1)));
        if (ready < 0 && errno != EINTR)
            return {};
        if (ready <= 0)
            continue;
        char frame[sizeof(ArpMessage)];
        // A longer frame is cut to one message's size, which is all replyFrom reads.
        const ssize_t length = ::recv(fd.get(), frame, sizeof frame, MSG_DONTWAIT);
        if (length <= 0)
            continue;
        // The frame is not copied; replyFrom returns a copy of the six bytes before the buffer
        // goes out of scope.
        const QByteArray hardware = replyFrom(QByteArray::fromRawData(frame, int(length)), destination);
        if (!hardware.isEmpty())
            return hardware;
    }
}

QByteArray ArpRequest::replyFrom(const QByteArray &frame, quint32 destination)
{
    ArpMessage reply{};
    // A short frame is refused before the copy could read past its end.
    if (frame.size() < qsizetype(sizeof reply))
        return {};
    std::memcpy(&reply, frame.constData(), sizeof reply);
    quint8 expected[4];
    putAddress(expected, destination);
    if (ntohs(reply.operation) == ARPOP_REPLY && ntohs(reply.protocolType) == ETH_P_IP
        && reply.hardwareLength == 6 && reply.protocolLength == 4
        && std::memcmp(reply.senderProtocol, expected, 4) == 0)
        return QByteArray(reinterpret_cast<const char *>(reply.senderHardware), 6);
    return {};
}
