#pragma once

#include "serverprocess.h"

#include <optional>
#include <string>

namespace tazro::test {

// A client's Commands stream to one controller address, through the
// generated stub: send a request, read its reply, in turn.
class CommandStream
{
public:
    CommandStream(Rpc::Tazro::Stub *stub, const std::string &address,
                  std::chrono::milliseconds deadline = std::chrono::seconds(60));
    // Opens a stream whose call carries no "address" metadata.
    explicit CommandStream(Rpc::Tazro::Stub *stub);

    // Sends one request and returns the reply's bytes; nothing when the
    // stream has ended.
    std::optional<std::string> send(const std::string &command, const std::string &terminator = "\r",
                                    int timeout = 2000);
    // Opens the stream for real: its first request is answered empty and
    // not run. True when that empty answer came.
    bool open();
    // Half-closes and returns the final status (reading what is left).
    grpc::Status finish();
    void cancel() { m_context.TryCancel(); }

private:
    grpc::ClientContext m_context;
    std::unique_ptr<grpc::ClientReaderWriter<Rpc::CommandRequest, Rpc::CommandResponse>> m_stream;
};

} // namespace tazro::test
