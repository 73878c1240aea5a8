/*
 * A watcher thread wakes every 20 ms or on stop. When the tick count has not changed for the
 * limit, it sets stalled and calls onStall, once, on that thread.
 */
#include "stallguard.h"

namespace tazro::bench {

StallGuard::StallGuard(std::chrono::milliseconds limit, std::function<void()> onStall)
    : m_limit(limit)
    , m_onStall(std::move(onStall))
    , m_thread([this] { watch(); })
{
}

StallGuard::~StallGuard()
{
    {
        // The flag is set under the mutex, so the watcher cannot miss it between its check and its
        // wait. The join waits for a running onStall.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_stop.notify_all();
    m_thread.join();
}

void StallGuard::watch()
{
    long seen = m_ticks.load();
    auto since = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        m_stop.wait_for(lock, std::chrono::milliseconds(20));
        const long now = m_ticks.load();
        if (now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
        } else if (!m_stalled && std::chrono::steady_clock::now() - since >= m_limit) {
            // The flag is set before the call, so stalled() holds during onStall.
            m_stalled = true;
            m_onStall();
        }
    }
}

} // namespace tazro::bench
