#include "tazroservice.h"

#include "commandreactor.h"
#include "controller.h"
#include "progressreactor.h"
#include "unsoliciteddatareactor.h"

#include <QtDebug>

#include <grpcpp/health_check_service_interface.h>


namespace {
const char listenAddress[] = "0.0.0.0:23";
const char version[] = "2.4.1";
} // namespace

TazroService::TazroService(DhcpServer *dhcpServer, Mdns *mdns)
    : m_dhcpServer(dhcpServer)
    , m_mdns(mdns)
{
}

TazroService::~TazroService()
{
    wait();
    m_server.reset();
}

bool TazroService::isServing() const
{
    return m_server != nullptr;
}

void TazroService::run()
{
    grpc::EnableDefaultHealthCheckService(true);

    grpc::ServerBuilder builder;
    builder.AddListeningPort(listenAddress, grpc::InsecureServerCredentials());
    builder.RegisterService(this);
    builder.AddChannelArgument("grpc.keepalive_time_ms", 1000);
    builder.AddChannelArgument("grpc.keepalive_timeout_ms", 1000);
    builder.AddChannelArgument("grpc.keepalive_permit_without_calls", 1);
    // gRPC shares ports through SO_REUSEPORT by default, which would let a
    // second server start on a port that another already serves and split
    // the clients between them. A port in use must be a failure to start.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);

    m_server = builder.BuildAndStart();
    if (!m_server) {
        qCritical("Failed to start server!");
        return;
    }

    m_server->GetHealthCheckService()->SetServingStatus(true);
    m_server->Wait();
}

std::string TazroService::address(grpc::CallbackServerContext *context)
{
    const auto &metadata = context->client_metadata();
    // With the key sent more than once, the first value counts.
    const auto it = metadata.lower_bound("address");
    if (it != metadata.end() && it->first == "address" && !it->second.empty())
        return std::string(it->second.data(), it->second.size());

    qCritical("No address in context!");
    return {};
}

grpc::ServerUnaryReactor *TazroService::finish(grpc::CallbackServerContext *context,
                                               const grpc::Status &status)
{
    grpc::ServerUnaryReactor *reactor = context->DefaultReactor();
    reactor->Finish(status);
    return reactor;
}

grpc::ServerUnaryReactor *TazroService::Version(grpc::CallbackServerContext *context,
                                                const google::protobuf::Empty *,
                                                Rpc::VersionResponse *response)
{
    response->set_version(version);
    return finish(context, grpc::Status::OK);
}

std::shared_ptr<Controller> TazroService::controller(const std::string &address)
{
    return m_registry.find(address);
}

grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse> *TazroService::Commands(
    grpc::CallbackServerContext *context)
{
    const std::string key = address(context);
    auto *reactor = new CommandReactor(this, context, key);
    if (key.empty()) {
        reactor->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Address not found in metadata!"));
        return reactor;
    }
    // Reading starts once the controller is settled, on its thread: opening
    // never waits for a link here.
    reactor->open();
    return reactor;
}

template <typename Work>
grpc::ServerUnaryReactor *TazroService::onController(grpc::CallbackServerContext *context, Work work)
{
    // The context's reactor is made once: asking for it again would make it
    // afresh under the library's feet, so it is finished here directly.
    grpc::ServerUnaryReactor *reactor = context->DefaultReactor();
    const auto controller = this->controller(address(context));
    Controller *target = controller.get();
    const bool queued = controller
        && controller->post(
            context,
            [reactor, target, work](Connection *connection) {
                work(*target, connection);
                reactor->Finish(grpc::Status::OK);
            },
            [reactor] { reactor->Finish(grpc::Status::CANCELLED); });
    if (!queued)
        reactor->Finish(grpc::Status::OK);
    return reactor;
}

namespace {

QByteArray bytes(const std::string &field)
{
    return QByteArray(field.data(), int(field.size()));
}

} // namespace

