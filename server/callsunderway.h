#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

// The server's calls under way, counted by an interceptor from a call's start
// until gRPC is done with it, so that a stop can tell when only idle client
// connections are left. Methods that are counted elsewhere, or that are
// streams a stop ends along with the idle connections, get no interceptor:
// gRPC then runs none on any of their messages, which on a busy stream
// costs a tenth of a command's round trip.
class CallsUnderWay
{
public:
    CallsUnderWay() = default;
    CallsUnderWay(const CallsUnderWay &) = delete;
    CallsUnderWay &operator=(const CallsUnderWay &) = delete;

    // For ServerBuilder::experimental().SetInterceptorCreators(); it may
    // outlive this object. Calls of the methods named (full paths, such as
    // "/Rpc.Tazro/Commands") are left out.
    std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
    counter(std::set<std::string> leftOut);

    // Waits until no call is under way, or until the deadline; true when
    // none is.
    bool waitUntilNone(std::chrono::steady_clock::time_point deadline);

private:
    struct Count
    {
        std::mutex mutex;
        std::condition_variable none;
        std::size_t calls = 0;
    };
    class Counted;
    class Factory;

    const std::shared_ptr<Count> m_count = std::make_shared<Count>();
};
