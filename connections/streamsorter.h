#pragma once

#include <QByteArray>
#include <QList>

// Sorts the one byte stream of a serial link or the PCI card into reply
// bytes and unsolicited messages. Bytes with bit 7 set are message
// characters, except inside a data record, whose header states its length so
// that its binary bytes stay with the reply. The record state lives here, so
// a record may be split over any number of chunks. Pure logic, so the rules
// can be checked without a port.
class StreamSorter
{
public:
    // Consecutive bytes bound for one place, in stream order: reply bytes as
    // they came, or one message with bit 7 of every byte cleared.
    struct Run {
        bool message = false;
        QByteArray bytes;

        bool operator==(const Run &other) const { return message == other.message && bytes == other.bytes; }
    };

    // The runs of one chunk. For the firmware loader, which speaks binary,
    // loaderMode takes the whole chunk as reply data and leaves the record
    // state alone.
    QList<Run> sort(const QByteArray &chunk, bool loaderMode = false);

    // Forgets a record in progress: after the link was dropped the stream
    // starts afresh.
    void reset();

private:
    // 0 outside a record; inside one, the count of its bytes seen so far.
    qint64 m_recordPosition = 0;
    // The record's total length, header included, from bytes 3 and 4.
    qint64 m_recordLength = 0;
};
