#include "socketprobe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>

namespace tazro::test {

namespace {

// The first descriptor of this process above the standard three that matches, or -1.
template <typename Matches>
int findDescriptor(Matches matches)
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int found = -1;
    while (dirent *entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && matches(fd)) {
            found = fd;
            break;
        }
    }
    closedir(dir);
    return found;
}

} // namespace

int commandLinkDescriptor()
{
    return findDescriptor([](int fd) {
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        return getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && peer.sin_family == AF_INET
            && ntohs(peer.sin_port) == 23;
    });
}

int socketOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(fd, level, name, &value, &length) != 0)
        return -1;
    return value;
}

int queuedBytes(int fd)
{
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

int udpDescriptor(unsigned short port)
{
    return findDescriptor([port](int fd) {
        sockaddr_in local {};
        socklen_t length = sizeof local;
        return socketOption(fd, SOL_SOCKET, SO_TYPE) == SOCK_DGRAM
            && getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0 && local.sin_family == AF_INET
            && ntohs(local.sin_port) == port;
    });
}

int queuedDatagrams(int fd)
{
    // With a peek offset each peek sees the next datagram, not the first
    // again; without one the socket reads as before.
    int offset = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) != 0)
        return -1;
    // The offset moves by what each peek copies: the buffer takes any
    // datagram whole.
    static char buffer[65536];
    int count = 0;
    while (count < 1000000 && recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT) >= 0)
        ++count;
    offset = -1;
    setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset);
    return count;
}

} // namespace tazro::test
