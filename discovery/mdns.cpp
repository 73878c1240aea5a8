#include "mdns.h"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-core/log.h>

#include <QLoggingCategory>
#include <QMetaObject>
#include <QtEndian>

#include <array>

#include <utility>

Q_LOGGING_CATEGORY(lcMdns, "tazro.mdns")

namespace {

const char serviceType[] = "_tazro._tcp";
const quint16 servicePort = 23;

// The stack's own messages go through our log like every other.
void logFromStack(AvahiLogLevel level, const char *text)
{
    switch (level) {
    case AVAHI_LOG_ERROR:
    case AVAHI_LOG_WARN:
        qCWarning(lcMdns, "%s", text);
        break;
    case AVAHI_LOG_NOTICE:
    case AVAHI_LOG_INFO:
        qCInfo(lcMdns, "%s", text);
        break;
    default:
        qCDebug(lcMdns, "%s", text);
        break;
    }
}

} // namespace

// The IPv4 lookup of one found service, and the watch on its records that
// tells when the service changes.
struct Mdns::Resolver {
    Mdns *owner = nullptr;
    QByteArray name;
    AvahiSServiceResolver *lookup = nullptr;
    bool retired = false;
    // The last address reported, to tell a new answer from a repeat.
    QHostAddress address;
    // The service's SRV and TXT records: the resolver reports a change of
    // them only now and then, so they are watched themselves.
    std::array<AvahiSRecordBrowser *, 2> watches{};
    std::array<AvahiRecord *, 2> records{};
};

Mdns::Mdns(QObject *parent)
    : QObject(parent)
{
    avahi_set_log_function(logFromStack);

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    // Only the host's addresses (the target of our service) and the
    // service itself are published; nothing else of the host.
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.add_service_cookie = 0;
    config.enable_wide_area = 0;
    // The servers are listed by their IPv4 addresses only; over IPv6 the
    // stack would also try loopback and tentative link-local addresses and
    // log every failed send.
    config.use_ipv6 = 0;
    // Nor are IPv6 addresses announced over IPv4: two hosts whose probes
    // for one host name differ in AAAA records can each lose the tie-break
    // and rename in step, again and again.
    config.publish_aaaa_on_ipv4 = 0;
    int error = 0;
    m_server = avahi_server_new(m_poll.api(), &config, onServerState, this, &error);
    avahi_server_config_free(&config);
    if (!m_server) {
        qCWarning(lcMdns, "mDNS unavailable: %s", avahi_strerror(error));
        return;
    }

    // Prepared, then started: the cache may answer at once, and the
    // callback must find the browser in place.
    m_browser = avahi_s_service_browser_prepare(m_server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, serviceType,
                                                nullptr, AvahiLookupFlags(0), onBrowse, this);
    if (m_browser)
        avahi_s_service_browser_start(m_browser);
}

Mdns::~Mdns()
{
    for (Resolver *resolver : std::as_const(m_resolvers))
        m_retired.append(resolver);
    m_resolvers.clear();
    freeRetiredResolvers();
    if (m_browser)
        avahi_s_service_browser_free(m_browser);
    if (m_group)
        avahi_s_entry_group_free(m_group);
    if (m_server)
        avahi_server_free(m_server);
}

void Mdns::setPublished(bool published, const QByteArray &name)
{
    if (m_published) {
        // Freeing the group withdraws the service (with goodbye packets).
        if (m_group)
            avahi_s_entry_group_free(m_group);
        m_group = nullptr;
        m_published = false;
    }
    if (!published)
        return;

    m_name = name;
    m_published = true;
    if (m_server)
        m_group = avahi_s_entry_group_new(m_server, onGroupState, this);
    addService();
}

QMap<QString, QHostAddress> Mdns::services() const
{
    return m_services;
}

QByteArray Mdns::name() const
{
    return m_name;
}

bool Mdns::isPublished() const
{
    return m_published;
}

