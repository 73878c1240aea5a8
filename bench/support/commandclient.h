#pragma once

#include "commandstream.h"

#include <memory>
#include <optional>
#include <string>

namespace tazro::bench {

// One client with a Commands stream to one controller: a channel of its
// own, as a separate client program would have. The stream's deadline is
// long; a benchmark bounds its waits with a StallGuard that cancels.
class CommandClient
{
public:
    CommandClient(const std::string &target, const std::string &address);

    // Opens the stream (its first request, answered empty).
    bool open() { return m_stream->open(); }
    std::optional<std::string> send(const std::string &command, int timeoutMs = 2000)
    {
        return m_stream->send(command, "\r", timeoutMs);
    }
    // Thread-safe: makes every wait in the stream return.
    void cancel() { m_stream->cancel(); }
    // Half-closes and waits for the stream's end.
    bool close() { return m_stream->finish().ok(); }

private:
    std::shared_ptr<grpc::Channel> m_channel;
    std::unique_ptr<Rpc::Tazro::Stub> m_stub;
    std::unique_ptr<tazro::test::CommandStream> m_stream;
};

} // namespace tazro::bench
