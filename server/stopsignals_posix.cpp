#include "stopsignals.h"

#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

const int stopSignals[] = {SIGTERM, SIGINT};

// Shared with the handler.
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

void setHandler(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    // The two do not interrupt each other's handler.
    action.sa_mask = stopSet();
    action.sa_flags = SA_RESTART;
    for (const int signal : stopSignals)
        sigaction(signal, &action, nullptr);
}

} // namespace

void StopSignals::holdUntilTaken()
{
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void()> stop)
    : m_stop(std::move(stop))
{
    m_fd = eventfd(0, EFD_CLOEXEC);
    if (m_fd >= 0) {
        wakeFd.store(m_fd);
        setHandler(onStopSignal);
        try {
            m_thread = std::thread(&StopSignals::take, this);
            return;
        } catch (const std::system_error &) {
            setHandler(SIG_DFL);
            wakeFd.store(-1);
        }
    }
    qWarning("Cannot watch for stop signals (errno %d)", errno);
    // They end the process then, as they would with no server to stop in
    // order; held back, they would not end it at all.
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopSignals::~StopSignals()
{
    if (!m_thread.joinable())
        return;
    // The handler stays, with nothing left to wake; the signals stay
    // blocked everywhere else. The eventfd stays open: a handler that read
    // its number just before this must not write into a file that reuses it.
    m_ending = true;
    wakeFd.store(-1);
    const std::uint64_t one = 1;
    if (write(m_fd, &one, sizeof one) < 0) {
        // A full counter wakes the thread all the same.
    }
    m_thread.join();
}

void StopSignals::take()
{
    pthread_setname_np(pthread_self(), "stop signals");
    // The only thread that takes them: one that was pending comes now.
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    bool stopping = false;
    while (!m_ending) {
        std::uint64_t count = 0;
        const ssize_t got = read(m_fd, &count, sizeof count);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != sizeof count)
            break;
        if (!m_ending && !stopping) {
            stopping = true;
            m_stop();
        }
    }
    // Held again, so that none comes to this thread as it ends.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
