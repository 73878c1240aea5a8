// The handle listing against any reply a controller may give to "TH": every
// letter taken from it is a handle letter, whatever the text.
#include "handlelisting.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Two bytes of a port of ours and a letter to look up, then the listing.
    if (size < 3)
        return 0;
    const auto port = quint16(data[0] << 8 | data[1]);
    const auto letter = char(data[2]);
    const QByteArray listing(reinterpret_cast<const char *>(data) + 3, qsizetype(size - 3));

    const char free = HandleListing::firstAvailable(listing);
    if (free != 0 && !HandleListing::isHandleLetter(free))
        std::abort();
    for (const char named : HandleListing::handlesNamingPort(listing, port))
        if (!HandleListing::isHandleLetter(named))
            std::abort();
    const QByteArray line = HandleListing::line(listing, letter);
    if (line.contains('\n') || (!HandleListing::isHandleLetter(letter) && !line.isEmpty()))
        std::abort();
    const quint16 controllerPort = HandleListing::controllerPort(listing, letter);
    // A port only from the handle's own line, with a word for it there.
    if (controllerPort != 0 && line.count(' ') < 3)
        std::abort();
    HandleListing::mentionsPort(listing, port);
    return 0;
}
