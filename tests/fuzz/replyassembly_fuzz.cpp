// The command exchange's reply assembly against a transport that hands out
// any bytes in any pieces: a reply is taken only whole and within its bound,
// and a reply past the bound drops the link.
#include "connection.h"
#include "scriptedconnection.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdlib>

namespace {

bool endsReply(QByteArrayView reply)
{
    return !reply.isEmpty() && (reply.back() == ':' || reply.back() == '?' || reply.back() == '>');
}

// Runs reach the bound from just below or just past it; what lies between
// a short reply and the bound is the same to the exchange, and each byte
// that the exchange copies costs time no input gets back.
constexpr qsizetype runSpread = 4096;

// A run of length bytes, a view of one made once, so the only copy of it is
// the one the exchange makes. Only the end marks matter to the exchange, so
// one byte that is none stands for all the others.
QByteArray run(char byte, qsizetype length)
{
    static const std::array<QByteArray, 4> runs = {
        QByteArray(Connection::maxReplySize + 1, 'x'),
        QByteArray(Connection::maxReplySize + 1, ':'),
        QByteArray(Connection::maxReplySize + 1, '?'),
        QByteArray(Connection::maxReplySize + 1, '>'),
    };
    const size_t kind = byte == ':' ? 1 : byte == '?' ? 2 : byte == '>' ? 3 : 0;
    return QByteArray::fromRawData(runs[kind].constData(), length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    tazro::test::ScriptedConnection connection;
    connection.writable = input.ConsumeBool();
    while (input.remaining_bytes() > 0 && connection.reads.size() < 32) {
        switch (input.ConsumeIntegralInRange(0, 7)) {
        case 0:
            connection.reads.emplace_back(); // a read that times out
            break;
        case 1: {
            // A run of one byte near the bound, up to one past it.
            const auto length = Connection::maxReplySize + 1 - input.ConsumeIntegralInRange<qsizetype>(0, runSpread);
            connection.reads.push_back(run(input.ConsumeIntegral<char>(), length));
            break;
        }
        case 2: {
            // A short run, to meet one near the bound.
            const auto length = input.ConsumeIntegralInRange<qsizetype>(0, runSpread);
            connection.reads.push_back(run(input.ConsumeIntegral<char>(), length));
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
    // What was read is the pieces from the start, up to the first empty one;
    // compared piece by piece, not copied again.
    const size_t read = pieces.size() - connection.reads.size();
    qsizetype delivered = 0;
    for (size_t i = 0; i < read; ++i)
        delivered += pieces[i].size();
    const bool aborted = connection.events.contains("abort");
    if (!reply.isNull()) {
        if (reply.size() != delivered || !endsReply(reply) || reply.size() > Connection::maxReplySize || aborted)
            std::abort();
        qsizetype at = 0;
        for (size_t i = 0; i < read; ++i) {
            if (QByteArrayView(reply).sliced(at, pieces[i].size()) != QByteArrayView(pieces[i]))
                std::abort();
            at += pieces[i].size();
            // Only the last piece may end it; every earlier one is not empty.
            if (i + 1 < read && endsReply(pieces[i]))
                std::abort();
        }
    } else if (aborted != (delivered > Connection::maxReplySize)) {
        std::abort();
    }
    return 0;
}
