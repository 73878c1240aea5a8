/*
 * Joins one sender's datagrams into text and splits it at its colons into a trimmed model and a
 * serial.
 */
#include "discoveryreply.h"

#include "addressinfo.h"

#include <QStringList>

bool DiscoveryReply::read(const QList<QByteArray> &datagrams, QString *model, quint32 *serial)
{
    QString text;
    for (const QByteArray &datagram : datagrams)
        text += QString::fromUtf8(datagram);
    // Exactly two colons give exactly three parts, so parts.at(1) always exists; "X: 5: rest"
    // gives model "X".
    if (text.count(QLatin1Char(':')) != 2)
        return false;

    const QStringList parts = text.split(QLatin1Char(':'));
    *model = parts.at(0).trimmed();
    *serial = AddressInfo::serialFromText(parts.at(1).trimmed());
    return true;
}
