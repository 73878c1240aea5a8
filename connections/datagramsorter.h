#pragma once

#include "connection.h"

#include <QByteArray>
#include <QList>

// Sorts the datagrams an Ethernet controller sends to its unsolicited handle
// into messages, interrupt status bytes and data records. Pure logic, so
// the rules can be checked without sockets.
class DatagramSorter
{
public:
    // One item to hand on: a message or a data record whole, or a single
    // interrupt status byte.
    struct Item {
        UnsolicitedType type;
        QByteArray bytes;

        bool operator==(const Item &other) const
        {
            return type == other.type && bytes == other.bytes;
        }
    };

    static UnsolicitedType kindOf(const QByteArray &datagram);

    // The items of one pass over the datagrams that were waiting: messages
    // and interrupts in arrival order, then the newest data record alone, so
    // a consumer that falls behind gets the latest record, not a backlog.
    static QList<Item> sort(const QList<QByteArray> &datagrams);
};
