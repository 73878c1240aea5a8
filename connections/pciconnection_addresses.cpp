// The PCI entries of the controller listing.
#include "pciconnection.h"

#include "pcidevice.h"

QList<AddressInfo> PciConnection::addresses()
{
    QList<AddressInfo> entries;
    for (int digit = 1; digit <= 8; ++digit) {
        const QString name = QStringLiteral("QUARNPCI%1").arg(digit);
        // An absent device leaves a gap: with only the third present, the sole entry is QUARNPCI3.
        if (!PciDevice::exists(name))
            continue;
        AddressInfo entry;
        entry.address = name;
        entry.reachable = true;
        entries.append(entry);
    }
    return entries;
}
