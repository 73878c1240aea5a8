#pragma once

#include "serverprocess.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tazro::test {

// Many clients' listings (Addresses calls) asked for at once, through the
// stub's callback interface: they queue on the server's main thread, where
// each pauses for the controllers' replies.
class ListingCalls
{
public:
    ListingCalls(Rpc::Tazro::Stub *stub, int count,
                 std::chrono::milliseconds deadline = std::chrono::seconds(60));
    // Cancels the calls still under way and waits until every one has ended.
    ~ListingCalls();
    ListingCalls(const ListingCalls &) = delete;
    ListingCalls &operator=(const ListingCalls &) = delete;

    // Every client gives up on its call.
    void cancel();
    // Waits until every call has ended; true when all did within timeout.
    bool waitUntilEnded(std::chrono::milliseconds timeout);
    int ended() const;
    // How many of the calls ended so far ended with each status code.
    std::map<grpc::StatusCode, int> endings() const;
    // How many ended with each status code and message, as "code: message".
    std::map<std::string, int> messages() const;

private:
    struct Call
    {
        grpc::ClientContext context;
        google::protobuf::Empty request;
        Rpc::AddressesResponse response;
    };

    std::vector<std::unique_ptr<Call>> m_calls;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<grpc::StatusCode, int> m_endings;
    std::map<std::string, int> m_messages;
    int m_ended = 0;
};

} // namespace tazro::test
