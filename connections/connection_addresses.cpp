// The controller listing, kept apart from the interface so that the base
// class needs none of its transports.
#include "connection.h"

#include "ethernetconnection.h"
#include "pciconnection.h"
#include "serialconnection.h"

QList<AddressInfo> Connection::addresses()
{
    const QList<AddressInfo> pci = PciConnection::addresses();
    const QList<AddressInfo> serial = SerialConnection::addresses();
    QList<AddressInfo> entries = EthernetConnection::addresses();
    entries += serial;
    entries += pci;
    return entries;
}
