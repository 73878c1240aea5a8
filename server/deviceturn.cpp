/*
 * Marks the end of a device's turn and runs waiting callbacks once: then() queues work until end()
 * drains it, and after that then() runs work at once on its caller.
 */
#include "deviceturn.h"

#include <utility>

void DeviceTurn::end()
{
    std::vector<std::function<void()>> next;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A repeated end() returns here, so queued work never runs twice.
        if (m_ended)
            return;
        m_ended = true;
        next = std::move(m_next);
    }
    // Outside the lock: what runs may look at this turn again.
    for (auto &work : next)
        work();
}

void DeviceTurn::then(std::function<void()> next)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_ended) {
            m_next.push_back(std::move(next));
            return;
        }
    }
    next();
}

bool DeviceTurn::hasEnded()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ended;
}
