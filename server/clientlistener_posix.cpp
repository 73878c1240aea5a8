#include "clientlistener.h"

#include <QtDebug>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Connections taken per turn of the loop, so a flood cannot keep it from
// seeing that it should stop.
constexpr int acceptsPerTurn = 256;
// How long the loop rests after an accept that failed for want of memory
// or files, rather than spin on a queue it cannot empty.
constexpr std::chrono::milliseconds backOff(100);
// How often, at most, the connections handed on are checked for those
// that gRPC has closed since.
constexpr std::chrono::milliseconds sweepInterval(100);
constexpr std::chrono::seconds lineInterval(1);

int openSpare()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// A socket listening on port of every address: IPv6 with IPv4 mapped into
// it where the system has IPv6, as gRPC's own listener did, else IPv4.
// SO_REUSEADDR only lets the port be taken again over connections still
// in TIME_WAIT; without SO_REUSEPORT a port that another socket listens on
// is a failure, not a share of its clients.
int listeningSocket(std::uint16_t port)
{
    const int on = 1;
    const int off = 0;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_any;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0
            || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            const int error = errno;
            ::close(fd);
            fd = -1;
            if (error == EADDRINUSE || error == EACCES)
                return -1;
        }
    }
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

ClientListener::ClientListener(std::size_t maxConnections)
    : m_maxConnections(maxConnections)
    , m_lastLine(Clock::now() - lineInterval)
{
}

ClientListener::~ClientListener()
{
    close();
}

bool ClientListener::listen(std::uint16_t port)
{
    if (m_listenFd >= 0 || m_stopping)
        return false;
    m_listenFd = listeningSocket(port);
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_spareFd = openSpare();
    if (m_listenFd < 0 || m_wakeFd < 0 || m_spareFd < 0) {
        closeFiles();
        return false;
    }
    return true;
}

bool ClientListener::start(Handler hand)
{
    if (m_listenFd < 0 || m_thread.joinable())
        return false;
    m_hand = std::move(hand);
    try {
        m_thread = std::thread(&ClientListener::loop, this);
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void ClientListener::close()
{
    m_stopping = true;
    if (m_wakeFd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(m_wakeFd, &one, sizeof one);
    }
    if (m_thread.joinable())
        m_thread.join();
    closeFiles();
}

void ClientListener::closeFiles()
{
    for (int *fd : {&m_listenFd, &m_wakeFd, &m_spareFd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void ClientListener::loop()
{
    pthread_setname_np(pthread_self(), "listener");
    while (!m_stopping) {
        if (m_spareFd < 0)
            m_spareFd = openSpare();

        int timeout = -1;
        if (m_pastBound + m_noFiles + m_failed > 0) {
            const auto due = m_lastLine + lineInterval - Clock::now();
            timeout = int(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(due).count() + 1));
        }
        if (m_backOff)
            timeout = timeout < 0 ? int(backOff.count()) : std::min(timeout, int(backOff.count()));
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        // While backing off, only a stop wakes the loop early.
        const int ready = ::poll(fds, m_backOff ? 1 : 2, timeout);
        const int error = errno;
        m_backOff = false;
        if (m_stopping)
            break;
        logPending();
        if (ready < 0 && error != EINTR)
            m_backOff = true;
        if (ready > 0 && (fds[1].revents & (POLLERR | POLLNVAL)))
            m_backOff = true;
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            for (int i = 0; i < acceptsPerTurn && acceptOne(); ++i) {
            }
        }
    }
}

bool ClientListener::acceptOne()
{
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        take(fd);
        return true;
    }
    switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return false;
    // The connection failed before it was taken, or the call was
    // interrupted: on to the next one.
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    case EMFILE:
    case ENFILE:
        m_lastError = errno;
        if (shedOne()) {
            note(m_noFiles);
            return true;
        }
        m_backOff = true;
        return false;
    default:
        m_lastError = errno;
        note(m_failed);
        m_backOff = true;
        return false;
    }
}

void ClientListener::take(int fd)
{
    if (m_held.size() >= m_maxConnections)
        forgetClosed();
    struct stat status {};
    if (m_held.size() >= m_maxConnections || ::fstat(fd, &status) != 0) {
        ::close(fd);
        note(m_pastBound);
        return;
    }
    // As gRPC's own listener set it: replies go out at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_held.push_back({fd, status.st_dev, status.st_ino});
    m_hand(m_listenFd, fd);
}

bool ClientListener::shedOne()
{
    if (m_spareFd < 0)
        return false;
    ::close(m_spareFd);
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
    // Another thread may have taken the freed file meanwhile; the loop
    // tries again on its next turn.
    m_spareFd = openSpare();
    return fd >= 0;
}

void ClientListener::forgetClosed()
{
    const auto now = Clock::now();
    if (now - m_lastSweep < sweepInterval)
        return;
    m_lastSweep = now;
    // gRPC closes a connection's descriptor without telling anyone; one
    // whose number no longer names the same socket is gone. Socket inode
    // numbers are not reused while the system runs for a good while.
    m_held.erase(std::remove_if(m_held.begin(), m_held.end(),
                                [](const Held &held) {
                                    struct stat status {};
                                    return ::fstat(held.fd, &status) != 0 || status.st_dev != held.device
                                        || status.st_ino != held.inode;
                                }),
                 m_held.end());
}

void ClientListener::note(int &counter)
{
    ++counter;
    logPending();
}

void ClientListener::logPending()
{
    if (m_pastBound + m_noFiles + m_failed == 0 || Clock::now() - m_lastLine < lineInterval)
        return;
    std::string line;
    const auto add = [&line](const std::string &part) { line += (line.empty() ? "" : "; ") + part; };
    if (m_pastBound > 0)
        add("Closed " + std::to_string(m_pastBound) + " client connections past the "
            + std::to_string(m_maxConnections) + " that the open-file limit allows at once");
    if (m_noFiles > 0)
        add("Closed " + std::to_string(m_noFiles) + " client connections for want of files ("
            + std::generic_category().message(m_lastError) + ")");
    if (m_failed > 0)
        add("Failed to accept a client connection " + std::to_string(m_failed) + " times ("
            + std::generic_category().message(m_lastError) + ")");
    qWarning("%s", line.c_str());
    m_pastBound = m_noFiles = m_failed = 0;
    m_lastLine = Clock::now();
}