void Mdns::addService()
{
    if (!m_server || !m_group || avahi_server_get_state(m_server) != AVAHI_SERVER_RUNNING)
        return;
    if (!avahi_s_entry_group_is_empty(m_group))
        return;
    // A name the stack refuses (empty, too long, not UTF-8) leaves the
    // group empty: published as far as we are concerned, seen by no one.
    const int error = avahi_server_add_service(m_server, m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                               AVAHI_PUBLISH_NO_COOKIE, m_name.constData(), serviceType,
                                               nullptr, nullptr, servicePort, nullptr);
    if (error != AVAHI_OK) {
        qCWarning(lcMdns, "Couldn't publish \"%s\": %s", m_name.constData(), avahi_strerror(error));
        return;
    }
    avahi_s_entry_group_commit(m_group);
}

void Mdns::onServerState(AvahiServer *server, AvahiServerState state, void *userdata)
{
    auto *self = static_cast<Mdns *>(userdata);
    switch (state) {
    case AVAHI_SERVER_RUNNING:
        self->addService();
        break;
    case AVAHI_SERVER_COLLISION: {
        // Another host holds our host name: take the next free one. Our
        // service goes back up under it once it stands.
        char *next = avahi_alternative_host_name(avahi_server_get_host_name(server));
        qCInfo(lcMdns, "Host name taken, trying \"%s\"", next);
        avahi_server_set_host_name(server, next);
        avahi_free(next);
        break;
    }
    case AVAHI_SERVER_REGISTERING:
        // The host name is (re)established; our service would point at the
        // old one, so it is withdrawn now and added again when it stands.
        if (self->m_group)
            avahi_s_entry_group_reset(self->m_group);
        break;
    default:
        break;
    }
}

void Mdns::onGroupState(AvahiServer *, AvahiSEntryGroup *, AvahiEntryGroupState state, void *userdata)
{
    auto *self = static_cast<Mdns *>(userdata);
    // The stack has withdrawn our service: the name is taken on the network.
    // Nothing is reported; the publication stays unseen until the next one.
    if (state == AVAHI_ENTRY_GROUP_COLLISION)
        qCInfo(lcMdns, "Name \"%s\" is taken on the network", self->m_name.constData());
}

void Mdns::onBrowse(AvahiSServiceBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
                    AvahiBrowserEvent event, const char *name, const char *, const char *,
                    AvahiLookupResultFlags, void *userdata)
{
    auto *self = static_cast<Mdns *>(userdata);
    if (!name)
        return;
    const QByteArray serviceName(name);
    const QString key = QString::fromUtf8(serviceName);
    const QPair<int, int> where(interface, protocol);

    if (event == AVAHI_BROWSER_NEW) {
        QSet<QPair<int, int>> &seen = self->m_sightings[key];
        const bool first = seen.isEmpty();
        seen.insert(where);
        if (first)
            self->onServiceAdded(serviceName);
    } else if (event == AVAHI_BROWSER_REMOVE) {
        const auto it = self->m_sightings.find(key);
        if (it == self->m_sightings.end())
            return;
        it->remove(where);
        if (it->isEmpty()) {
            self->m_sightings.erase(it);
            self->onServiceRemoved(serviceName);
        }
    }
}

void Mdns::onResolve(AvahiSServiceResolver *, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                     const char *, const char *, const char *, const char *, const AvahiAddress *address,
                     uint16_t, AvahiStringList *, AvahiLookupResultFlags, void *userdata)
{
    auto *resolver = static_cast<Resolver *>(userdata);
    if (resolver->retired)
        return;
    Mdns *self = resolver->owner;

    if (event != AVAHI_RESOLVER_FOUND) {
        // The records went or never came; a later answer counts as new.
        resolver->address = QHostAddress();
        return;
    }
    if (!address || address->proto != AVAHI_PROTO_INET)
        return;
    const QHostAddress ipv4(qFromBigEndian(address->data.ipv4.address));
    if (ipv4 == resolver->address)
        return;
    resolver->address = ipv4;
    self->onServiceResolved(resolver->name, ipv4);
}

