#include "socketoptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

// Linux counts keepalive times in whole seconds: round up, so a probe never
// comes earlier than asked, and never below 1, which the kernel refuses.
int wholeSeconds(quint32 milliseconds)
{
    const quint32 seconds = milliseconds / 1000 + (milliseconds % 1000 ? 1 : 0);
    return int(qMax<quint32>(seconds, 1));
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
    // Linux drops back to delayed acknowledgements on its own, so the link
    // arms this again around every read.
    return setOption(socket, IPPROTO_TCP, TCP_QUICKACK, 1);
}
