// Reading the firmware loader's status words from any bytes it may send.
#include "loaderstatus.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<qint16> words = LoaderStatus::words(bytes);
    if (words.size() != bytes.size() / 2)
        std::abort();

    QByteArray rebuilt;
    for (const qint16 word : words) {
        rebuilt += char(quint16(word) >> 8);
        rebuilt += char(quint16(word) & 0xFF);
        // Exactly the negative words and those above 1 are errors.
        const bool error = !LoaderStatus::errorText(word).isNull();
        if (error != (word != 0 && word != 1))
            std::abort();
        if (error && LoaderStatus::errorText(word).isEmpty())
            std::abort();
    }
    // A lone last byte waits for the rest of its word; nothing else is left.
    if (rebuilt != bytes.left(bytes.size() - bytes.size() % 2))
        std::abort();
    return 0;
}
