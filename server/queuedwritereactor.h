#pragma once

#include <grpcpp/grpcpp.h>

#include <deque>
#include <mutex>

// The write discipline of the server streams: items are queued under the
// stream's own lock, a write starts only when the queue was empty, and at
// most one is in flight. The item being written stays at the front until its
// write is done; a deque keeps its address while others are appended.
template <typename Response>
class QueuedWriteReactor : public grpc::ServerWriteReactor<Response>
{
protected:
    // Appends an item that fill sets up, and starts its write when nothing
    // else is queued.
    template <typename Fill>
    void append(Fill fill)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fill(m_queue.emplace_back());
        if (m_queue.size() == 1)
            this->StartWrite(&m_queue.front());
    }

    // After a write: when it succeeded, drops its item and starts the next
    // one; when it failed, keeps the item queued so that no later append
    // starts a write on the finished call. Returns ok.
    bool writeDone(bool ok)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ok)
            return false;
        m_queue.pop_front();
        if (!m_queue.empty())
            this->StartWrite(&m_queue.front());
        return true;
    }

    std::mutex m_mutex;

private:
    std::deque<Response> m_queue;
};
