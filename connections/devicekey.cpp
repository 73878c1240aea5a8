#include "devicekey.h"

#include "connection.h"
#include "fileidentity.h"
#include "pcidevice.h"
#include "serialportlisting.h"

#include <QHostAddress>

QString DeviceKey::of(const QString &address, QString *opened)
{
    QString key;
    switch (Connection::textType(address)) {
    case Connection::Serial: {
        const QString device = SerialPortListing::device(address);
        if (device.isNull()) {
            key = address;
            break;
        }
        if (opened)
            *opened = device;
        // Two links to one terminal must share its controller, or both would
        // open it and take each other's replies; and the key must not hang
        // on which other links the directory holds, or a link added while a
        // stream is open would give the next stream a controller of its own.
        // Only an admitted path is looked at, never the client's text.
        const QString identity = FileIdentity::of(device);
        return identity.isNull() ? device : QLatin1String(serialTag) + identity;
    }
    case Connection::Pci: {
        const QString device = PciDevice::deviceName(address);
        key = device.isNull() ? address : device;
        break;
    }
    case Connection::Ethernet:
        key = Connection::ipv4Address(address).toString();
        break;
    case Connection::Unknown: {
        // An IPv6 address in one form, but its zone as written: the zone
        // names an interface, and Linux tells "eth0" from "ETH0".
        QHostAddress host;
        if (host.setAddress(address) && host.protocol() == QAbstractSocket::IPv6Protocol) {
            key = host.toString();
            break;
        }
        // Host names are the same in any case. "tty" in another case than
        // this one would make the key a serial address, so it is kept upper
        // case.
        key = address.toLower();
        key.replace(QLatin1String("tty"), QLatin1String("TTY"));
        break;
    }
    }
    if (opened)
        *opened = key;
    return key;
}
