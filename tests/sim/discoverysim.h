#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <thread>

namespace tazro::test {

class PeerHost;

// Ethernet controllers as the discovery query sees them: a listener on the
// discovery group and port of a peer host that answers each query it gets
// with scripted replies, each from an address of that host. Several replies
// from several addresses are several controllers on one host; a reply of
// several datagrams, or a controller that hears the query twice, is what a
// listing must join.
class DiscoverySim
{
public:
    struct Reply {
        // The controller's address (one of the peer host's addresses).
        QString from;
        // Sent one after another, each as one datagram.
        QList<QByteArray> datagrams;
        // To the querier's subnet broadcast address rather than the querier.
        bool toBroadcast = false;
    };
    struct Query {
        QString sender;
        QByteArray payload;
    };

    explicit DiscoverySim(const PeerHost &host);
    ~DiscoverySim();
    DiscoverySim(const DiscoverySim &) = delete;
    DiscoverySim &operator=(const DiscoverySim &) = delete;

    // Joins the group on the peer's interface; false when that fails.
    bool start();
    // Replies sent to every well-formed query from now on.
    void setReplies(const QList<Reply> &replies);
    // Every datagram that reached the group, in order.
    QList<Query> queries() const;

    // The query of the listing, byte for byte.
    static QByteArray expectedQuery();

private:
    void run(int fd);
    void answer(const Query &query);

    const PeerHost &m_host;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    mutable QMutex m_mutex;
    QList<Reply> m_replies;
    QList<Query> m_queries;
};

} // namespace tazro::test
