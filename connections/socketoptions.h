#pragma once

#include <QtGlobal>

// The per-socket controls of the Ethernet links that portable socket
// options do not cover. One implementation per platform; each call returns
// 0 on success or the platform's error number.
class SocketOptions
{
public:
    // Keepalive on or off, with the idle time before the first probe and
    // the time between probes.
    static int setKeepAlive(qintptr socket, bool on, quint32 timeMs, quint32 intervalMs);
    // Acknowledge every received segment at once instead of delaying it.
    static int setImmediateAck(qintptr socket);
    // Drops whatever has arrived on a stream socket and not been read,
    // without waiting for more.
    static int discardInput(qintptr socket);
    // Asks for a receive buffer of the given size, beyond the system's usual
    // cap where the process is allowed to.
    static int setReceiveBuffer(qintptr socket, int bytes);
};
