#include "tazroservice.h"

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
