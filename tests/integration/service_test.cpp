// The server binary's start-up and its service core, over real connections.
#include "fixtures.h"
#include "netns.h"
#include "serverprocess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

using Service = ServerTest;

TEST_F(Service, VersionAnswersWithAndWithoutMetadata)
{
    for (bool withAddress : {false, true}) {
        grpc::ClientContext context;
        if (withAddress) {
            context.AddMetadata("address", "10.0.0.1");
            context.AddMetadata("address", "10.0.0.2");
        }
        google::protobuf::Empty request;
        Rpc::VersionResponse response;
        const grpc::Status status = stub->Version(&context, request, &response);
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(response.version(), "2.4.1");
    }
}

TEST_F(Service, HealthServesTheWholeServer)
{
    EXPECT_TRUE(healthServing(server.channel()));
}

using Stub = Rpc::Tazro::Stub;
using Call = std::function<grpc::Status(Stub *, grpc::ClientContext *, size_t *responseSize)>;

#define UNARY(Method, Request, Response)                                                       \
    std::make_pair(#Method, Call([](Stub *stub, grpc::ClientContext *context, size_t *size) { \
        Request request;                                                                       \
        Response response;                                                                     \
        const grpc::Status status = stub->Method(context, request, &response);                 \
        *size = response.ByteSizeLong();                                                       \
        return status;                                                                         \
    }))

TEST_F(Service, SystemMethodsAnswerOkWhateverTheAddress)
{
    using google::protobuf::Empty;
    // Nothing published, nothing found: each answers OK with an empty
    // response, named controller or not.
    const std::vector<std::pair<const char *, Call>> calls = {
        UNARY(SetPublished, Rpc::SetPublishedRequest, Empty),
        UNARY(ListServers, Empty, Rpc::ListServersResponse),
        UNARY(Published, Empty, Rpc::PublishedResponse),
        UNARY(Name, Empty, Rpc::NameResponse),
    };
    for (const auto &[name, call] : calls) {
        for (bool withAddress : {false, true}) {
            auto context = contextFor("10.0.0.1", 5s);
            grpc::ClientContext plain;
            plain.set_deadline(std::chrono::system_clock::now() + 5s);
            size_t size = 99;
            const grpc::Status status = call(stub.get(), withAddress ? context.get() : &plain, &size);
            EXPECT_TRUE(status.ok()) << name << ": " << status.error_message();
            EXPECT_EQ(size, 0u) << name;
        }
    }
}

// Holds TCP port 23 on all IPv4 addresses of the test's namespace.
class PortTaken : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(inPrivateNetwork());
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // An earlier server's connections may still linger in TIME_WAIT.
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(23);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(listen(fd, 1), 0);
    }
    void TearDown() override { close(fd); }

    int fd = -1;
};

TEST_F(PortTaken, ServerSaysSoAndExitsWithFailure)
{
    ServerProcess server;
    ASSERT_TRUE(server.start(false));
    const int code = server.waitForExit(10s);
    EXPECT_GT(code, 0) << "exit code";
    EXPECT_NE(code, 128 + SIGKILL);

    const std::string text = "Failed to start server!";
    bool said = false;
    for (const auto &line : server.logLines())
        said = said || (line.size() > 14 + text.size() && line[0] == '['
                        && line.compare(line.size() - text.size(), text.size(), text) == 0);
    EXPECT_TRUE(said);
}

} // namespace
