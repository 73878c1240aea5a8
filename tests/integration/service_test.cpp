// The server binary's start-up and its service core, over real connections.
#include "fixtures.h"
#include "netns.h"
#include "serverprocess.h"
#include "unarycall.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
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

// A client connection that speaks just enough HTTP/2 to be pinged: the
// preface, its settings and the acknowledgement of the server's; it never
// answers a ping.
class SilentClient
{
public:
    ~SilentClient()
    {
        if (fd >= 0)
            close(fd);
    }

    bool open()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(23);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return false;
        // The preface, then an empty SETTINGS frame.
        return send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0));
    }

    // Reads frames until the server closes the connection or timeout passes;
    // notes when the first ping arrived and when the connection closed.
    void readUntilClosed(std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        std::string input;
        while (!closed && std::chrono::steady_clock::now() < until) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                closed = std::chrono::steady_clock::now();
                break;
            }
            input.append(buffer, size_t(n));
            while (input.size() >= 9) {
                const size_t length = (size_t(uint8_t(input[0])) << 16) | (size_t(uint8_t(input[1])) << 8)
                                      | size_t(uint8_t(input[2]));
                if (input.size() < 9 + length)
                    break;
                const int type = uint8_t(input[3]);
                const bool ack = uint8_t(input[4]) & 1;
                if (type == 4 && !ack)
                    send(frame(4, 1));
                if (type == 6 && !ack && !firstPing)
                    firstPing = std::chrono::steady_clock::now();
                input.erase(0, 9 + length);
            }
        }
    }

    std::optional<std::chrono::steady_clock::time_point> firstPing;
    std::optional<std::chrono::steady_clock::time_point> closed;

private:
    // A frame without payload on stream 0.
    static std::string frame(int type, int flags)
    {
        return std::string({0, 0, 0, char(type), char(flags), 0, 0, 0, 0});
    }
    bool send(const std::string &bytes)
    {
        return write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }

    int fd = -1;
};

// The server's own keepalive, which every other test slows down: a ping a
// second after the connection opens, and the connection dropped a second
// after a ping goes unanswered. The lower bounds are those seconds (a busy
// machine only makes things later); the upper bounds show that a vanished
// client goes within seconds, with a wide margin and still far below the
// values the other tests run with.
TEST(Keepalive, AConnectionThatAnswersNoPingIsDroppedWithinTheServersSeconds)
{
    ASSERT_TRUE(inPrivateNetwork());
    ServerProcess server;
    server.useServersOwnKeepalive();
    ASSERT_TRUE(server.start()) << "server did not come up";

    SilentClient client;
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.open());
    client.readUntilClosed(30s);
    ASSERT_TRUE(client.firstPing) << "no ping";
    ASSERT_TRUE(client.closed) << "still open";

    const auto ms = [](auto duration) { return std::chrono::duration_cast<std::chrono::milliseconds>(duration); };
    EXPECT_GE(ms(*client.firstPing - opened), 950ms);
    EXPECT_LE(ms(*client.firstPing - opened), 10s);
    EXPECT_GE(ms(*client.closed - opened), 1950ms);
    EXPECT_LE(ms(*client.closed - *client.firstPing), 10s);
    EXPECT_TRUE(server.isRunning());
}

// Opens a connection to the server, sends opening and then nothing more,
// reading what comes; how long it took the server to close it, or nothing
// when it was still open after timeout.
std::optional<std::chrono::milliseconds> closedAfter(const std::string &opening, std::chrono::milliseconds timeout)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(23);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto opened = std::chrono::steady_clock::now();
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || write(fd, opening.data(), opening.size()) != ssize_t(opening.size())) {
        ADD_FAILURE() << "cannot connect";
        if (fd >= 0)
            close(fd);
        return std::nullopt;
    }
    std::optional<std::chrono::milliseconds> closed;
    while (!closed && std::chrono::steady_clock::now() < opened + timeout) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0)
            continue;
        char buffer[4096];
        if (read(fd, buffer, sizeof buffer) <= 0)
            closed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
    }
    close(fd);
    return closed;
}

struct Opening {
    const char *name;
    std::string bytes;
};

void PrintTo(const Opening &opening, std::ostream *out)
{
    *out << opening.name;
}

class UnstartedConnection : public ServerTest, public testing::WithParamInterface<Opening>
{
};

// A connection that does not start HTTP/2 within a few seconds is dropped,
// so that idle connections cannot hold the server's files; gRPC's own
// wait is two minutes. The bound is the claim, with a wide margin.
TEST_P(UnstartedConnection, IsDroppedWithinSeconds)
{
    const auto closed = closedAfter(GetParam().bytes, 60s);
    ASSERT_TRUE(closed) << "still open after a minute";
    EXPECT_LE(*closed, 30s);
    EXPECT_TRUE(server.isRunning());
}

INSTANTIATE_TEST_SUITE_P(Service, UnstartedConnection,
                         testing::Values(Opening{"Silent", ""},
                                         Opening{"PrefaceWithoutSettings", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The port takes IPv6 clients as well as IPv4 ones.
TEST_F(Service, AClientOverIpv6IsServed)
{
    auto ipv6 = Rpc::Tazro::NewStub(makeChannel("[::1]:23"));
    EXPECT_TRUE(versionAnswers(ipv6.get()));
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
    // Only a server that does not end at all fails these waits. The
    // output may still be on its way when the process has been reaped.
    const int code = server.waitForExit(60s);
    const std::string text = "Failed to start server!";
    EXPECT_TRUE(server.waitForLog(text, 60s));
    std::string log;
    for (const auto &line : server.logLines())
        log += line + "\n";
    EXPECT_GT(code, 0) << "exit code; the server said:\n" << log;
    EXPECT_NE(code, 128 + SIGKILL);

    bool said = false;
    for (const auto &line : server.logLines())
        said = said || (line.size() > 14 + text.size() && line[0] == '['
                        && line.compare(line.size() - text.size(), text.size(), text) == 0);
    EXPECT_TRUE(said) << log;
}

} // namespace
