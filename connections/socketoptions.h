#pragma once

#include <QtGlobal>

// The per-socket controls of the command link that portable socket options
// do not cover. One implementation per platform; each call returns 0 on
// success or the platform's error number.
class SocketOptions
{
public:
    // Keepalive on or off, with the idle time before the first probe and
    // the time between probes.
    static int setKeepAlive(qintptr socket, bool on, quint32 timeMs, quint32 intervalMs);
    // Acknowledge every received segment at once instead of delaying it.
    static int setImmediateAck(qintptr socket);
};
