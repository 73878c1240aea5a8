#include "controller.h"

namespace {

const int allKinds = UnsolicitedMessage | UnsolicitedInterrupt | UnsolicitedDataRecord;

} // namespace

Controller::Controller(const std::string &address)
{
    m_thread.setObjectName(QStringLiteral("controller"));
    m_thread.start(QThread::InheritPriority);
    m_context = new QObject;
    m_context->moveToThread(&m_thread);

    QMutexLocker lock(&m_mutex);
    const QString text = QString::fromUtf8(address.data(), int(address.size()));
    // The factory may block while the transport connects; it runs on the
    // controller's thread so the connection lives there.
    callOnThread(m_context, [this, &text] { createConnection(text); });
}

Controller::~Controller()
{
    {
        QMutexLocker lock(&m_mutex);
        // Deleted on the controller's thread, at the latest as it finishes.
        if (m_connection)
            m_connection->deleteLater();
        m_thread.quit();
        m_thread.wait();
    }
    delete m_context;
}

void Controller::createConnection(const QString &address)
{
    m_connection = Connection::fromAddress(m_context, address);
}

bool Controller::isConnected()
{
    return withConnection([](Connection *connection) { return connection->isConnected(); }, false);
}

int Controller::unionMask()
{
    int mask = 0;
    for (UnsolicitedType kind : {UnsolicitedMessage, UnsolicitedInterrupt, UnsolicitedDataRecord})
        if (m_subscriptions[kind] != 0)
            mask |= kind;
    return mask;
}

bool Controller::subscribeUnion()
{
    if (!m_connection)
        return false;
    const auto mask = static_cast<UnsolicitedType>(unionMask());
    Connection *connection = m_connection;
    return callOnThread(connection, [connection, mask] { return connection->subscribe(mask); });
}

void Controller::addPeerStream(const std::string &peer, int type)
{
    m_peerStreams.insert(peer, type & allKinds);
    updatePeer(peer);
}

void Controller::removePeerStream(const std::string &peer, int type)
{
    // One stream's entry only: the client may have another with the same kinds.
    const auto it = m_peerStreams.find(peer, type & allKinds);
    if (it != m_peerStreams.end())
        m_peerStreams.erase(it);
    updatePeer(peer);
}

void Controller::updatePeer(const std::string &peer)
{
    int mask = 0;
    for (auto it = m_peerStreams.constFind(peer); it != m_peerStreams.constEnd() && it.key() == peer; ++it)
        mask |= it.value();
    m_peerSubscriptions[peer] = mask;
}
