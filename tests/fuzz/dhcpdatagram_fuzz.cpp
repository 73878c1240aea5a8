// Any bytes, of any length, arriving on port 67 through any interface: the
// DHCP server's handling of one datagram after another.
#include "dhcpfuzz.h"
#include "dhcpserver.h"

#include <algorithm>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    tazro::test::startDhcpFuzzer(argc, argv);
    return 0;
}

// Each input is a run of datagrams: an interface selector, a 16-bit length
// and that many bytes (or what is left), handed to a fresh server.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    DhcpServer server;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint index = tazro::test::fuzzInterfaceIndex(data[at]);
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
