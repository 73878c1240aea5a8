/*
 * Opens non-blocking IPv4 connections and keeps a state for each in a parallel vector, where index
 * i of m_fds matches index i of m_states. poll moves Connecting to Connected or Closed, and
 * Connected to Spoken or Closed, as events arrive. The wait methods call poll in slices until no
 * socket is left in the states they wait on, and the counters only read those states. close
 * releases every descriptor and empties both vectors, so open can be called again.
 */
#include "idleconnections.h"

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tazro::test {

bool IdleConnections::open(const std::string &host, int port, int count)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A host that is not a dotted IPv4 address fails before any socket is made.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return false;
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        // The descriptor is kept even when connect fails at once, so close() still releases it;
        // such a socket is marked Closed and is never polled.
        m_fds.push_back(fd);
        const bool done = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        m_states.push_back(done ? State::Connected
                                : errno == EINPROGRESS ? State::Connecting : State::Closed);
    }
    return true;
}

void IdleConnections::poll(std::chrono::milliseconds timeout)
{
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < m_fds.size(); ++i) {
        if (m_states[i] == State::Connecting)
            fds.push_back({m_fds[i], POLLOUT, 0});
        else if (m_states[i] == State::Connected)
            fds.push_back({m_fds[i], POLLIN, 0});
        else
            continue;
        which.push_back(i);
    }
    if (fds.empty())
        return;
    // On a timeout or a poll error nothing changes, and the callers loop until their own deadline.
    if (::poll(fds.data(), fds.size(), int(timeout.count())) <= 0)
        return;
    for (std::size_t k = 0; k < fds.size(); ++k) {
        const std::size_t i = which[k];
        if (fds[k].revents == 0)
            continue;
        if (m_states[i] == State::Connecting) {
            int error = 0;
            socklen_t size = sizeof error;
            // SO_ERROR reports how the non-blocking connect ended: 0 means the handshake finished,
            // and anything else, such as a refusal, marks the connection Closed.
            getsockopt(m_fds[i], SOL_SOCKET, SO_ERROR, &error, &size);
            m_states[i] = error == 0 ? State::Connected : State::Closed;
            continue;
        }
        // Peeked, not read: what the server sent stays unread, so it sees
        // a client that says nothing and reads nothing.
        char byte;
        const ssize_t n = recv(m_fds[i], &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // A zero-byte peek means the server closed the connection; would-block or an interrupt
        // leaves the state for the next round.
        if (n > 0)
            m_states[i] = State::Spoken;
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            m_states[i] = State::Closed;
    }
}

bool IdleConnections::waitConnected(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (countIn(State::Connecting) > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // Each round waits for the time left but never more than 100 ms, so 250 ms left gives a
        // 100 ms poll and the loop re-checks the states afterwards.
        poll(std::min(left, std::chrono::milliseconds(100)));
    }
    return true;
}

bool IdleConnections::waitAnswered(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Spoken and Closed are final, so this ends once every socket has reached one of them.
    while (countIn(State::Connecting) + countIn(State::Connected) > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        poll(std::min(left, std::chrono::milliseconds(100)));
    }
    return true;
}

int IdleConnections::countIn(State state) const
{
    return int(std::count(m_states.begin(), m_states.end(), state));
}

int IdleConnections::spoken() const
{
    return countIn(State::Spoken);
}

int IdleConnections::closed() const
{
    return countIn(State::Closed);
}

void IdleConnections::close()
{
    // Sockets that failed at open are closed here too, since their descriptors were kept.
    for (const int fd : m_fds)
        ::close(fd);
    m_fds.clear();
    m_states.clear();
}

} // namespace tazro::test
