// The serial entries of the controller listing.
#include "serialconnection.h"

#include "serialportlisting.h"

QList<AddressInfo> SerialConnection::addresses()
{
    return SerialPortListing::addresses();
}
