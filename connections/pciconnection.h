#pragma once

#include "addressinfo.h"
#include "serializedconnection.h"

class Driver;

// A controller on the PCI card. Commands go to the card as bytes and the
// answers come back down one byte stream, sorted as on a serial link; what
// the card reports unasked, its driver's thread turns into signals, which
// reach this connection queued, on its own thread.
class PciConnection : public SerializedConnection
{
public:
    PciConnection(QObject *parent, const QString &address);
    ~PciConnection() override;

    Type type() const override;
    bool isConnected() override;
    QString errorString() const override;
    bool write(QByteArray data, int timeout) override;
    QByteArray read(int timeout) override;
    bool writeFirmware(QByteArray image) override;
    bool isSubscribed(UnsolicitedType types) override;
    bool subscribe(UnsolicitedType types) override;

    // The card's devices present, QUARNPCI1 to QUARNPCI8 in that order.
    static QList<AddressInfo> addresses();

protected:
    void discardPendingReplies() override;
    void abortLink() override;

private:
    // Sorts the chunks the driver's thread has read and queued for us, so
    // they come before anything read after them.
    void takeQueued();

    Driver *m_driver = nullptr;
};