void Mdns::onRecord(AvahiSRecordBrowser *, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                    AvahiRecord *record, AvahiLookupResultFlags, void *userdata)
{
    auto *resolver = static_cast<Resolver *>(userdata);
    if (resolver->retired || event != AVAHI_BROWSER_NEW || !record)
        return;
    AvahiRecord *&known = resolver->records[record->key->type == AVAHI_DNS_TYPE_SRV ? 0 : 1];
    // The first of each is the service as found; the same record seen on
    // another interface, or again, is no change.
    const bool changed = known && !avahi_record_equal_no_ttl(known, record);
    if (known && !changed)
        return;
    if (known)
        avahi_record_unref(known);
    known = avahi_record_ref(record);
    if (changed)
        resolver->owner->onServiceUpdated();
}

void Mdns::onServiceAdded(const QByteArray &name)
{
    const QString key = QString::fromUtf8(name);
    m_services.insert(key, QHostAddress());

    auto *resolver = new Resolver;
    resolver->owner = this;
    resolver->name = name;
    resolver->lookup = avahi_s_service_resolver_prepare(m_server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        name.constData(), serviceType, nullptr,
                                                        AVAHI_PROTO_INET, AvahiLookupFlags(0), onResolve,
                                                        resolver);
    retireResolver(m_resolvers.take(key));
    m_resolvers.insert(key, resolver);
    if (resolver->lookup)
        avahi_s_service_resolver_start(resolver->lookup);

    char fullName[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(fullName, sizeof fullName, name.constData(), serviceType, "local") != AVAHI_OK)
        return;
    const std::array<uint16_t, 2> types{AVAHI_DNS_TYPE_SRV, AVAHI_DNS_TYPE_TXT};
    for (std::size_t i = 0; i < types.size(); ++i) {
        AvahiKey *key = avahi_key_new(fullName, AVAHI_DNS_CLASS_IN, types[i]);
        if (!key)
            continue;
        resolver->watches[i] = avahi_s_record_browser_prepare(m_server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, key,
                                                              AVAHI_LOOKUP_USE_MULTICAST, onRecord, resolver);
        avahi_key_unref(key);
        if (resolver->watches[i])
            avahi_s_record_browser_start_query(resolver->watches[i]);
    }
}

void Mdns::onServiceUpdated()
{
    emit servicesChanged();
}

void Mdns::onServiceRemoved(const QByteArray &name)
{
    const QString key = QString::fromUtf8(name);
    retireResolver(m_resolvers.take(key));
    m_services.remove(key);
    emit servicesChanged();
}

void Mdns::onServiceResolved(const QByteArray &name, const QHostAddress &address)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return;
    const QString key = QString::fromUtf8(name);
    // Our own service (or another under our name) is not a server to list.
    if (name == m_name) {
        m_services.remove(key);
        return;
    }
    const auto it = m_services.find(key);
    if (it == m_services.end())
        return;
    it.value() = address;
    emit servicesChanged();
}

void Mdns::retireResolver(Resolver *resolver)
{
    if (!resolver)
        return;
    // Freed from the event loop, not from inside the stack's callback.
    resolver->retired = true;
    m_retired.append(resolver);
    QMetaObject::invokeMethod(this, &Mdns::freeRetiredResolvers, Qt::QueuedConnection);
}

void Mdns::freeRetiredResolvers()
{
    const QList<Resolver *> retired = std::exchange(m_retired, {});
    for (Resolver *resolver : retired) {
        if (resolver->lookup)
            avahi_s_service_resolver_free(resolver->lookup);
        for (AvahiSRecordBrowser *watch : resolver->watches)
            if (watch)
                avahi_s_record_browser_free(watch);
        for (AvahiRecord *record : resolver->records)
            if (record)
                avahi_record_unref(record);
        delete resolver;
    }
}
