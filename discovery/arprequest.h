#pragma once

#include <QByteArray>
#include <QtGlobal>

// The ARP request of the address check. One implementation per platform.
class ArpRequest
{
public:
    // Asks the network of the interface that holds source which host has
    // destination (both IPv4 addresses in host byte order). Returns the six
    // bytes of the hardware address that answered, or an empty array when
    // nothing answered within timeoutMs or the request could not be made.
    // The request is repeated every 100 ms while it waits.
    static QByteArray resolve(quint32 source, quint32 destination, int timeoutMs);
    // The sender's hardware address when frame (an ARP message without its
    // link header) is the reply from destination; otherwise an empty array.
    static QByteArray replyFrom(const QByteArray &frame, quint32 destination);
};
