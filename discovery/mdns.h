#pragma once

#include "mdnspoll.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include <avahi-core/core.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

// Lets servers of this kind find each other on the local network: publishes
// this server as a "_tazro._tcp" service on port 23 under a name a client
// chooses, and browses for the others, keeping each found service's IPv4
// address. Lives on the main thread; every callback of the mDNS stack runs
// there through its event loop.
class Mdns : public QObject
{
    Q_OBJECT

public:
    explicit Mdns(QObject *parent = nullptr);
    ~Mdns() override;

    // Publishes this server under name, or stops publishing. Publishing
    // again withdraws the old publication first.
    void setPublished(bool published, const QByteArray &name);

    // The servers found: service name to IPv4 address, a null address until
    // the service's host resolves.
    QMap<QString, QHostAddress> services() const;
    // The name last published (empty before the first publication).
    QByteArray name() const;
    bool isPublished() const;

signals:
    void servicesChanged();

private:
    struct Resolver;

    static void onServerState(AvahiServer *server, AvahiServerState state, void *userdata);
    static void onGroupState(AvahiServer *server, AvahiSEntryGroup *group, AvahiEntryGroupState state,
                             void *userdata);
    static void onBrowse(AvahiSServiceBrowser *browser, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                         AvahiLookupResultFlags flags, void *userdata);
    static void onRecord(AvahiSRecordBrowser *browser, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, AvahiRecord *record, AvahiLookupResultFlags flags,
                         void *userdata);
    static void onResolve(AvahiSServiceResolver *resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiResolverEvent event, const char *name, const char *type, const char *domain,
                          const char *hostName, const AvahiAddress *address, uint16_t port,
                          AvahiStringList *txt, AvahiLookupResultFlags flags, void *userdata);

    void onServiceAdded(const QByteArray &name);
    void onServiceUpdated();
    void onServiceRemoved(const QByteArray &name);
    void onServiceResolved(const QByteArray &name, const QHostAddress &address);

    // Puts our service into the entry group once the host name stands.
    void addService();
    // Silences resolver (if any) and frees it once the stack has returned.
    void retireResolver(Resolver *resolver);
    void freeRetiredResolvers();

    QByteArray m_name;
    QMap<QString, QHostAddress> m_services;
    QMap<QString, Resolver *> m_resolvers;
    // The stack reports a service once per interface and protocol it is
    // seen on; it is one found service until the last of those goes.
    QHash<QString, QSet<QPair<int, int>>> m_sightings;
    QList<Resolver *> m_retired;

    MdnsPoll m_poll;
    AvahiServer *m_server = nullptr;
    AvahiSServiceBrowser *m_browser = nullptr;
    AvahiSEntryGroup *m_group = nullptr;
    bool m_published = false;
};
