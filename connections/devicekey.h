#pragma once

#include <QString>

// The device that an address names, as one text for every spelling of it,
// so that the server keeps one controller and one link per device. A key is
// itself an address of the same type that names the same device, and its
// own key. Never waits on the network: a host name is not looked up.
class DeviceKey
{
public:
    // A serial address: the device the serial allow-list resolves it to. A
    // PCI address: its device name in upper case. An IPv4 address in any
    // form the parser takes, an IPv4-mapped IPv6 one included: its dotted
    // form. Anything else (host names, other IPv6 addresses): its text in
    // lower case. An address that names no device keeps its text.
    static QString of(const QString &address);
};
