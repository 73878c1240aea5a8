#include "addressinfo.h"

#include <limits>

namespace {

// The listing crosses threads as a whole in queued calls.
void registerTypes()
{
    qRegisterMetaType<AddressInfo>("AddressInfo");
    qRegisterMetaType<QList<AddressInfo>>("QList<AddressInfo>");
}
Q_CONSTRUCTOR_FUNCTION(registerTypes)

} // namespace

quint32 AddressInfo::serialFromText(const QString &text)
{
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok, 10);
    if (!ok || value > std::numeric_limits<quint32>::max())
        return 0;
    return quint32(value);
}
