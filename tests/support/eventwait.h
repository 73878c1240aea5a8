#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>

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

} // namespace tazro::test
