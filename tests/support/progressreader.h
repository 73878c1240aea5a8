#pragma once

#include "serverprocess.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tazro::test {

// A Progress stream whose items are read on a thread of their own as they
// come, for tests that wait on what has arrived.
class ProgressReader
{
public:
    using Items = std::vector<std::pair<uint32_t, uint32_t>>;

    ProgressReader(Rpc::Tazro::Stub *stub, const std::string &address,
                   std::chrono::milliseconds deadline = std::chrono::seconds(60));
    ~ProgressReader();
    ProgressReader(const ProgressReader &) = delete;
    ProgressReader &operator=(const ProgressReader &) = delete;

    // Waits until done holds for the items so far; false when the stream
    // ends or timeout passes first.
    bool waitUntil(const std::function<bool(const Items &)> &done, std::chrono::milliseconds timeout);
    // Waits until the stream has ended, at most timeout; false when it has not.
    bool waitForEnd(std::chrono::milliseconds timeout);
    bool ended();
    // The final status: the stream is cut first unless it has ended.
    grpc::Status finish();

private:
    std::unique_ptr<grpc::ClientContext> m_context;
    std::unique_ptr<grpc::ClientReader<Rpc::ProgressResponse>> m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Items m_items;
    bool m_ended = false;
    bool m_finished = false;
    grpc::Status m_status;
    std::thread m_thread;
};

} // namespace tazro::test
