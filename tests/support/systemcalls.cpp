/*
 * Wraps the server's listing and publishing RPCs for tests. Each wrapper makes a new channel to
 * server.target(), gives the call a 10-second deadline through prepare, and logs a non-fatal gtest
 * failure when the status is not OK. The wrappers still return whatever the response holds, so a
 * failed call yields protobuf defaults: an empty map, false or an empty name.
 */
#include "systemcalls.h"

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

namespace tazro::test {

namespace {

void prepare(grpc::ClientContext &context)
{
    // Each call gets its own 10-second deadline, so a hung server fails the call without hanging
    // the test.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
}

} // namespace

std::map<std::string, std::string> listServers(const ServerProcess &server)
{
    grpc::ClientContext context;
    prepare(context);
    google::protobuf::Empty request;
    Rpc::ListServersResponse response;
    // A new channel, because channel() is non-const and the server is passed as const.
    const grpc::Status status = Rpc::Tazro::NewStub(makeChannel(server.target()))->ListServers(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::map<std::string, std::string> servers;
    // Servers with the same name collapse to one entry; the last address listed wins.
    for (const Rpc::Server &server : response.servers())
        servers[server.name()] = server.address();
    return servers;
}

void setPublished(const ServerProcess &server, bool published, const std::optional<std::string> &name)
{
    grpc::ClientContext context;
    prepare(context);
    Rpc::SetPublishedRequest request;
    request.set_published(published);
    // With no name given, the field stays unset in the request.
    if (name)
        request.set_name(*name);
    google::protobuf::Empty response;
    const grpc::Status status = Rpc::Tazro::NewStub(makeChannel(server.target()))->SetPublished(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
}

bool published(const ServerProcess &server)
{
    grpc::ClientContext context;
    prepare(context);
    google::protobuf::Empty request;
    Rpc::PublishedResponse response;
    const grpc::Status status = Rpc::Tazro::NewStub(makeChannel(server.target()))->Published(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.published();
}

std::string name(const ServerProcess &server)
{
    grpc::ClientContext context;
    prepare(context);
    google::protobuf::Empty request;
    Rpc::NameResponse response;
    const grpc::Status status = Rpc::Tazro::NewStub(makeChannel(server.target()))->Name(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.name();
}

} // namespace tazro::test
