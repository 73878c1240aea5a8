// Any bytes, of any length, arriving on port 67 through any interface: the
// DHCP server's handling of one datagram after another.
#include "dhcpserver.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>

namespace {

// Interfaces of the fuzzer's own namespace (only loopback, index 1) and
// indexes that name none.
uint interfaceIndex(uint8_t selector)
{
    static const uint indexes[] = {0, 1, 2, 0xffffffffu};
    return indexes[selector % 4];
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The server binds ports 67 and 68 and probes the networks it sees:
    // never outside a network namespace of our own.
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        std::abort();
    }
    new QCoreApplication(*argc, *argv);
    return 0;
}

// Each input is a run of datagrams: an interface selector, a 16-bit length
// and that many bytes (or what is left), handed to a fresh server.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    DhcpServer server;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint index = interfaceIndex(data[at]);
        size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        length = std::min(length, size - at);
        server.handleDatagram(QByteArray(reinterpret_cast<const char *>(data + at), int(length)), index);
        at += length;
    }
    const QList<IpRequestInfo> requests = server.ipRequests();
    for (const IpRequestInfo &request : requests) {
        if (request.mac.size() != 17)
            std::abort();
    }
    return 0;
}
