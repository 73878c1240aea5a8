// Floods of idle client connections, far more than the server's files
// allow, at a high open-file limit. Side by side in one run: a client's
// call round trip on a connection opened before, at rest and while a flood
// holds its connections; then how long after each flood a new client is
// served. The server must not end, and new clients must be served after
// every flood.
//
//   bench_flood [connections] [rounds] [file-limit]   (defaults 20200, 2 and 20000)
#include "benchsetup.h"
#include "idleconnections.h"
#include "series.h"
#include "serverprocess.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tazro::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int callsPerSample = 200;
// A new client not served within this after a flood has ended is a failure.
constexpr std::chrono::seconds servedWithin(10);

int fail(const std::string &what)
{
    std::fprintf(stderr, "flood: %s\n", what.c_str());
    return 1;
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool version(Rpc::Tazro::Stub *stub, std::chrono::milliseconds deadline, bool waitForReady = false)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    context.set_wait_for_ready(waitForReady);
    Rpc::VersionResponse response;
    return stub->Version(&context, {}, &response).ok();
}

bool measure(Series *series, Rpc::Tazro::Stub *stub)
{
    for (int i = 0; i < callsPerSample; ++i) {
        const auto start = Clock::now();
        if (!version(stub, std::chrono::seconds(5)))
            return false;
        series->micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return true;
}

// Room for this process's own end of every connection, raising the hard
// limit too where that is allowed (as root); fewer connections otherwise.
int connectionsWithin(int wanted)
{
    const rlim_t needed = rlim_t(wanted) + 256;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < needed) {
        rlimit raised{needed, std::max(needed, files.rlim_max)};
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            raised = {files.rlim_max, files.rlim_max};
            setrlimit(RLIMIT_NOFILE, &raised);
        }
        getrlimit(RLIMIT_NOFILE, &files);
    }
    return int(std::min<rlim_t>(rlim_t(wanted), files.rlim_cur > 256 ? files.rlim_cur - 256 : 0));
}

} // namespace

int main(int argc, char **argv)
{
    const int wanted = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 60000) : 20200;
    const int rounds = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 10) : 2;
    const rlim_t fileLimit = argc > 3 ? rlim_t(std::clamp(std::atoi(argv[3]), 64, 1 << 20)) : 20000;

    std::string error;
    // Per round: a flood set up and answered (the kernel retries a
    // connection it had no room for after a second or more), the calls,
    // and a new client.
    if (!enterBenchNetwork(30 + rounds * 60, &error))
        return fail(error);
    const int connections = connectionsWithin(wanted);
    if (connections < wanted)
        std::fprintf(stderr, "flood: only %d connections fit this process's files\n", connections);

    tazro::test::ServerProcess server;
    server.setFileLimit(fileLimit);
    if (!server.start())
        return fail("server did not come up");
    auto client = Rpc::Tazro::NewStub(tazro::test::makeChannel(server.target()));
    Series warmUp{"warm-up", {}};
    if (!measure(&warmUp, client.get()))
        return fail("the server does not answer");

    std::printf("%d idle connections a round, server file limit %llu (microseconds, milliseconds)\n",
                connections, static_cast<unsigned long long>(fileLimit));
    std::printf("%5s %8s %8s %10s %9s %9s %9s %9s %9s %11s\n", "round", "taken", "closed", "answered", "rest p50",
                "flood p50", "rest p99", "flood p99", "p50 x", "new client");
    for (int round = 1; round <= rounds; ++round) {
        Series rest{"rest", {}}, flooded{"flood", {}};
        if (!measure(&rest, client.get()))
            return fail("a call at rest failed");

        tazro::test::IdleConnections flood;
        const auto started = Clock::now();
        if (!flood.open("127.0.0.1", 23, connections))
            return fail("cannot open the connections");
        const bool answered = flood.waitConnected(std::chrono::seconds(40)) && flood.waitAnswered(std::chrono::seconds(20));
        const double answeredMs = millisecondsSince(started);
        if (!server.isRunning())
            return fail("the server ended during the flood");
        if (!measure(&flooded, client.get()))
            return fail("a call on an open connection failed during the flood");

        const int taken = flood.spoken();
        const int refused = flood.closed();
        flood.close();
        const auto closed = Clock::now();
        auto fresh = Rpc::Tazro::NewStub(tazro::test::makeChannel(server.target()));
        if (!version(fresh.get(), servedWithin, true))
            return fail("a new client was not served within 10 s of the flood's end");
        const double newClientMs = millisecondsSince(closed);
        if (!server.isRunning())
            return fail("the server ended after the flood");

        std::printf("%5d %8d %8d %10s %9.0f %9.0f %9.0f %9.0f %9.2f %11.1f\n", round, taken, refused,
                    answered ? std::to_string(int(answeredMs)).c_str() : "not all", rest.percentile(50),
                    flooded.percentile(50), rest.percentile(99), flooded.percentile(99),
                    flooded.percentile(50) / rest.percentile(50), newClientMs);
        std::fflush(stdout);
    }
    std::printf("server RSS after the floods: %ld KiB\n", server.residentKilobytes());
    server.stop();
    return 0;
}
