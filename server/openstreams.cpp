#include "openstreams.h"

grpc::Status OpenStreams::stopping()
{
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "The server is stopping");
}

bool OpenStreams::add(Stream *stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_live.insert(stream);
    if (m_stopping)
        return false;
    m_streams.insert(stream);
    return true;
}

void OpenStreams::remove(Stream *stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streams.erase(stream);
    if (m_live.erase(stream) != 0 && m_live.empty())
        m_none.notify_all();
}

bool OpenStreams::waitUntilNone(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_none.wait_until(lock, deadline, [this] { return m_live.empty(); });
}

void OpenStreams::endAll()
{
    // Under the mutex, so that no stream's OnDone can go by, and delete it,
    // while it is told to end. Ending never waits, and gRPC runs no OnDone
    // inline in a call from here.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    const grpc::Status status = stopping();
    for (Stream *stream : m_streams)
        stream->endForStop(status);
    m_streams.clear();
}
