#pragma once

#include <QtGlobal>

class QHostAddress;

// The socket of one local IPv4 address for the controller discovery. One
// implementation per platform.
class DiscoverySocket
{
public:
    // A UDP socket that sends from local, so that a multicast query leaves
    // through local's interface, and receives every datagram for port that
    // arrives on that interface, replies to the subnet's broadcast address
    // included, each with its destination address and arrival interface.
    // Other sockets may share the port. The descriptor, or -1 on failure.
    static qintptr open(const QHostAddress &local, int interfaceIndex, quint16 port);
    // Closes a descriptor that open() gave and nothing took over.
    static void close(qintptr socket);
};
