#include "serialportlisting.h"

#include <QSerialPortInfo>

QList<AddressInfo> SerialPortListing::addresses()
{
    QList<AddressInfo> entries;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports)
        entries.append(entry(port.portName(), port.manufacturer(), port.description(), port.serialNumber()));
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
