#pragma once

#include "connection.h"
#include "crossthread.h"

#include <QMap>
#include <QMultiMap>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <string>
#include <type_traits>

// The holder of one controller: its own thread, a context object living on
// that thread, and the connection as the context's child. Handlers hold
// m_mutex for as long as they work on the connection, so operations on one
// controller never overlap. Lock order: the service mutex before m_mutex.
class Controller
{
public:
    explicit Controller(const std::string &address);
    ~Controller();
    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    // Whether the connection reports itself connected; false without one.
    bool isConnected();

    // Runs work(connection) on the controller's thread under m_mutex and
    // returns its result; without a connection the work is skipped and
    // failure is returned instead.
    template <typename Work, typename Result>
    Result withConnection(Work work, Result failure)
    {
        QMutexLocker lock(&m_mutex);
        if (!m_connection)
            return failure;
        Connection *connection = m_connection;
        return callOnThread(connection, [&] { return Result(work(connection)); });
    }

    // The following run with m_mutex held by the caller.

    // The kinds that at least one UnsolicitedData stream wants.
    int unionMask();
    // Subscribes the connection to that union; false without a connection.
    bool subscribeUnion();
    // The record of the kinds each client's open UnsolicitedData streams
    // receive: m_peerSubscriptions[peer] is the union of those streams' kinds.
    void addPeerStream(const std::string &peer, int type);
    void removePeerStream(const std::string &peer, int type);

    Connection *m_connection = nullptr;
    QThread m_thread;
    QObject *m_context = nullptr;
    QMap<UnsolicitedType, qint64> m_subscriptions;
    QMap<std::string, int> m_peerSubscriptions;
    QMutex m_mutex;

private:
    void updatePeer(const std::string &peer);

    QMultiMap<std::string, int> m_peerStreams;

    void createConnection(const QString &address);
};
