#pragma once

#include <atomic>
#include <functional>
#include <thread>

// The way a service manager, a container runtime or Ctrl+C asks the server
// to stop: SIGTERM or SIGINT. They are taken on a thread of their own, so
// that nothing another thread is busy with holds up the stop: the first one
// calls the stop given, there; the handler itself only wakes that thread. A
// second one, while the stop is under way, ends the process at once.
class StopSignals
{
public:
    // Blocks the two signals in the calling thread, and so in every thread
    // it makes from now on: one that comes meanwhile waits, pending, rather
    // than end the process, until a StopSignals object takes it. Called
    // first thing in main, before any thread is made.
    static void holdUntilTaken();

    // Installs the handler and starts the thread that takes the signals,
    // the only one where they are not blocked; one that came before is
    // taken at once. stop must return soon.
    explicit StopSignals(std::function<void()> stop);
    // Ends the thread: a signal that comes after that stays pending, and
    // ends nothing.
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

private:
    void take();

    const std::function<void()> m_stop;
    int m_fd = -1;
    std::atomic<bool> m_ending{false};
    std::thread m_thread;
};
