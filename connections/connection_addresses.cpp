// The controller listing, kept apart from the interface so that the base
// class needs none of its transports.
#include "connection.h"

#include "ethernetconnection.h"
#include "serialportlisting.h"

QList<AddressInfo> Connection::addresses()
{
    // The PCI devices present: PciConnection::addresses() comes here, once
    // the PCI transport exists. Until then the listing has no PCI entries.
    const QList<AddressInfo> pci;
    const QList<AddressInfo> serial = SerialPortListing::addresses();
    QList<AddressInfo> entries = EthernetConnection::addresses();
    entries += serial;
    entries += pci;
    return entries;
}
