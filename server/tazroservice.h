#pragma once

#include "tazro.grpc.pb.h"

#include <QThread>

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class Controller;
class DhcpServer;
class Mdns;

// The RPC service of the console server. Its thread builds the gRPC server
// and waits in it; gRPC's own threads run the method handlers.
class TazroService : public Rpc::Tazro::CallbackService, public QThread
{
public:
    TazroService(DhcpServer *dhcpServer, Mdns *mdns);
    ~TazroService() override;

    // True once run() has built and started the server.
    bool isServing() const;

    grpc::ServerUnaryReactor *Version(grpc::CallbackServerContext *context,
                                      const google::protobuf::Empty *request,
                                      Rpc::VersionResponse *response) override;

    // The controller address that the client named in the "address" metadata,
    // or an empty string when it named none.
    static std::string address(grpc::CallbackServerContext *context);

    // Finishes a unary call with the given status through the context's own reactor.
    static grpc::ServerUnaryReactor *finish(grpc::CallbackServerContext *context,
                                            const grpc::Status &status);

protected:
    void run() override;

private:
    std::map<std::string, std::shared_ptr<Controller>> m_controllers;
    std::map<std::string, std::int64_t> m_streamCounts;
    std::mutex m_mutex;
    std::unique_ptr<grpc::Server> m_server;
    DhcpServer *m_dhcpServer = nullptr;
    Mdns *m_mdns = nullptr;
};
