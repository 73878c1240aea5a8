#pragma once

#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace tazro::test {

// Runs the calling thread's event loop until done() holds; false when
// timeout passes first. For objects that live on the test's own thread.
inline bool waitForEvents(const std::function<bool()> &done,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Runs the event loop for a while.
inline void runEvents(std::chrono::milliseconds duration)
{
    waitForEvents([] { return false; }, duration);
}

} // namespace tazro::test
