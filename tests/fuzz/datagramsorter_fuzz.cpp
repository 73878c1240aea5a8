// The datagram sorter against any datagrams a controller (or anyone who can
// reach the unsolicited handle) may send.
#include "datagramsorter.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

// Cuts the input into at most 64 datagrams of up to 600 bytes each, sorts out each one's kind with
// DatagramSorter::kindOf to predict the items, then checks DatagramSorter::sort against that
// prediction. Interrupts must be 3 to 18 bytes long and end in their own length, and records at
// least 30 bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    QList<QByteArray> datagrams;
    while (input.remaining_bytes() > 0 && datagrams.size() < 64) {
        const std::string bytes = input.ConsumeRandomLengthString(600);
        datagrams.append(QByteArray(bytes.data(), qsizetype(bytes.size())));
    }

    qsizetype messages = 0;
    qsizetype statuses = 0;
    const QByteArray *lastRecord = nullptr;
    for (const QByteArray &datagram : datagrams) {
        switch (DatagramSorter::kindOf(datagram)) {
        case UnsolicitedInterrupt:
            if (datagram.size() < 3 || datagram.size() > 18 || quint8(datagram.back()) != datagram.size())
                std::abort();
            // Each status byte between the first and the last becomes an item: a 5-byte interrupt
            // ending in 5 yields 3 statuses.
            statuses += datagram.size() - 2;
            break;
        case UnsolicitedDataRecord:
            if (datagram.size() < 30)
                std::abort();
            // Later records replace earlier ones; the pointer stays valid because datagrams is
            // never changed afterwards.
            lastRecord = &datagram;
            break;
        default:
            ++messages;
            break;
        }
    }

    const QList<DatagramSorter::Item> items = DatagramSorter::sort(datagrams);
    // One item per message, one per status byte, and one for the newest record if there is any.
    if (items.size() != messages + statuses + (lastRecord ? 1 : 0))
        std::abort();
    for (qsizetype i = 0; i < items.size(); ++i) {
        const DatagramSorter::Item &item = items.at(i);
        if (item.type == UnsolicitedInterrupt && item.bytes.size() != 1)
            std::abort();
        // Only the newest record is handed on, and after everything else.
        if (item.type == UnsolicitedDataRecord && (i != items.size() - 1 || item.bytes != *lastRecord))
            std::abort();
    }
    return 0;
}
