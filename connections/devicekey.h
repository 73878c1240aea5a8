#pragma once

#include <QString>

// The device that an address names, as one text for every spelling of it,
// so that the server keeps one controller and one link per device. Never
// waits on the network: a host name is not looked up.
class DeviceKey
{
public:
    // A serial address that the serial allow-list admits: the file it leads
    // to (see FileIdentity) behind serialTag, so that however the operator's
    // directory gains or loses links, every path to one port gives one key;
    // an admitted path that leads to no file, the path as the allow-list
    // gives it. A PCI address: its device name in upper case. An IPv4
    // address in any form the parser takes, an IPv4-mapped IPv6 one
    // included: its dotted form. Any other IPv6 address: its canonical form,
    // the zone kept as written. Anything else (host names): its text in lower
    // case. An address that names no device keeps its text.
    //
    // A key other than a serial port's is an address of the same type that
    // names the same device, and its own key. A serial port's key is no
    // address: no text keys as it but a path the allow-list admits that
    // leads to that port, so that spelling a key reaches nothing more than
    // naming the entry did.
    //
    // opened, when given, is set to the address that a controller made for
    // this spelling opens: the key, but for a serial address the device the
    // allow-list gives, so that the key never changes which path is opened.
    static QString of(const QString &address, QString *opened = nullptr);

    // The start of a serial port's key. No other text keys as a port's key:
    // a key of any other kind has no upper-case letter but in "TTY", unless
    // it holds "COM", "tty" or "QUARNPCI" in some case, or it starts as an
    // IPv6 address does; a port's key starts with an upper-case 'S' and
    // holds none of those.
    static constexpr const char *serialTag = "Serial device ";
};
