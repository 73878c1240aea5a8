// Command round trip through the server, against its parts and a reference
// relay, side by side in one run; every program measured is a process of
// its own:
//   server    - a Commands stream through the server binary to a simulated
//               controller (gRPC, the server's threads, TCP, simulator);
//   forwarder - the same through bench_forwarder, the least a relay from a
//               Commands stream to a TCP link does;
//   direct    - the same command sent straight to the simulator over TCP;
//   echo      - a bare gRPC echo of the Commands stream (bench_echo);
//   other     - when a path is given, the same through that server binary (an
//               older build, to see a change side by side). The two servers
//               share the port, so with it each runs only for its own part of
//               every round, started afresh.
//
//   bench_roundtrip [rounds] [per-round] [other-server]      (defaults 10 and 200)
#include "benchsetup.h"
#include "commandclient.h"
#include "listeningprocess.h"
#include "series.h"
#include "serverprocess.h"
#include "simhostprocess.h"
#include "stallguard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <string>

using namespace tazro::bench;
using Clock = std::chrono::steady_clock;

namespace {

const char command[] = "MG 1";
const char reply[] = " 1.0000\r\n:";
// A path that has not completed a trip for this long is given up.
constexpr std::chrono::seconds stallLimit(5);

// A plain TCP client of the simulator; every wait is bounded by the
// socket's timeouts.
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
        setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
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
        std::string in;
        char buffer[256];
        for (;;) {
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            in.append(buffer, size_t(n));
            if (in.back() == ':' || in.back() == '?')
                return in == reply;
        }
    }

private:
    int m_fd = -1;
};

template <typename Trip>
bool measure(Series *series, int count, Trip trip, StallGuard &guard)
{
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!trip())
            return false;
        guard.tick();
        if (series)
            series->micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return true;
}

int fail(const std::string &what)
{
    std::fprintf(stderr, "roundtrip: %s\n", what.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int perRound = argc > 2 ? std::max(10, std::atoi(argv[2])) : 200;
    const std::string other = argc > 3 ? argv[3] : std::string();

    std::string error;
    // Generous: a few seconds of set-up and about a millisecond a trip.
    if (!enterBenchNetwork(60 + rounds * perRound * 4 / 100 + (other.empty() ? 0 : rounds * 20), &error))
        return fail(error);

    SimHostProcess sims;
    if (!sims.start(1, &error))
        return fail(error);
    if (!sims.setReply(0, command, reply))
        return fail("cannot script the simulator");
    const std::string address = sims.address(0);

    ListeningProcess forwarder, echo;
    if (!forwarder.start("bench_forwarder", &error) || !echo.start("bench_echo", &error))
        return fail(error);
    // With another server to compare, each server runs for its own part of a
    // round only; otherwise the one server runs throughout.
    auto server = std::make_unique<tazro::test::ServerProcess>();
    if (!server->start())
        return fail("server did not come up");
    const std::string serverTarget = server->target();
    if (!other.empty())
        server->stop();

    CommandClient serverClient(serverTarget, address);
    CommandClient forwarderClient(forwarder.target(), address);
    CommandClient echoClient(echo.target(), address);
    DirectLink direct(address);
    StallGuard guard(stallLimit, [&] {
        serverClient.cancel();
        forwarderClient.cancel();
        echoClient.cancel();
    });
    if (other.empty() && !serverClient.open())
        return fail("cannot open a Commands stream through the server");
    if (!forwarderClient.open())
        return fail("cannot open a Commands stream through the forwarder");
    if (!direct.ok())
        return fail("cannot reach the simulator directly");

    auto serverTrip = [&] { return serverClient.send(command).value_or("") == reply; };
    auto forwarderTrip = [&] { return forwarderClient.send(command).value_or("") == reply; };
    auto directTrip = [&] { return direct.roundTrip(); };
    auto echoTrip = [&] { return echoClient.send(command).value_or("") == command; };

    // A server of the comparison's, started for one part of a round, warmed
    // up and measured, then stopped again.
    auto serverPart = [&](const std::string &program, Series *series) -> std::string {
        tazro::test::ServerProcess part;
        if (program != "server")
            part.setProgram(program);
        if (!part.start())
            return program + " did not come up";
        CommandClient client(part.target(), address);
        if (!client.open())
            return "cannot open a Commands stream through " + program;
        auto trip = [&] { return client.send(command).value_or("") == reply; };
        const bool measured = measure(nullptr, 50, trip, guard) && measure(series, perRound, trip, guard);
        client.close();
        part.stop();
        return measured ? std::string() : "a round trip through " + program + " failed";
    };

    // Warm up every path, then measure in alternating rounds so that drift
    // of the machine's load falls on all of them alike.
    Series serverSeries{"server", {}}, forwarderSeries{"forwarder", {}};
    Series directSeries{"direct", {}}, echoSeries{"echo", {}}, otherSeries{"other", {}};
    if ((other.empty() && !measure(nullptr, 50, serverTrip, guard)) || !measure(nullptr, 50, forwarderTrip, guard)
        || !measure(nullptr, 50, directTrip, guard) || !measure(nullptr, 50, echoTrip, guard))
        return fail("a warm-up round trip failed");
    for (int round = 0; round < rounds; ++round) {
        if (other.empty()) {
            if (!measure(&serverSeries, perRound, serverTrip, guard))
                return fail("a round trip through the server failed");
        } else {
            for (const auto &[program, series] : {std::pair{std::string("server"), &serverSeries},
                                                  std::pair{other, &otherSeries}}) {
                const std::string failure = serverPart(program, series);
                if (!failure.empty())
                    return fail(failure);
            }
        }
        if (!measure(&forwarderSeries, perRound, forwarderTrip, guard))
            return fail("a round trip through the forwarder failed");
        if (!measure(&directSeries, perRound, directTrip, guard))
            return fail("a direct round trip failed");
        if (!measure(&echoSeries, perRound, echoTrip, guard))
            return fail("an echo round trip failed");
    }

    std::printf("command round trip, %d samples each (microseconds)\n", rounds * perRound);
    std::printf("%-10s %10s %10s\n", "path", "p50", "p99");
    if (!other.empty())
        std::printf("other: %s\n", other.c_str());
    for (const Series *s : {&serverSeries, &otherSeries, &forwarderSeries, &directSeries, &echoSeries}) {
        if (!s->micros.empty())
            std::printf("%-10s %10.1f %10.1f\n", s->name.c_str(), s->percentile(50), s->percentile(99));
    }
    auto parts = [&](double p) { return directSeries.percentile(p) + echoSeries.percentile(p); };
    std::printf("%-28s %7s %7s\n", "ratio", "p50", "p99");
    std::printf("%-28s %7.2f %7.2f\n", "server / (direct + echo)", serverSeries.percentile(50) / parts(50),
                serverSeries.percentile(99) / parts(99));
    std::printf("%-28s %7.2f %7.2f\n", "server / forwarder",
                serverSeries.percentile(50) / forwarderSeries.percentile(50),
                serverSeries.percentile(99) / forwarderSeries.percentile(99));
    std::printf("%-28s %7.2f %7.2f\n", "forwarder / (direct + echo)", forwarderSeries.percentile(50) / parts(50),
                forwarderSeries.percentile(99) / parts(99));
    if (!other.empty())
        std::printf("%-28s %7.2f %7.2f\n", "server / other", serverSeries.percentile(50) / otherSeries.percentile(50),
                    serverSeries.percentile(99) / otherSeries.percentile(99));
    std::fflush(stdout);

    serverClient.close();
    forwarderClient.close();
    echoClient.close();
    server->stop();
    return 0;
}
