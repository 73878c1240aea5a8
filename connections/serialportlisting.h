#pragma once

#include "addressinfo.h"

// The serial ports of the machine as listing entries: every port, whether or
// not a controller answers on it.
class SerialPortListing
{
public:
    // One entry for each port, in the order the system enumerates them.
    static QList<AddressInfo> addresses();

    // The entry of one port, from what the system says of it. Only ports of
    // the controller maker get a model: the description when the maker
    // names itself "Quarn", "ModelMike" for "Quarn Motion Control".
    static AddressInfo entry(const QString &portName, const QString &manufacturer, const QString &description,
                             const QString &serialNumber);
};
