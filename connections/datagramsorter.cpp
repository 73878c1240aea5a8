/*
 * Sorts what an Ethernet controller sends to its unsolicited handle by each datagram's framing and
 * turns one batch into items to hand on. kindOf tries the interrupt shape, then the data record
 * shape, and takes anything else as a message. sort keeps messages and interrupts in arrival order
 * and holds back only the last record.
 */
#include "datagramsorter.h"

#include <optional>

namespace {

constexpr qsizetype interruptMin = 3;
constexpr qsizetype interruptMax = 18;
constexpr qsizetype recordMin = 30;

bool isInterrupt(const QByteArray &datagram)
{
    const qsizetype n = datagram.size();
    // An interrupt datagram is 3 to 18 bytes long, starts with 0x01, has the top bit of its second
    // byte set, and ends with its own size. For example, a 5-byte datagram ending in 5 carries
    // three status bytes.
    return n >= interruptMin && n <= interruptMax && quint8(datagram.at(0)) == 0x01
        && (quint8(datagram.at(1)) & 0x80) && quint8(datagram.at(n - 1)) == n;
}

bool isDataRecord(const QByteArray &datagram)
{
    const qsizetype n = datagram.size();
    // Because the size is checked first, bytes 2 and 3 always exist when they are read.
    if (n < recordMin || !(quint8(datagram.at(0)) & 0x80))
        return false;
    // The record states its own length, little-endian and unsigned.
    const qsizetype length = quint8(datagram.at(2)) + 256 * quint8(datagram.at(3));
    // For example, bytes 0x20 and 0x00 give 32, so only a 32-byte datagram matches.
    return length == n;
}

} // namespace

UnsolicitedType DatagramSorter::kindOf(const QByteArray &datagram)
{
    if (isInterrupt(datagram))
        return UnsolicitedInterrupt;
    if (isDataRecord(datagram))
        return UnsolicitedDataRecord;
    return UnsolicitedMessage;
}

QList<DatagramSorter::Item> DatagramSorter::sort(const QList<QByteArray> &datagrams)
{
    QList<Item> items;
    std::optional<QByteArray> record;
    for (const QByteArray &datagram : datagrams) {
        switch (kindOf(datagram)) {
        case UnsolicitedInterrupt:
            // The first byte marks the kind and the last the length; every
            // byte between is one interrupt.
            for (qsizetype i = 1; i < datagram.size() - 1; ++i)
                items.append({UnsolicitedInterrupt, datagram.mid(i, 1)});
            break;
        case UnsolicitedDataRecord:
            // Each record replaces the one before it, and the survivor is appended after the loop,
            // so it comes last.
            record = datagram;
            break;
        default:
            items.append({UnsolicitedMessage, datagram});
            break;
        }
    }
    if (record)
        items.append({UnsolicitedDataRecord, *record});
    return items;
}
