// The serial stream sorter against any bytes a line may carry, cut into
// chunks anywhere, with the firmware loader's mode switched on and off.
#include "streamsorter.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

namespace {

struct Flat {
    QByteArray reply;
    QByteArray messages;
};

// Checks one chunk's runs against the chunk and adds them to flat.
void check(const QByteArray &chunk, bool loaderMode, const QList<StreamSorter::Run> &runs, Flat &flat)
{
    QByteArray rebuilt;
    for (qsizetype i = 0; i < runs.size(); ++i) {
        const StreamSorter::Run &run = runs.at(i);
        if (run.bytes.isEmpty())
            std::abort();
        // A run ends only where the destination changes.
        if (i > 0 && runs.at(i - 1).message == run.message)
            std::abort();
        if (run.message) {
            if (loaderMode)
                std::abort();
            for (const char c : run.bytes) {
                if (quint8(c) & 0x80)
                    std::abort();
                rebuilt += char(quint8(c) | 0x80);
            }
            flat.messages += run.bytes;
        } else {
            rebuilt += run.bytes;
            flat.reply += run.bytes;
        }
    }
    // Every byte goes somewhere, once, in stream order.
    if (rebuilt != chunk)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool useLoader = input.ConsumeBool();
    QList<std::pair<QByteArray, bool>> chunks;
    while (input.remaining_bytes() > 0 && chunks.size() < 64) {
        const bool loaderMode = useLoader && input.ConsumeBool();
        const std::string bytes = input.ConsumeRandomLengthString(2000);
        chunks.append({QByteArray(bytes.data(), qsizetype(bytes.size())), loaderMode});
    }

    StreamSorter sorter;
    Flat chunked;
    QByteArray whole;
    for (const auto &[chunk, loaderMode] : chunks) {
        check(chunk, loaderMode, sorter.sort(chunk, loaderMode), chunked);
        whole += chunk;
    }

    // Outside loader mode, where the chunks are cut changes nothing but
    // where messages are cut.
    if (!useLoader) {
        StreamSorter once;
        Flat single;
        check(whole, false, once.sort(whole), single);
        if (single.reply != chunked.reply || single.messages != chunked.messages)
            std::abort();
    }
    return 0;
}
