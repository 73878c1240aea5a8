#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

// One controller or port of the controller listing, with the address that
// opens it. Fields left unknown stay null, 0 or false.
struct AddressInfo {
    QString address;
    QString model;
    quint32 serial = 0;
    QString adapterName;
    QString adapterAddress;
    bool reachable = false;

    // A serial number as controllers and ports give it: decimal text; 0
    // when it is empty, not a number or above 32 bits.
    static quint32 serialFromText(const QString &text);
};

Q_DECLARE_METATYPE(AddressInfo)
