#include "mdnspoll.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/time.h>

#include <array>
#include <chrono>

struct AvahiWatch {
    int fd = -1;
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    AvahiWatchCallback callback = nullptr;
    void *userdata = nullptr;
    // One notifier for input, one for output, enabled while wanted.
    std::array<QSocketNotifier *, 2> notifiers{};
};

struct AvahiTimeout {
    QTimer *timer = nullptr;
    AvahiTimeoutCallback callback = nullptr;
    void *userdata = nullptr;
};

namespace {

constexpr std::array<QSocketNotifier::Type, 2> notifierTypes{QSocketNotifier::Read, QSocketNotifier::Write};
constexpr std::array<AvahiWatchEvent, 2> notifierEvents{AVAHI_WATCH_IN, AVAHI_WATCH_OUT};

QObject *contextOf(const AvahiPoll *api)
{
    return static_cast<QObject *>(api->userdata);
}

// A notifier or timer may be dropped from inside its own signal, so it is
// silenced at once and deleted once that signal has returned.
void retire(QObject *object)
{
    QObject::disconnect(object, nullptr, nullptr, nullptr);
    object->deleteLater();
}

void updateWatch(AvahiWatch *watch, AvahiWatchEvent events)
{
    for (std::size_t i = 0; i < notifierTypes.size(); ++i)
        watch->notifiers[i]->setEnabled((events & notifierEvents[i]) != 0);
}

AvahiWatch *newWatch(const AvahiPoll *api, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                     void *userdata)
{
    auto *watch = new AvahiWatch;
    watch->fd = fd;
    watch->callback = callback;
    watch->userdata = userdata;
    for (std::size_t i = 0; i < notifierTypes.size(); ++i) {
        auto *notifier = new QSocketNotifier(fd, notifierTypes[i], contextOf(api));
        notifier->setEnabled(false);
        const AvahiWatchEvent event = notifierEvents[i];
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [watch, event] {
            // The callback may free the watch: nothing of it is touched after.
            watch->happened = event;
            watch->callback(watch, watch->fd, event, watch->userdata);
        });
        watch->notifiers[i] = notifier;
    }
    updateWatch(watch, events);
    return watch;
}

AvahiWatchEvent watchEvents(AvahiWatch *watch)
{
    return watch->happened;
}

void freeWatch(AvahiWatch *watch)
{
    for (QSocketNotifier *notifier : watch->notifiers) {
        notifier->setEnabled(false);
        retire(notifier);
    }
    delete watch;
}

void armTimeout(AvahiTimeout *timeout, const struct timeval *when)
{
    if (!when) {
        timeout->timer->stop();
        return;
    }
    // The stack gives absolute wall-clock times; wait until then, rounded
    // up to whole milliseconds so the timer never fires early.
    struct timeval now {};
    gettimeofday(&now, nullptr);
    const long long micros = (static_cast<long long>(when->tv_sec) - now.tv_sec) * 1000000LL
                             + (static_cast<long long>(when->tv_usec) - now.tv_usec);
    const long long millis = micros <= 0 ? 0 : (micros + 999) / 1000;
    timeout->timer->start(std::chrono::milliseconds(millis));
}

AvahiTimeout *newTimeout(const AvahiPoll *api, const struct timeval *when, AvahiTimeoutCallback callback,
                         void *userdata)
{
    auto *timeout = new AvahiTimeout;
    timeout->callback = callback;
    timeout->userdata = userdata;
    timeout->timer = new QTimer(contextOf(api));
    timeout->timer->setSingleShot(true);
    timeout->timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timeout->timer, &QTimer::timeout, timeout->timer, [timeout] {
        // Expired means disabled until updated; the callback may free it.
        timeout->callback(timeout, timeout->userdata);
    });
    armTimeout(timeout, when);
    return timeout;
}

void freeTimeout(AvahiTimeout *timeout)
{
    timeout->timer->stop();
    retire(timeout->timer);
    delete timeout;
}

} // namespace

MdnsPoll::MdnsPoll()
{
    m_api.userdata = &m_context;
    m_api.watch_new = newWatch;
    m_api.watch_update = updateWatch;
    m_api.watch_get_events = watchEvents;
    m_api.watch_free = freeWatch;
    m_api.timeout_new = newTimeout;
    m_api.timeout_update = armTimeout;
    m_api.timeout_free = freeTimeout;
}

MdnsPoll::~MdnsPoll() = default;
