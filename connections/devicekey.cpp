#include "devicekey.h"

#include "connection.h"
#include "pcidevice.h"
#include "serialportlisting.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>

namespace {

// Two links to one terminal must share its controller, or both would open
// it and take each other's replies. The key is still an entry that the
// allow-list admits as itself, never the file the links lead to, so naming a
// key reaches nothing more than naming the entry did. A device that leads to
// no file (a link whose target is missing), or is no entry of the directory
// (a listed port), keys as itself.
QString firstEntryAlike(const QString &device)
{
    const QString directory = qEnvironmentVariable(SerialPortListing::directoryVariable);
    if (SerialPortListing::device(device, {}, directory) != device)
        return device;
    const QString target = QFileInfo(device).canonicalFilePath();
    if (target.isEmpty())
        return device;
    const QDir folder(QDir::cleanPath(directory));
    const QStringList names =
        folder.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    QString key = device;
    for (const QString &name : names) {
        const QString entry = folder.filePath(name);
        if (entry < key && SerialPortListing::device(entry, {}, directory) == entry
            && QFileInfo(entry).canonicalFilePath() == target)
            key = entry;
    }
    return key;
}

} // namespace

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
        return firstEntryAlike(device);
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
