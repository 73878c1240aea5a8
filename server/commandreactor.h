#pragma once

#include "tazro.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <string>

class Connection;
class TazroService;

// One Commands stream: reads a request, runs it on the controller, writes
// the reply, and reads the next, strictly in turn. The first request of a
// stream is answered empty and not run. At most one operation of a stream
// is ever in flight, and the call is finished by whichever step finds it
// over, so it ends exactly once.
class CommandReactor : public grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse>
{
public:
    // With an address, counts the stream and starts reading once its
    // controller is settled, or refuses the stream when no controller can be
    // had for it; without one, the caller refuses the stream.
    CommandReactor(TazroService *service, grpc::CallbackServerContext *context, std::string address);
    ~CommandReactor() override;

    void OnDone() override;
    void OnReadDone(bool ok) override;
    void OnWriteDone(bool ok) override;

private:
    // Runs the current request on the controller's thread and writes its reply.
    void execute(Connection *connection);

    TazroService *m_service;
    grpc::CallbackServerContext *m_context;
    std::string m_address;
    Rpc::CommandRequest m_request;
    Rpc::CommandResponse m_response;
    bool m_firstRequestSeen = false;
    // Whether the registry counts this stream.
    bool m_counted = false;
};
