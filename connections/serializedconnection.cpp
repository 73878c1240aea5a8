#include "serializedconnection.h"

namespace {

// The command that switches the controller's echo off.
const QByteArray echoOff = QByteArrayLiteral("EO0");

// Reply bytes nobody reads are kept up to this many; a longer reply fails
// the exchange anyway, and memory stays bounded against a chattering line.
constexpr qsizetype replyLimit = 4 * 1024 * 1024;

} // namespace

void SerializedConnection::processData(const QByteArray &chunk)
{
    for (const StreamSorter::Run &run : m_sorter.sort(chunk, m_loaderMode)) {
        if (run.message)
            emit messageReceived(run.bytes);
        else
            m_reply += run.bytes;
    }
    // Keep the newest bytes: the oldest are the ones no exchange waits for.
    if (m_reply.size() > replyLimit + 1)
        m_reply.remove(0, m_reply.size() - (replyLimit + 1));
}

QByteArray SerializedConnection::command(QByteArray command, QByteArray terminator, int timeout)
{
    const QByteArray reply = Connection::command(command, terminator, timeout);
    if (reply.isNull() || !reply.startsWith(command + terminator))
        return reply;
    // The controller echoes: the reply begins with the command it was sent.
    if (command == echoOff)
        return reply;
    this->command(echoOff, "\r", 10000);
    // The echo of a carriage return comes back as CR LF.
    const qsizetype echoed = command.size() + (terminator == "\r" ? 2 : 1);
    QByteArray rest = reply.mid(qMin(echoed, reply.size()));
    // An answer with nothing after the echo is still an answer.
    if (rest.isNull())
        rest = QByteArray("");
    return rest;
}

void SerializedConnection::initialize()
{
    if (isInLoader())
        return;
    command(QByteArray("\x0F\x13", 2), "\r", 10000);
    command(echoOff, "\r", 10000);
}

void SerializedConnection::discardPendingReplies()
{
    m_reply.clear();
}

void SerializedConnection::resetStream()
{
    m_reply.clear();
    m_sorter.reset();
}
