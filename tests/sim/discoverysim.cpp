/*
 * Simulates Ethernet controllers answering the discovery query on a peer host. start() runs a
 * thread that enters the peer host's network namespace, joins the multicast group on the peer's
 * interface and then polls the socket until the destructor sets m_stop. Every datagram is logged
 * under m_mutex, and only one equal to expectedQuery() is answered. Replies are snapshotted under
 * the lock, so setReplies() can change them while a query is being answered.
 */
#include "discoverysim.h"

#include "netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

namespace tazro::test {

namespace {

// The group and port the listener joins; replies are sent from this same port.
const char group[] = "239.255.19.56";
const quint16 port = 50000;

int openListener(const std::string &interface)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreqn membership{};
    inet_pton(AF_INET, group, &membership.imr_multiaddr);
    // Membership is taken on the peer's interface by index, so the group is joined on that link
    // rather than on the default interface.
    membership.imr_ifindex = int(if_nametoindex(interface.c_str()));
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

DiscoverySim::DiscoverySim(const PeerHost &host)
    : m_host(host)
{
}

DiscoverySim::~DiscoverySim()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

QByteArray DiscoverySim::expectedQuery()
{
    return QByteArray("\x12\x16;MG{Z10}_BN\rIHS=>-1\r", 22);
}

bool DiscoverySim::start()
{
    std::promise<int> opened;
    auto result = opened.get_future();
    // The promise is local to start(). The thread sets it exactly once, whether it fails or opens
    // the socket, before start() can return through result.get().
    m_thread = std::thread([this, &opened] {
        if (!m_host.enter()) {
            opened.set_value(-1);
            return;
        }
        const int fd = openListener(m_host.peerInterface());
        opened.set_value(fd);
        if (fd >= 0)
            run(fd);
    });
    if (result.get() >= 0)
        return true;
    // On failure the thread has already returned, so the join does not block.
    m_thread.join();
    return false;
}

void DiscoverySim::setReplies(const QList<Reply> &replies)
{
    QMutexLocker lock(&m_mutex);
    m_replies = replies;
}

QList<DiscoverySim::Query> DiscoverySim::queries() const
{
    QMutexLocker lock(&m_mutex);
    return m_queries;
}

void DiscoverySim::run(int fd)
{
    while (!m_stop) {
        pollfd waiting{fd, POLLIN, 0};
        // The 20 ms poll bounds how long the destructor's join waits after m_stop is set.
        if (poll(&waiting, 1, 20) <= 0)
            continue;
        char buffer[2048];
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&sender),
                                   &senderLength);
        if (n < 0)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
        // Malformed datagrams are logged too, so queries() shows everything that reached the
        // group.
        const Query query{QString::fromLatin1(text), QByteArray(buffer, int(n))};
        {
            QMutexLocker lock(&m_mutex);
            m_queries.append(query);
        }
        if (query.payload == expectedQuery())
            answer(query);
    }
    close(fd);
}

void DiscoverySim::answer(const Query &query)
{
    QList<Reply> replies;
    {
        QMutexLocker lock(&m_mutex);
        // A copy taken under the lock, so sending runs without holding m_mutex.
        replies = m_replies;
    }
    in_addr querier{};
    inet_pton(AF_INET, query.sender.toLatin1().constData(), &querier);
    for (const Reply &reply : replies) {
        // Each reply gets its own socket bound to its from address on the discovery port.
        // SO_REUSEADDR lets it share that port with the listener, and the querier sees the
        // datagram come from that controller's address.
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(port);
        inet_pton(AF_INET, reply.from.toLatin1().constData(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr = querier;
        // The test subnets are all /24.
        if (reply.toBroadcast)
            to.sin_addr.s_addr = querier.s_addr | htonl(0xff);
        // A from address that cannot be bound, such as one the peer host lacks, drops that reply
        // silently.
        if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0) {
            for (const QByteArray &datagram : reply.datagrams)
                sendto(fd, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<sockaddr *>(&to),
                       sizeof to);
        }
        close(fd);
    }
}

} // namespace tazro::test
