#include "stopsignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

const int stopSignals[] = {SIGTERM, SIGINT};

// Shared with the handler, which may run on any thread.
std::atomic<int> wakeFd{-1};
std::atomic<int> signalsSeen{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");

extern "C" void onStopSignal(int signal)
{
    // A second signal means the operator will not wait for the first stop.
    if (signalsSeen.fetch_add(1) > 0)
        _exit(128 + signal);
    const int saved = errno;
    const std::uint64_t one = 1;
    const int fd = wakeFd.load();
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
        // Nothing more a handler can do.
    }
    errno = saved;
}

sigset_t stopSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : stopSignals)
        sigaddset(&set, signal);
    return set;
}

} // namespace

void StopSignals::holdUntilTaken()
{
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(QObject *parent)
    : QObject(parent)
{
    const sigset_t set = stopSet();
    m_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fd < 0) {
        qWarning("Cannot watch for stop signals: eventfd failed (errno %d)", errno);
        // They end the process then, as they would with no server to stop
        // in order; held back, they would not end it at all.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    wakeFd.store(m_fd);
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopSignals::take);

    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    // The two do not interrupt each other's handler.
    action.sa_mask = set;
    action.sa_flags = SA_RESTART;
    for (const int signal : stopSignals)
        sigaction(signal, &action, nullptr);
    // Threads made before this keep them blocked, so a signal for the
    // process comes to this thread or to one made after it; one already
    // pending is handled here, before this returns.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopSignals::~StopSignals()
{
    // The handler stays, with nothing left to wake: the process is ending.
    // The eventfd stays open too: a handler that read its number just
    // before this must not write into a file that reuses it.
    wakeFd.store(-1);
}

void StopSignals::take()
{
    std::uint64_t count = 0;
    if (read(m_fd, &count, sizeof count) == sizeof count && count > 0)
        emit received();
}
