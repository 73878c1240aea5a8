#pragma once

namespace tazro::test {

// The descriptor of this process's TCP socket whose far end is port 23,
// found the way any outside observer would: through /proc. -1 when none.
int commandLinkDescriptor();

// An integer socket option of fd, -1 when it cannot be read.
int socketOption(int fd, int level, int name);

// Bytes that arrived on fd and wait in the kernel, not yet read; -1 when
// that cannot be asked.
int queuedBytes(int fd);

// The descriptor of this process's IPv4 UDP socket bound to port, -1 when
// none.
int udpDescriptor(unsigned short port);

// Datagrams waiting on the UDP socket fd, counted by peeking, so that none
// is taken; -1 when they cannot be counted. Only while nothing else reads
// the socket.
int queuedDatagrams(int fd);

} // namespace tazro::test
