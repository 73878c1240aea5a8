#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

// The write discipline of the server streams, with the call's one ending.
//
// Items are queued under the stream's own lock; a write starts only when
// none is in flight, and at most one is. The stream is finished exactly
// once, whatever comes first: a refusal, a cancel, a failed write or a
// client that reads too slowly. A finish asked for while a write is in
// flight waits for that write to return, so no write is ever started or
// pending on a finished call. The item being written stays at the front
// until its write is done; a deque keeps its address while others are
// appended.
template <typename Response>
class QueuedWriteReactor : public grpc::ServerWriteReactor<Response>
{
public:
    // What a stream may hold unsent for a client that does not read: past
    // either bound the stream ends rather than grow, or silently drop items.
    static constexpr std::size_t maxQueuedItems = 8192;
    static constexpr std::size_t maxQueuedBytes = 16 * 1024 * 1024;

    void OnWriteDone(bool ok) override
    {
        Response *next = nullptr;
        std::optional<grpc::Status> status;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_writing = false;
            m_queuedBytes -= m_queue.front().ByteSizeLong();
            m_queue.pop_front();
            if (!ok && !m_finishing) {
                m_finishing = true;
                m_status = failedWriteStatus();
            }
            if (m_finishing) {
                status = m_status;
            } else if (!m_queue.empty()) {
                m_writing = true;
                next = &m_queue.front();
            }
        }
        proceed(next, status);
    }

protected:
    // Appends an item that fill sets up and starts its write when none is
    // in flight. Dropped once the stream is finishing. False when the stream
    // is finishing by the time it returns, this item's overflow included.
    template <typename Fill>
    bool append(Fill fill)
    {
        Response *next = nullptr;
        std::optional<grpc::Status> status;
        bool finishing = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_finishing)
                return false;
            Response &item = m_queue.emplace_back();
            fill(item);
            m_queuedBytes += item.ByteSizeLong();
            if (m_queue.size() > maxQueuedItems || m_queuedBytes > maxQueuedBytes) {
                // Everything not yet on its way goes; the client learns why.
                while (m_queue.size() > (m_writing ? 1u : 0u)) {
                    m_queuedBytes -= m_queue.back().ByteSizeLong();
                    m_queue.pop_back();
                }
                m_finishing = true;
                m_status = overflowStatus();
                if (!m_writing)
                    status = m_status;
            } else if (!m_writing) {
                m_writing = true;
                next = &m_queue.front();
            }
            finishing = m_finishing;
        }
        proceed(next, status);
        return !finishing;
    }

    // Finishes the call with status, now or when the write in flight has
    // returned; the first request wins and later ones do nothing.
    void requestFinish(const grpc::Status &status)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_finishing)
                return;
            m_finishing = true;
            m_status = status;
            if (m_writing)
                return;
        }
        this->Finish(status);
    }

    bool isFinishing()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_finishing;
    }

    // The status of a stream whose write failed before anything else ended it.
    virtual grpc::Status failedWriteStatus() const = 0;
    // The status of a stream whose client fell too far behind.
    virtual grpc::Status overflowStatus() const = 0;

private:
    // Starts the next write or the finish that was decided under the lock,
    // after it is released: the library may call back into this reactor.
    void proceed(Response *next, const std::optional<grpc::Status> &status)
    {
        if (next)
            this->StartWrite(next);
        if (status)
            this->Finish(*status);
    }

    std::mutex m_mutex;
    std::deque<Response> m_queue;
    std::size_t m_queuedBytes = 0;
    bool m_writing = false;
    bool m_finishing = false;
    grpc::Status m_status;
};
