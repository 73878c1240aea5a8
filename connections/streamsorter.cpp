#include "streamsorter.h"

namespace {

constexpr qint64 headerSize = 4;

// Bit 7 set, bits 6, 5 and 3 clear: 0x80 to 0x87 and 0x90 to 0x97.
bool startsRecord(quint8 byte)
{
    return (byte & 0xE8) == 0x80;
}

} // namespace

QList<StreamSorter::Run> StreamSorter::sort(const QByteArray &chunk, bool loaderMode)
{
    QList<Run> runs;
    if (chunk.isEmpty())
        return runs;
    if (loaderMode) {
        runs.append(Run{false, chunk});
        return runs;
    }
    const auto deliver = [&runs](bool message, char byte) {
        if (runs.isEmpty() || runs.back().message != message)
            runs.append(Run{message, QByteArray()});
        runs.back().bytes.append(message ? char(quint8(byte) & 0x7F) : byte);
    };

    for (const char c : chunk) {
        const quint8 byte = quint8(c);
        // A record ends once its stated length has been counted. One that
        // states less than its own header ends with the header: waiting for
        // a count that is already past would keep every later byte, messages
        // included, in the reply for good.
        if (m_recordPosition >= headerSize && m_recordPosition >= m_recordLength)
            m_recordPosition = 0;

        if (m_recordPosition != 0) {
            ++m_recordPosition;
            if (m_recordPosition == 3)
                m_recordLength = byte;
            else if (m_recordPosition == 4)
                m_recordLength += 256 * qint64(byte);
            deliver(false, c);
        } else if (startsRecord(byte)) {
            m_recordPosition = 1;
            deliver(false, c);
        } else {
            deliver(byte & 0x80, c);
        }
    }
    return runs;
}

void StreamSorter::reset()
{
    m_recordPosition = 0;
    m_recordLength = 0;
}
