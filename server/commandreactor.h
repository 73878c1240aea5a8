#pragma once

#include "tazro.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <string>

class TazroService;

// One Commands stream: reads a request, runs it on the controller, writes
// the reply, and reads the next, strictly in turn. The first request of a
// stream is answered empty and not run.
class CommandReactor : public grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse>
{
public:
    CommandReactor(TazroService *service, std::string address);
    ~CommandReactor() override;

    void OnDone() override;
    void OnReadDone(bool ok) override;
    void OnWriteDone(bool ok) override;

private:
    friend class TazroService;

    // Runs the current request on the controller and keeps its reply.
    void execute();

    TazroService *m_service;
    std::string m_address;
    Rpc::CommandRequest m_request;
    Rpc::CommandResponse m_response;
    bool m_firstRequestSeen = false;
};
