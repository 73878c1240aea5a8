#pragma once

#include "addressinfo.h"

#include <QList>
#include <QString>

// The serial ports of the machine: the listing's entries, and what a serial
// address may open. Both come from the one enumeration, so a port that is
// listed can be opened and nothing else of the system can.
class SerialPortListing
{
public:
    // A port as the system enumerates it.
    struct Port {
        QString name; // as listed, such as ttyS0
        QString location; // its device, such as /dev/ttyS0
        QString manufacturer;
        QString description;
        QString serialNumber;
    };

    // Names the operator's directory of further serial devices (the
    // simulators' pseudo-terminals); unset, only listed ports open.
    static constexpr const char *directoryVariable = "TAZRO_SERIAL_DIR";

    // Every port, in the order the system enumerates them.
    static QList<Port> ports();

    // One entry for each port, in the order the system enumerates them.
    static QList<AddressInfo> addresses();

    // The entry of one port, from what the system says of it. Only ports of
    // the controller maker get a model: the description when the maker
    // names itself "Quarn", "ModelMike" for "Quarn Motion Control".
    static AddressInfo entry(const QString &portName, const QString &manufacturer, const QString &description,
                             const QString &serialNumber);

    // The device that a serial address opens: a port of this machine's
    // listing, or an entry of the operator's directory. Null for anything
    // else, which is never opened.
    static QString device(const QString &address);
    // The same judgement over the given ports and directory: a port named
    // exactly, by its name or its device, gives that device; an absolute
    // path that is, after lexical cleaning, an entry right inside the
    // directory (itself absolute) gives that cleaned path, provided it still
    // reads as a serial address.
    static QString device(const QString &address, const QList<Port> &ports, const QString &directory);
};
