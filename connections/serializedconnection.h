#pragma once

#include "connection.h"
#include "streamsorter.h"

// A controller that sends everything down one byte stream (a serial port,
// the PCI card): replies, unsolicited messages and data records. Incoming
// chunks are sorted as they come; reply bytes wait in m_reply for the
// transport's read, messages are emitted at once. Wraps the command exchange
// to cope with a controller that echoes what it is sent.
class SerializedConnection : public Connection
{
public:
    // The text a controller's firmware loader expects before it takes an
    // image, on a serial link and on the PCI card.
    static constexpr char loaderUnlockText[] = "QUARNFLASH";

    QByteArray command(QByteArray command, QByteArray terminator, int timeout) override;
    void initialize() override;

    // Every chunk the transport receives, in order, on the connection's thread.
    void processData(const QByteArray &chunk);

protected:
    using Connection::Connection;

    // Reply bytes left over from an earlier exchange would be taken for the
    // start of the next reply; messages are never dropped.
    void discardPendingReplies() override;

    // The stream starts afresh: no reply bytes, no record in progress. For a
    // link that was dropped.
    void resetStream();

    // Reply bytes received and not yet taken by read.
    QByteArray m_reply;
    // While set every byte is reply data and nothing is sorted: the firmware
    // loader speaks binary.
    bool m_loaderMode = false;

private:
    StreamSorter m_sorter;
};
