// A gRPC service whose Commands stream answers every request with its own
// command bytes: the library's round trip and nothing else, in a process of
// its own like the server it is compared with.
//
//   bench_echo     -> prints "listening <port>" (on 127.0.0.1)
//
// Ends when its standard input closes.
#include "peerserver.h"
#include "tazro.grpc.pb.h"

#include <grpcpp/grpcpp.h>

namespace {

class Echo : public grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse>
{
public:
    Echo() { StartRead(&m_request); }

    void OnReadDone(bool ok) override
    {
        if (!ok) {
            Finish(grpc::Status::OK);
            return;
        }
        m_response.set_response(m_request.command());
        StartWrite(&m_response);
    }
    void OnWriteDone(bool ok) override
    {
        if (ok)
            StartRead(&m_request);
        else
            Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override { delete this; }

private:
    Rpc::CommandRequest m_request;
    Rpc::CommandResponse m_response;
};

class EchoService : public Rpc::Tazro::CallbackService
{
public:
    grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse> *Commands(
        grpc::CallbackServerContext *) override
    {
        return new Echo;
    }
};

} // namespace

int main()
{
    EchoService service;
    return tazro::bench::servePeer(&service);
}
