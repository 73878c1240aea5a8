#include "serialportlisting.h"

#include "connection.h"

#include <QDir>
#include <QSerialPortInfo>

QList<SerialPortListing::Port> SerialPortListing::ports()
{
    QList<Port> found;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports)
        found.append(Port{port.portName(), port.systemLocation(), port.manufacturer(), port.description(),
                          port.serialNumber()});
    return found;
}

QList<AddressInfo> SerialPortListing::addresses()
{
    QList<AddressInfo> entries;
    const QList<Port> found = ports();
    for (const Port &port : found)
        entries.append(entry(port.name, port.manufacturer, port.description, port.serialNumber));
    return entries;
}

AddressInfo SerialPortListing::entry(const QString &portName, const QString &manufacturer,
                                     const QString &description, const QString &serialNumber)
{
    AddressInfo info;
    if (manufacturer == QLatin1String("Quarn"))
        info.model = description;
    if (manufacturer == QLatin1String("Quarn Motion Control"))
        info.model = QStringLiteral("ModelMike");
    info.address = portName;
    info.serial = AddressInfo::serialFromText(serialNumber);
    info.reachable = true;
    return info;
}

QString SerialPortListing::device(const QString &address)
{
    // Judged first from the text alone: only an address outside the
    // operator's directory costs an enumeration of the system's ports, which
    // reads a file or two for every terminal of the machine.
    const QString directory = qEnvironmentVariable(directoryVariable);
    const QString entry = device(address, {}, directory);
    return entry.isNull() ? device(address, ports(), directory) : entry;
}

QString SerialPortListing::device(const QString &address, const QList<Port> &ports, const QString &directory)
{
    for (const Port &port : ports) {
        if (!port.location.isEmpty() && (address == port.name || address == port.location))
            return port.location;
    }

    // Relative paths would depend on the server's working directory.
    if (directory.isEmpty() || !QDir::isAbsolutePath(directory) || !QDir::isAbsolutePath(address))
        return QString();
    // Judged and opened after cleaning: the system would resolve a ".."
    // after following a symlink, out of the directory.
    const QString path = QDir::cleanPath(address);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    const QString parent = slash == 0 ? QStringLiteral("/") : path.left(slash);
    if (slash < 0 || name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || parent != QDir::cleanPath(directory))
        return QString();
    // The device is keyed and opened by that path, so it must still read as
    // a serial address once a ".." has taken away what made it one.
    if (Connection::textType(path) != Connection::Serial)
        return QString();
    return path;
}
