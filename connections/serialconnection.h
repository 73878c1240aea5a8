#pragma once

#include "serializedconnection.h"

class QSerialPort;
class QTimer;

// A controller on a serial port: 115200 baud with hardware flow control,
// its clear-to-send line watched to notice a controller that has gone. The
// port's bytes are sorted as they arrive; read waits for them in a local
// event loop on the connection's thread.
class SerialConnection : public SerializedConnection
{
public:
    // The binary loader's size field is 24 bits wide.
    static constexpr qsizetype loaderImageLimit = (qsizetype(1) << 24) - 1;
    // What loaderCommand gives when the loader has not answered in time.
    static constexpr qint16 loaderSilent = -32768;

    SerialConnection(QObject *parent, const QString &address);
    ~SerialConnection() override;

    Type type() const override;
    bool isConnected() override;
    bool setBaudRate(qulonglong baudRate) override;
    bool isInLoader() override;
    bool write(QByteArray data, int timeout) override;
    QByteArray read(int timeout) override;
    bool downloadFirmware(QByteArray image, bool enhanced) override;
    bool isSubscribed(UnsolicitedType types) override;
    bool subscribe(UnsolicitedType types) override;
    void setDeviceClaim(DeviceClaim claim) override;

    // The machine's serial ports, in the order the system enumerates them.
    static QList<AddressInfo> addresses();

    // The binary firmware loader's exchange.
    bool enhancedFirmwareDownload(QByteArray image);
    // Sends data (when there is any) and reads the loader's status words;
    // returns the last, negative on failure with the reason as last error.
    qint16 loaderCommand(QByteArray data, int timeout);

protected:
    void discardPendingReplies() override;
    void abortLink() override;

    // The clear-to-send line. A port that cannot report its lines (a
    // pseudo-terminal has none) leaves it unknown, which is not low.
    enum class Line { Unknown, Low, High };
    virtual Line clearToSend();

private:
    // Opens the port at the line's settings, with nothing held from before.
    bool openPort();
    // Whether the device the port's path leads to now may be opened: the
    // claim is asked when it is another than the one held.
    bool mayOpen();
    void onSerialReadyRead();
    void checkClearToSend();
    // Sorts what the system already holds for the port, without waiting.
    void takePending();
    bool lineFirmwareDownload(const QByteArray &image);
    bool sendFirmwareLine(const QByteArray &line);

    // The device the address names, null when it names none that may be
    // opened.
    const QString m_device;
    QSerialPort *m_port = nullptr;
    QTimer *m_ctsTimer = nullptr;
    // Set while the line check, which runs between operations, probes: its
    // reads wait on the port alone.
    bool m_waitOnPortOnly = false;
    DeviceClaim m_claim;
    // The key of the device the port was last opened on; null before.
    QString m_heldKey;
};
