/*
 * Each call holds the one mutex throughout, so calls from different threads never interleave.
 */
#include "lostlinks.h"

#include <utility>

QList<HandleListing::Link> LostLinks::take()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_links, {});
}

void LostLinks::put(const QList<HandleListing::Link> &links)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces the record whole; links put earlier and never taken are dropped.
    m_links = links;
}

bool LostLinks::isEmpty() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_links.isEmpty();
}
