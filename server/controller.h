#pragma once

#include "connection.h"
#include "crossthread.h"

#include <QMap>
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

    Connection *m_connection = nullptr;
    QThread m_thread;
    QObject *m_context = nullptr;
    QMap<UnsolicitedType, qint64> m_subscriptions;
    QMap<std::string, int> m_peerSubscriptions;
    QMutex m_mutex;

private:
    void createConnection(const QString &address);
};
