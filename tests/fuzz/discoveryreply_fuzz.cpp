// Any bytes as the replies of one sender to the discovery query: the input
// is cut into datagrams at each 0xFF byte (which UTF-8 text never holds).
#include "addressinfo.h"
#include "discoveryreply.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<QByteArray> datagrams = input.isEmpty() ? QList<QByteArray>() : input.split('\xff');

    QString model;
    quint32 serial = 0;
    const bool listed = DiscoveryReply::read(datagrams, &model, &serial);

    QString joined;
    for (const QByteArray &datagram : datagrams)
        joined += QString::fromUtf8(datagram);
    // Listed exactly when the joined text holds two ':'; the model is the
    // trimmed text before the first.
    if (listed != (joined.count(QLatin1Char(':')) == 2))
        std::abort();
    if (listed && model != joined.section(QLatin1Char(':'), 0, 0).trimmed())
        std::abort();

    // The serial number reading alone, on the same text.
    const quint32 number = AddressInfo::serialFromText(QString::fromUtf8(input));
    bool ok = false;
    const qulonglong expected = QString::fromUtf8(input).toULongLong(&ok, 10);
    if (number != (ok && expected <= 0xffffffffULL ? quint32(expected) : 0u))
        std::abort();
    return 0;
}
