// Any frame arriving on the ARP socket of the address check: only the reply
// from the host asked for yields a hardware address, and that one is the
// frame's own sender address.
#include "arprequest.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Input: the asked-for IPv4 address (4 bytes, network order), then the frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const quint32 destination = quint32(data[0]) << 24 | quint32(data[1]) << 16 | quint32(data[2]) << 8 | data[3];
    const QByteArray frame(reinterpret_cast<const char *>(data + 4), int(size - 4));
    const QByteArray hardware = ArpRequest::replyFrom(frame, destination);
    if (hardware.isEmpty())
        return 0;
    // Sender hardware at 8, sender protocol address at 14.
    if (hardware.size() != 6 || frame.size() < 28 || std::memcmp(hardware.constData(), frame.constData() + 8, 6) != 0
        || std::memcmp(frame.constData() + 14, data, 4) != 0)
        std::abort();
    return 0;
}
