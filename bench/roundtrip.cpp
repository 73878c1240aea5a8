// Command round trip through the server, against its two parts measured on
// their own, side by side in one run:
//   server  - a Commands stream through the server binary to a simulated
//             controller (gRPC, controller thread, TCP, simulator);
//   direct  - the same command sent straight to the simulator over TCP;
//   echo    - a bare gRPC bidirectional echo on the same library.
// The server's overhead is what its round trip costs beyond direct + echo.
// Runs in network namespaces of its own, like the tests.
#include "commandstream.h"
#include "ethernetcontrollersim.h"
#include "netns.h"
#include "serverprocess.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tazro::test;
using Clock = std::chrono::steady_clock;

namespace {

const char command[] = "MG 1";
const char reply[] = " 1.0000\r\n:";

// A gRPC service whose Commands stream answers every request with its own
// command bytes: the library's round trip and nothing else.
class EchoService : public Rpc::Tazro::CallbackService
{
    class Reactor : public grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse>
    {
    public:
        Reactor() { StartRead(&m_request); }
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

public:
    grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse> *Commands(
        grpc::CallbackServerContext *) override
    {
        return new Reactor;
    }
};

// A plain TCP client of the simulator.
class DirectLink
{
public:
    explicit DirectLink(const std::string &address)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(23);
        inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
        const int on = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        timeval timeout{2, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (connect(m_fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~DirectLink()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

    // Sends the command and reads up to the end mark.
    bool roundTrip()
    {
        const std::string out = std::string(command) + "\r";
        if (send(m_fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size()))
            return false;
        char buffer[256];
        for (;;) {
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            const char last = buffer[n - 1];
            if (last == ':' || last == '?')
                return true;
        }
    }

private:
    int m_fd = -1;
};

struct Series {
    const char *name;
    std::vector<double> micros;

    double percentile(double p) const
    {
        std::vector<double> sorted = micros;
        std::sort(sorted.begin(), sorted.end());
        const size_t index = std::min(sorted.size() - 1, size_t(p / 100.0 * double(sorted.size())));
        return sorted[index];
    }
};

template <typename Trip>
bool measure(Series &series, int count, Trip trip)
{
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!trip())
            return false;
        series.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return true;
}

int fail(const char *what)
{
    std::fprintf(stderr, "roundtrip: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int perRound = argc > 2 ? std::max(10, std::atoi(argv[2])) : 200;

    std::string error;
    if (!enterPrivateNetwork(&error))
        return fail(error.c_str());
    QCoreApplication app(argc, argv);

    PeerHost host;
    if (!host.isValid())
        return fail("cannot make the second host");
    EthernetControllerSim sim(host);
    if (!sim.start())
        return fail("cannot start the controller simulator");
    sim.setReply(command, reply);

    ServerProcess server;
    if (!server.start())
        return fail("server did not come up");
    auto stub = server.stub();
    CommandStream stream(stub.get(), host.peerAddress(), std::chrono::minutes(30));
    if (!stream.open())
        return fail("cannot open a Commands stream");

    DirectLink direct(host.peerAddress());
    if (!direct.ok())
        return fail("cannot reach the simulator directly");

    EchoService echo;
    grpc::ServerBuilder builder;
    int echoPort = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &echoPort);
    builder.RegisterService(&echo);
    auto echoServer = builder.BuildAndStart();
    if (!echoServer)
        return fail("cannot start the echo server");
    auto echoStub = Rpc::Tazro::NewStub(makeChannel("127.0.0.1:" + std::to_string(echoPort)));
    CommandStream echoStream(echoStub.get(), "echo", std::chrono::minutes(30));

    auto serverTrip = [&] { return stream.send(command, "\r", 2000).value_or("") == reply; };
    auto directTrip = [&] { return direct.roundTrip(); };
    auto echoTrip = [&] { return echoStream.send(command).value_or("") == command; };

    // Warm up every path, then measure in alternating rounds so that drift
    // of the machine's load falls on all three alike.
    Series serverSeries{"server", {}}, directSeries{"direct", {}}, echoSeries{"echo", {}};
    Series warm{"warm", {}};
    if (!measure(warm, 50, serverTrip) || !measure(warm, 50, directTrip) || !measure(warm, 50, echoTrip))
        return fail("a warm-up round trip failed");
    for (int round = 0; round < rounds; ++round) {
        if (!measure(serverSeries, perRound, serverTrip))
            return fail("a round trip through the server failed");
        if (!measure(directSeries, perRound, directTrip))
            return fail("a direct round trip failed");
        if (!measure(echoSeries, perRound, echoTrip))
            return fail("an echo round trip failed");
    }

    std::printf("command round trip, %d samples each (microseconds)\n", rounds * perRound);
    std::printf("%-8s %10s %10s\n", "path", "p50", "p99");
    for (const Series *s : {&serverSeries, &directSeries, &echoSeries})
        std::printf("%-8s %10.1f %10.1f\n", s->name, s->percentile(50), s->percentile(99));
    for (double p : {50.0, 99.0}) {
        const double parts = directSeries.percentile(p) + echoSeries.percentile(p);
        std::printf("p%.0f ratio server / (direct + echo): %.2f\n", p, serverSeries.percentile(p) / parts);
    }

    stream.finish();
    echoStream.finish();
    echoServer->Shutdown();
    server.stop();
    return 0;
}
