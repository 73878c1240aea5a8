// The command exchange's reply assembly against a transport that hands out
// any bytes in any pieces: a reply is taken only whole and within its bound,
// and a reply past the bound drops the link.
#include "connection.h"
#include "scriptedconnection.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

namespace {

bool endsReply(const QByteArray &reply)
{
    return !reply.isEmpty() && (reply.back() == ':' || reply.back() == '?' || reply.back() == '>');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    tazro::test::ScriptedConnection connection;
    connection.writable = input.ConsumeBool();
    QByteArray delivered;
    while (input.remaining_bytes() > 0 && connection.reads.size() < 32) {
        switch (input.ConsumeIntegralInRange(0, 7)) {
        case 0:
            connection.reads.emplace_back(); // a read that times out
            break;
        case 1: {
            // A long run of one byte, to reach the bound.
            const auto length = input.ConsumeIntegralInRange<qsizetype>(0, Connection::maxReplySize);
            connection.reads.emplace_back(length, input.ConsumeIntegral<char>());
            break;
        }
        default: {
            const std::string piece = input.ConsumeRandomLengthString(256);
            connection.reads.emplace_back(piece.data(), qsizetype(piece.size()));
            break;
        }
        }
    }
    const std::deque<QByteArray> pieces = connection.reads;

    const QByteArray reply = connection.command("MG x", "\r", 10);

    if (!connection.writable) {
        if (!reply.isNull() || connection.events != QList<QByteArray>{"discard", "write", "abort"})
            std::abort();
        return 0;
    }
    // What was read is the pieces from the start, up to the first empty one.
    const size_t read = pieces.size() - connection.reads.size();
    for (size_t i = 0; i < read; ++i)
        delivered += pieces[i];
    const bool aborted = connection.events.contains("abort");
    if (!reply.isNull()) {
        if (reply != delivered || !endsReply(reply) || reply.size() > Connection::maxReplySize || aborted)
            std::abort();
        // Only the last piece may end it.
        QByteArray before;
        for (size_t i = 0; i + 1 < read; ++i) {
            before += pieces[i];
            if (endsReply(before))
                std::abort();
        }
    } else if (aborted != (delivered.size() > Connection::maxReplySize)) {
        std::abort();
    }
    return 0;
}
