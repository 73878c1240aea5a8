// Replies to the start-up probe from any sender on any interface, followed by
// any datagram: an interface marked by a foreign reply stays silent, and
// nothing of a reply's sender or interface breaks the server.
#include "dhcpfuzz.h"
#include "dhcpserver.h"

#include <QHostAddress>

#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    tazro::test::startDhcpFuzzer(argc, argv);
    return 0;
}

// Input: a count of replies, each an IPv4 sender (4 bytes) and an interface
// selector; the rest is one datagram, handed over on the last reply's
// interface.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    DhcpServer server;
    const size_t replies = data[0] % 8;
    size_t at = 1;
    uint lastIndex = 1;
    bool marked = false;
    for (size_t i = 0; i < replies && at + 5 <= size; ++i, at += 5) {
        const quint32 sender = quint32(data[at]) << 24 | quint32(data[at + 1]) << 16
                               | quint32(data[at + 2]) << 8 | data[at + 3];
        lastIndex = tazro::test::fuzzInterfaceIndex(data[at + 4]);
        const QHostAddress address(sender);
        server.handleProbeReply(address, lastIndex);
        // A sender that is not one of ours marks the interface.
        marked = address != QHostAddress(QHostAddress::LocalHost);
    }
    const QByteArray datagram(reinterpret_cast<const char *>(data + at), int(size - at));
    server.handleDatagram(datagram, lastIndex);
    if (marked && !server.ipRequests().isEmpty())
        std::abort();
    return 0;
}
