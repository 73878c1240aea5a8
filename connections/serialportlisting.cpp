#include "serialportlisting.h"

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
    return device(address, ports(), qEnvironmentVariable(directoryVariable));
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
    return path;
}
