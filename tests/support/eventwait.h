#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <chrono>
#include <functional>

namespace tazro::test {

// Runs the calling thread's event loop until done() holds; false when
// timeoutMs passes first. For objects that live on the test's own thread.
inline bool processEventsUntil(const std::function<bool()> &done, int timeoutMs = 5000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Serves the calling thread's Qt events until done() holds; false when
// timeout passes first. For tests whose objects live on the test's thread.
inline bool waitForEvents(const std::function<bool()> &done,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        QThread::msleep(2);
    }
}

// Serves the calling thread's Qt events for a while.
inline void serveEvents(std::chrono::milliseconds duration)
{
    waitForEvents([] { return false; }, duration);
}

} // namespace tazro::test
