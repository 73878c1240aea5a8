/*
 * Drives one bidirectional Commands call in lockstep. Each send writes one request and then blocks
 * for exactly one reply, and finish half-closes the call, drains it and returns its status. The
 * constructors put metadata and the deadline on the context before Commands() starts the call,
 * because the call takes them from the context when it begins.
 */
#include "commandstream.h"

namespace tazro::test {

CommandStream::CommandStream(Rpc::Tazro::Stub *stub, const std::string &address,
                             std::chrono::milliseconds deadline)
{
    m_context.AddMetadata("address", address);
    m_context.set_deadline(std::chrono::system_clock::now() + deadline);
    m_stream = stub->Commands(&m_context);
}

CommandStream::CommandStream(Rpc::Tazro::Stub *stub)
{
    m_context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    m_stream = stub->Commands(&m_context);
}

std::optional<std::string> CommandStream::send(const std::string &command, const std::string &terminator,
                                               int timeout)
{
    Rpc::CommandRequest request;
    request.set_command(command);
    request.set_terminator(terminator);
    request.set_timeout(timeout);
    if (!m_stream->Write(request))
        return std::nullopt;
    Rpc::CommandResponse response;
    if (!m_stream->Read(&response))
        return std::nullopt;
    return response.response();
}

bool CommandStream::open()
{
    const auto reply = send("");
    return reply && reply->empty();
}

grpc::Status CommandStream::finish()
{
    m_stream->WritesDone();
    Rpc::CommandResponse response;
    // Finish is meant to be called once every incoming message has been read, so any replies still
    // in flight are read here and dropped.
    while (m_stream->Read(&response)) {
    }
    return m_stream->Finish();
}

} // namespace tazro::test
