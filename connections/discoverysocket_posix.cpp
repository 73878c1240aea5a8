#include "discoverysocket.h"

#include <QHostAddress>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

// A socket bound to a unicast address does not see broadcasts on Linux, so
// this one binds to the wildcard address, is tied to the interface that
// holds local, and sends from local through IP_MULTICAST_IF.
qintptr DiscoverySocket::open(const QHostAddress &local, int interfaceIndex, quint16 port)
{
    char interfaceName[IF_NAMESIZE] = {};
    if (!if_indextoname(unsigned(interfaceIndex), interfaceName))
        return -1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;

    const int on = 1;
    ip_mreqn multicast {};
    multicast.imr_address.s_addr = htonl(local.toIPv4Address());
    multicast.imr_ifindex = interfaceIndex;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);

    const bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0
                    && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interfaceName,
                                  socklen_t(std::strlen(interfaceName) + 1)) == 0
                    && setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0
                    && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &multicast, sizeof multicast) == 0
                    && bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void DiscoverySocket::close(qintptr socket)
{
    ::close(int(socket));
}