grpc::ServerUnaryReactor *TazroService::Type(grpc::CallbackServerContext *context,
                                             const google::protobuf::Empty *,
                                             Rpc::TypeResponse *response)
{
    return onController(context, [response](Controller &controller, Connection *connection) {
        response->set_type(controller.isConnected() ? connection->type() : 0);
    });
}

grpc::ServerUnaryReactor *TazroService::Connected(grpc::CallbackServerContext *context,
                                                  const google::protobuf::Empty *,
                                                  Rpc::ConnectedResponse *response)
{
    return onController(context, [response](Controller &controller, Connection *) {
        response->set_connected(controller.isConnected());
    });
}

grpc::ServerUnaryReactor *TazroService::SetBaud(grpc::CallbackServerContext *context,
                                                const Rpc::SetBaudRequest *request,
                                                Rpc::SetBaudResponse *response)
{
    return onController(context, [request, response](Controller &, Connection *connection) {
        response->set_success(connection && connection->setBaudRate(request->baudrate()));
    });
}

grpc::ServerUnaryReactor *TazroService::SetTimeout(grpc::CallbackServerContext *context,
                                                   const Rpc::SetTimeoutRequest *request,
                                                   Rpc::SetTimeoutResponse *response)
{
    return onController(context, [request, response](Controller &, Connection *connection) {
        response->set_success(connection && connection->setTimeout(request->timeout()));
    });
}

grpc::ServerUnaryReactor *TazroService::Error(grpc::CallbackServerContext *context,
                                              const google::protobuf::Empty *,
                                              Rpc::ErrorResponse *response)
{
    return onController(context, [response](Controller &, Connection *connection) {
        if (connection)
            response->set_error(connection->errorString().toStdString());
    });
}

grpc::ServerUnaryReactor *TazroService::SetProgram(grpc::CallbackServerContext *context,
                                                   const Rpc::SetProgramRequest *request,
                                                   Rpc::SetProgramResponse *response)
{
    return onController(context, [request, response](Controller &, Connection *connection) {
        response->set_success(connection
                              && connection->downloadProgram(bytes(request->command()), bytes(request->program()),
                                                             bytes(request->insert())));
    });
}

grpc::ServerUnaryReactor *TazroService::SetArray(grpc::CallbackServerContext *context,
                                                 const Rpc::SetArrayRequest *request,
                                                 Rpc::SetArrayResponse *response)
{
    return onController(context, [request, response](Controller &, Connection *connection) {
        response->set_success(connection
                              && connection->downloadArray(bytes(request->name()), bytes(request->array()),
                                                           request->start(), request->end()));
    });
}

grpc::ServerUnaryReactor *TazroService::FirmwareDownload(grpc::CallbackServerContext *context,
                                                         const Rpc::FirmwareDownloadRequest *request,
                                                         Rpc::FirmwareDownloadResponse *response)
{
    return onController(context, [request, response](Controller &, Connection *connection) {
        response->set_success(connection
                              && connection->downloadFirmware(bytes(request->firmware()), request->enhanced()));
    });
}

grpc::ServerUnaryReactor *TazroService::IsSubscribed(grpc::CallbackServerContext *context,
                                                     const Rpc::IsSubscribedRequest *request,
                                                     Rpc::IsSubscribedResponse *response)
{
    const std::string peer = context->peer();
    return onController(context, [request, response, peer](Controller &controller, Connection *) {
        response->set_subscribed(controller.peerSubscription(peer) == request->type());
    });
}

grpc::ServerWriteReactor<Rpc::ProgressResponse> *TazroService::Progress(grpc::CallbackServerContext *context,
                                                                        const google::protobuf::Empty *)
{
    return new ProgressReactor(context, controller(address(context)));
}

grpc::ServerWriteReactor<Rpc::UnsolicitedDataResponse> *TazroService::UnsolicitedData(
    grpc::CallbackServerContext *context, const Rpc::UnsolicitedDataRequest *request)
{
    return new UnsolicitedDataReactor(controller(address(context)), request->type(), context->peer());
}
