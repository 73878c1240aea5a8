#include "socketoptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

// The longest keepalive idle time and probe interval Linux accepts.
constexpr quint32 maxKeepAliveSeconds = 32767;

// Linux counts keepalive times in whole seconds: round up, so a probe never
// comes earlier than asked, and never below 1, which the kernel refuses.
// Longer times are clamped to what it takes, so that keepalive is never
// left switched on with the old times.
int wholeSeconds(quint32 milliseconds)
{
    const quint32 seconds = milliseconds / 1000 + (milliseconds % 1000 ? 1 : 0);
    return int(qBound<quint32>(1, seconds, maxKeepAliveSeconds));
}

int setOption(qintptr socket, int level, int name, int value)
{
    if (::setsockopt(int(socket), level, name, &value, sizeof value) != 0)
        return errno;
    return 0;
}

} // namespace

int SocketOptions::setKeepAlive(qintptr socket, bool on, quint32 timeMs, quint32 intervalMs)
{
    if (int error = setOption(socket, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0))
        return error;
    if (!on)
        return 0;
    if (int error = setOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, wholeSeconds(timeMs)))
        return error;
    return setOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, wholeSeconds(intervalMs));
}

int SocketOptions::setImmediateAck(qintptr socket)
{
    // Linux drops back to delayed acknowledgements on its own (as soon as we
    // send), so the link arms this again for every read.
    return setOption(socket, IPPROTO_TCP, TCP_QUICKACK, 1);
}

int SocketOptions::discardInput(qintptr socket)
{
    // Only what is there now: a peer that keeps sending must not keep us here.
    int waiting = 0;
    if (::ioctl(int(socket), FIONREAD, &waiting) != 0)
        return errno;
    char scratch[16384];
    while (waiting > 0) {
        const ssize_t got = ::recv(int(socket), scratch, qMin<size_t>(sizeof scratch, size_t(waiting)), MSG_DONTWAIT);
        if (got > 0) {
            waiting -= int(got);
            continue;
        }
        if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

int SocketOptions::setReceiveBuffer(qintptr socket, int bytes)
{
    // SO_RCVBUFFORCE passes net.core.rmem_max but needs CAP_NET_ADMIN, which
    // the server has when it runs as root; otherwise the kernel caps the
    // plain request at rmem_max.
    if (setOption(socket, SOL_SOCKET, SO_RCVBUFFORCE, bytes) == 0)
        return 0;
    return setOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}
