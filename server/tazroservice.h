#pragma once

#include "controller.h"
#include "tazro.grpc.pb.h"

#include <QThread>

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CommandReactor;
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

    // The methods on the server and its network. Their work runs on the main
    // thread, where the listing and the mDNS object belong; the gRPC thread
    // only hands it over, and the main thread answers the call.
    grpc::ServerUnaryReactor *Addresses(grpc::CallbackServerContext *context,
                                        const google::protobuf::Empty *request,
                                        Rpc::AddressesResponse *response) override;
    grpc::ServerUnaryReactor *ListServers(grpc::CallbackServerContext *context,
                                          const google::protobuf::Empty *request,
                                          Rpc::ListServersResponse *response) override;
    grpc::ServerUnaryReactor *SetPublished(grpc::CallbackServerContext *context,
                                           const Rpc::SetPublishedRequest *request,
                                           google::protobuf::Empty *response) override;
    grpc::ServerUnaryReactor *Published(grpc::CallbackServerContext *context,
                                        const google::protobuf::Empty *request,
                                        Rpc::PublishedResponse *response) override;
    grpc::ServerUnaryReactor *Name(grpc::CallbackServerContext *context, const google::protobuf::Empty *request,
                                   Rpc::NameResponse *response) override;

    // The work of those methods, on the main thread.
    static QList<AddressInfo> collectAddresses();
    void collectServers(Rpc::ListServersResponse *response) const;
    void collectPublished(Rpc::PublishedResponse *response) const;
    void collectName(Rpc::NameResponse *response) const;

    grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse> *Commands(
        grpc::CallbackServerContext *context) override;

    grpc::ServerUnaryReactor *Type(grpc::CallbackServerContext *context,
                                   const google::protobuf::Empty *request,
                                   Rpc::TypeResponse *response) override;
    grpc::ServerUnaryReactor *Connected(grpc::CallbackServerContext *context,
                                        const google::protobuf::Empty *request,
                                        Rpc::ConnectedResponse *response) override;
    grpc::ServerUnaryReactor *SetBaud(grpc::CallbackServerContext *context,
                                      const Rpc::SetBaudRequest *request,
                                      Rpc::SetBaudResponse *response) override;
    grpc::ServerUnaryReactor *SetTimeout(grpc::CallbackServerContext *context,
                                         const Rpc::SetTimeoutRequest *request,
                                         Rpc::SetTimeoutResponse *response) override;
    grpc::ServerUnaryReactor *Error(grpc::CallbackServerContext *context,
                                    const google::protobuf::Empty *request,
                                    Rpc::ErrorResponse *response) override;
    grpc::ServerUnaryReactor *SetProgram(grpc::CallbackServerContext *context,
                                         const Rpc::SetProgramRequest *request,
                                         Rpc::SetProgramResponse *response) override;
    grpc::ServerUnaryReactor *SetArray(grpc::CallbackServerContext *context,
                                       const Rpc::SetArrayRequest *request,
                                       Rpc::SetArrayResponse *response) override;
    grpc::ServerUnaryReactor *FirmwareDownload(grpc::CallbackServerContext *context,
                                               const Rpc::FirmwareDownloadRequest *request,
                                               Rpc::FirmwareDownloadResponse *response) override;
    grpc::ServerUnaryReactor *IsSubscribed(grpc::CallbackServerContext *context,
                                           const Rpc::IsSubscribedRequest *request,
                                           Rpc::IsSubscribedResponse *response) override;

    grpc::ServerWriteReactor<Rpc::ProgressResponse> *Progress(grpc::CallbackServerContext *context,
                                                              const google::protobuf::Empty *request) override;
    grpc::ServerWriteReactor<Rpc::UnsolicitedDataResponse> *UnsolicitedData(
        grpc::CallbackServerContext *context, const Rpc::UnsolicitedDataRequest *request) override;

    // The controller that an open Commands stream keeps for address, or none.
    std::shared_ptr<Controller> controller(const std::string &address);

    // Runs operation on the connection of address's controller, on its
    // thread and under its lock; failure when there is no controller or it
    // has no connection.
    template <typename Result, typename Operation>
    Result onConnection(const std::string &address, Result failure, Operation operation);

    // The controller address that the client named in the "address" metadata,
    // or an empty string when it named none.
    static std::string address(grpc::CallbackServerContext *context);

    // Finishes a unary call with the given status through the context's own reactor.
    static grpc::ServerUnaryReactor *finish(grpc::CallbackServerContext *context,
                                            const grpc::Status &status);

protected:
    void run() override;

private:
    friend class CommandReactor;

    // The opening of a Commands stream: finds, creates or replaces the
    // controller of its address, counts the stream and starts reading.
    void openCommandStream(CommandReactor *reactor);

    // Answers a controller method once work, which fills the response and may
    // block, has run off gRPC's threads.
    template <typename Work>
    static grpc::ServerUnaryReactor *answerLater(grpc::CallbackServerContext *context, Work work);

    // The end of one Commands stream: at the last one of its address, the
    // controller leaves the registry.
    void endCommandStream(const std::string &address);

    std::map<std::string, std::shared_ptr<Controller>> m_controllers;
    std::map<std::string, std::int64_t> m_streamCounts;
    std::mutex m_mutex;
    std::unique_ptr<grpc::Server> m_server;
    DhcpServer *m_dhcpServer = nullptr;
    Mdns *m_mdns = nullptr;
};

template <typename Result, typename Operation>
Result TazroService::onConnection(const std::string &address, Result failure, Operation operation)
{
    const auto controller = this->controller(address);
    return controller ? controller->withConnection(operation, failure) : failure;
}
