/*
 * Opens an IPv4 UDP socket, in a peer host's namespace when one is given, and moves whole
 * datagrams through it. openSocket sets up and binds, giving -1 on any failure, which leaves the
 * endpoint invalid so that sendTo and receive fail at once. receiveAll calls receive with what is
 * left of its window.
 */
#include "udpendpoint.h"

#include "netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tazro::test {

namespace {

int openSocket(uint16_t port, const UdpEndpoint::Options &options)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    // SO_BROADCAST lets sendTo reach broadcast addresses; IP_PKTINFO makes each recvmsg deliver
    // the datagram's destination address, which receive reads.
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0
              && ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
    if (ok && options.reuse)
        ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    if (ok && !options.device.empty())
        ok = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, options.device.c_str(),
                          socklen_t(options.device.size()))
             == 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // An address that is not dotted IPv4 text fails the whole open rather than falling back to any
    // address.
    if (ok && !options.address.empty())
        ok = ::inet_pton(AF_INET, options.address.c_str(), &local.sin_addr) == 1;
    if (ok)
        ok = ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

UdpEndpoint::UdpEndpoint(const PeerHost *host, uint16_t port, const Options &options)
{
    // Only the creation needs the peer's namespace; m_fd stays -1 when the open fails in either
    // branch.
    if (host)
        host->runInside([&] { m_fd = openSocket(port, options); });
    else
        m_fd = openSocket(port, options);
}

UdpEndpoint::UdpEndpoint(const PeerHost *host, uint16_t port)
    : UdpEndpoint(host, port, Options{})
{
}

UdpEndpoint::~UdpEndpoint()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool UdpEndpoint::sendTo(const std::string &address, uint16_t port, const std::vector<uint8_t> &data)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (m_fd < 0 || ::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
        return false;
    // A short send counts as failure: true only when every byte of data left in the one datagram.
    return ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to)
           == ssize_t(data.size());
}

std::optional<UdpEndpoint::Datagram> UdpEndpoint::receive(std::chrono::milliseconds timeout)
{
    if (m_fd < 0)
        return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The wait left is recomputed each pass, so a retry after a signal does not stretch the
        // timeout; a remainder under 1 ms becomes 0.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd waiting{m_fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, int(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero means the time ran out; any other poll error also gives nothing.
        if (ready <= 0)
            return std::nullopt;

        // 65536 bytes hold any IPv4 UDP payload, so no datagram is cut short.
        std::vector<uint8_t> buffer(65536);
        sockaddr_in from{};
        iovec part{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[256];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t length = ::recvmsg(m_fd, &message, 0);
        if (length < 0)
            return std::nullopt;

        Datagram datagram;
        buffer.resize(size_t(length));
        datagram.data = std::move(buffer);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        datagram.sender = text;
        datagram.senderPort = ntohs(from.sin_port);
        // destination stays empty when no IP_PKTINFO record came with the datagram.
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(header), sizeof info);
                char to[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &info.ipi_addr, to, sizeof to);
                // ipi_addr is the header's destination, so a broadcast shows the broadcast address
                // rather than the local one.
                datagram.destination = to;
            }
        }
        return datagram;
    }
}

std::vector<UdpEndpoint::Datagram> UdpEndpoint::receiveAll(std::chrono::milliseconds window)
{
    std::vector<Datagram> result;
    const auto until = std::chrono::steady_clock::now() + window;
    // The loop returns only when the window is spent, so it always waits the full window even
    // after datagrams came; they are kept in arrival order.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return result;
        if (auto datagram = receive(left))
            result.push_back(std::move(*datagram));
    }
}

} // namespace tazro::test
