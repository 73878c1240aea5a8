#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// The PCI card's device as the driver thread and the connection use it: a
// byte stream in each direction and two waits, for a data record and for the
// interrupt status. Every request stands on its own, so requests may be
// outstanding at once from two threads (an interrupt wait on the driver's
// thread while the connection's thread writes). Failures show only as empty
// results, a count of 0 or the status 0.
//
// One implementation per platform, chosen by the build; open() and exists()
// come from it.
class PciDevice
{
public:
    // The most one read or write moves.
    static constexpr int maxTransfer = 512;
    // A timeout that never ends: the wait lasts until the card has
    // something to report, or until the device is closed.
    static constexpr quint32 waitForever = 0xFFFFFFFF;

    virtual ~PciDevice() = default;

    // Bytes the controller has sent and no earlier read returned, at most
    // maxTransfer; empty when there are none.
    virtual QByteArray read() = 0;
    // Hands the card at most the first maxTransfer bytes of data; the number
    // it took, 0 when none.
    virtual qint64 write(const QByteArray &data) = 0;
    // One whole data record; empty when none came within timeout ms.
    virtual QByteArray readRecord(quint32 timeout) = 0;
    // The interrupt status; 0 when none came within timeout ms.
    virtual quint8 readInterrupt(quint32 timeout) = 0;
    // Ends every request still waiting and fails every later one, so a
    // thread waiting on the card always gets its answer.
    virtual void close() = 0;

    // The device of that name (QUARNPCI followed by a digit from 1 to 8), or
    // null with the system's error number in *error.
    static std::unique_ptr<PciDevice> open(const QString &name, int *error);
    // Whether the device of that name is present.
    static bool exists(const QString &name);
    // The device an address names, QUARNPCI1 to QUARNPCI8 in upper case (an
    // address names one in any case); null when it names none of them.
    static QString deviceName(const QString &address);
};
