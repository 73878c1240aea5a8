#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The reply of an Ethernet controller to the discovery query: text of the
// form "model: serial: rest", possibly spread over several datagrams.
class DiscoveryReply
{
public:
    // Reads the datagrams of one sender, in the order they came: each is
    // decoded as UTF-8 and the texts are joined. False when the joined text
    // does not hold exactly two ':' (several replies of one sender make it
    // hold more, and then the sender is no controller we can name).
    static bool read(const QList<QByteArray> &datagrams, QString *model, quint32 *serial);
};
