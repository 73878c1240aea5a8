#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tazro::test {

// Polls done() every 10 ms until it holds; false when timeout passes first.
inline bool waitFor(const std::function<bool()> &done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace tazro::test
