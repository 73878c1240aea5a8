#pragma once

#include <QString>

// The device that an address names, as one text for every spelling of it,
// so that the server keeps one controller and one link per device. A key is
// itself an address of the same type that names the same device, and its
// own key. Never waits on the network: a host name is not looked up.
class DeviceKey
{
public:
    // A serial address: the device the serial allow-list resolves it to,
    // with links in the operator's directory followed: of its entries that
    // lead to one file, the first by name that the allow-list admits keys
    // them all. A PCI address: its device name in upper case. An IPv4
    // address in any form the parser takes, an IPv4-mapped IPv6 one
    // included: its dotted form. Any other IPv6 address: its canonical form,
    // the zone kept as written. Anything else (host names): its text in lower
    // case. An address that names no device keeps its text.
    //
    // opened, when given, is set to the address that a controller made for
    // this spelling opens: the key, but for a serial address its own device,
    // so that following a link never changes which path is opened.
    static QString of(const QString &address, QString *opened = nullptr);
};
