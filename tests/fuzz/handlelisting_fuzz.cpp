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
    // Every line read as a handle has a handle letter and names a far end
    // whole or not at all.
    const QList<HandleListing::Handle> handles = HandleListing::handles(listing);
    for (const HandleListing::Handle &handle : handles)
        if (!HandleListing::isHandleLetter(handle.letter) || (handle.farPort == 0 && handle.farAddress != 0))
            std::abort();
    // Lost links at the port, one with the letter, told apart from a link
    // at the same end: only handle letters are ever closed.
    const HandleListing::Link current{0x0AC80101, port, 0};
    const HandleListing::Cleanup cleanup =
        HandleListing::cleanup(handles, {{0x0AC80101, port, letter}, {0x0AC80101, quint16(port + 1), 0}}, current);
    for (const char named : cleanup.close)
        if (!HandleListing::isHandleLetter(named))
            std::abort();
    const QByteArray line = HandleListing::line(listing, letter);
    if (line.contains('\n') || (!HandleListing::isHandleLetter(letter) && !line.isEmpty()))
        std::abort();
    const quint16 controllerPort = HandleListing::controllerPort(listing, letter);
    // A port only from the handle's own line, with a word for it there.
    if (controllerPort != 0 && line.count(' ') < 3)
        std::abort();
    return 0;
}
