#include "devicekey.h"

#include "connection.h"
#include "pcidevice.h"
#include "serialportlisting.h"

#include <QHostAddress>

QString DeviceKey::of(const QString &address)
{
    switch (Connection::textType(address)) {
    case Connection::Serial: {
        const QString device = SerialPortListing::device(address);
        return device.isNull() ? address : device;
    }
    case Connection::Pci: {
        const QString device = PciDevice::deviceName(address);
        return device.isNull() ? address : device;
    }
    case Connection::Ethernet:
        return Connection::ipv4Address(address).toString();
    case Connection::Unknown:
        break;
    }
    // Host names are the same in any case. "tty" in another case than this
    // one would make the key a serial address, so it is kept upper case.
    QString key = address.toLower();
    key.replace(QLatin1String("tty"), QLatin1String("TTY"));
    return key;
}
