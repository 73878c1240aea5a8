#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tazro::bench {

// Calls onStall once when tick() has not been called for limit: the way a
// benchmark gives up on a server that stopped answering (onStall cancels
// the calls its threads wait in) instead of waiting with them.
class StallGuard
{
public:
    StallGuard(std::chrono::milliseconds limit, std::function<void()> onStall);
    ~StallGuard();
    StallGuard(const StallGuard &) = delete;
    StallGuard &operator=(const StallGuard &) = delete;

    void tick() { m_ticks.fetch_add(1, std::memory_order_relaxed); }
    bool stalled() const { return m_stalled; }

private:
    void watch();

    std::chrono::milliseconds m_limit;
    std::function<void()> m_onStall;
    std::atomic<long> m_ticks{0};
    std::atomic<bool> m_stalled{false};
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace tazro::bench
