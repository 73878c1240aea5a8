#pragma once

#include "connection.h"

#include <QByteArray>
#include <QList>

#include <deque>

namespace tazro::test {

// A transport whose reads come from a script: each entry is one read's
// result, a null entry a read that timed out. Writes, discards, aborts and
// owed replies given up are recorded, in order, in events. Needs no sockets and no event loop, so
// unit tests and fuzz targets drive the base command exchange through it.
class ScriptedConnection : public Connection
{
public:
    ScriptedConnection()
        : Connection(nullptr, QStringLiteral("scripted"))
    {
    }

    Type type() const override { return Unknown; }

    bool write(QByteArray data, int timeout) override
    {
        events.append("write");
        if (writesBeforeDrop >= 0 && writes.size() >= writesBeforeDrop)
            down = true;
        if (!writable || down)
            return false;
        writes.append(data);
        writeTimeouts.append(timeout);
        return true;
    }

    QByteArray read(int timeout) override
    {
        readTimeouts.append(timeout);
        if (reads.empty())
            return QByteArray();
        QByteArray piece = reads.front();
        reads.pop_front();
        return piece;
    }

    bool linkDown() const override { return down; }

    void setLastError(const QString &text) { m_lastError = text; }
    // From now on commands are the connection's goodbye, after which its
    // link closes.
    void sayGoodbye() { m_goodbye = true; }
    qint64 timeout() const { return m_timeout; }
    qint64 connectTimeout() const { return m_connectTimeout; }

    bool writable = true;
    // After that many writes the link goes down: later writes fail, as on a
    // link that must not be restored. -1: never.
    int writesBeforeDrop = -1;
    bool down = false;
    std::deque<QByteArray> reads;
    QList<QByteArray> writes;
    QList<int> writeTimeouts;
    QList<int> readTimeouts;
    QList<QByteArray> events;

protected:
    void discardPendingReplies() override { events.append("discard"); }
    void abortLink() override { events.append("abort"); }
    void owedReplyMissed() override { events.append("missed"); }
};

} // namespace tazro::test
