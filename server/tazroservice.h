#pragma once

#include "callsunderway.h"
#include "controller.h"
#include "controllerregistry.h"
#include "mainthreadcalls.h"
#include "openstreams.h"
#include "tazro.grpc.pb.h"

#include <QThread>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class DhcpServer;
class Mdns;

// The RPC service of the console server. Its thread builds the gRPC server
// and waits in it; gRPC's own threads run the method handlers.
class TazroService : public Rpc::Tazro::CallbackService, public QThread
{
public:
    TazroService(DhcpServer *dhcpServer, Mdns *mdns);
    ~TazroService() override;

    // True when run() could not start the server; a stop that came first
    // leaves it unstarted, and is no failure.
    bool failedToStart() const;

    // Stops the server in order, from any thread; returns at once, and the
    // service's thread finishes when the stop is done. No new calls are
    // taken, the open streams end with OpenStreams::stopping(), calls under
    // way have until the grace's end (those still queued for the main
    // thread then are not run), and client connections go as soon as no
    // call is left; then every controller says its goodbye; past the grace
    // their waits are cut short, and past a little more the stop gives up
    // on them and ends the process, whatever holds it.
    void stop();

    grpc::ServerUnaryReactor *Version(grpc::CallbackServerContext *context,
                                      const google::protobuf::Empty *request,
                                      Rpc::VersionResponse *response) override;

    // The methods on the server and its network. Their work runs on the main
    // thread, where the listing and the mDNS object belong; the gRPC thread
    // only hands it over, and the main thread answers the call. The clients
    // take turns there, and their queued calls are bounded (MainThreadCalls).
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

    // The address requests of the controllers, and the assignment of an
    // address to one: answered from the main thread, where the DHCP server lives.
    grpc::ServerUnaryReactor *IpRequests(grpc::CallbackServerContext *context,
                                         const google::protobuf::Empty *request,
                                         Rpc::IpRequestsResponse *response) override;
    grpc::ServerUnaryReactor *AssignIp(grpc::CallbackServerContext *context,
                                       const Rpc::AssignIpRequest *request,
                                       Rpc::AssignIpResponse *response) override;

    // The controller that an open Commands stream keeps for address, or none.
    std::shared_ptr<Controller> controller(const std::string &address);
    ControllerRegistry &registry() { return m_registry; }
    OpenStreams &streams() { return m_streams; }

    // The controller address that the client named in the "address" metadata,
    // or an empty string when it named none.
    static std::string address(grpc::CallbackServerContext *context);

    // Finishes a unary call with the given status through the context's own reactor.
    static grpc::ServerUnaryReactor *finish(grpc::CallbackServerContext *context,
                                            const grpc::Status &status);

protected:
    void run() override;

private:
    // Answers a controller method: work fills the response on the
    // controller's thread, in its turn, and the call is finished there. With
    // no controller for the address, or no room in its queue, the response
    // keeps its failure values and the call is finished at once.
    template <typename Work>
    grpc::ServerUnaryReactor *onController(grpc::CallbackServerContext *context, Work work);

    // On the service's thread, once the server serves: waits for stop(),
    // then stops, first taking no more client connections.
    void stopWhenAsked(const std::function<void()> &takeNoMoreClients);
    // Cuts every controller's waits short, once; on the service's thread.
    void cutShort();

    ControllerRegistry m_registry;
    OpenStreams m_streams;
    CallsUnderWay m_calls;
    MainThreadCalls m_mainThreadCalls;
    std::unique_ptr<grpc::Server> m_server;
    const std::chrono::milliseconds m_stopGrace;
    // How long after the goodbyes' bound the last resort waits.
    const std::chrono::milliseconds m_giveUpMargin;
    std::mutex m_stopMutex;
    std::condition_variable m_stopAsked;
    bool m_stopRequested = false;
    // Set once main has come to the service's end, which the last resort
    // then leaves alone.
    bool m_tornDown = false;
    std::thread m_lastResort;
    std::atomic<bool> m_failedToStart{false};
    std::chrono::steady_clock::time_point m_stopStarted;
    bool m_cutShort = false;
    DhcpServer *m_dhcpServer = nullptr;
    Mdns *m_mdns = nullptr;
};
