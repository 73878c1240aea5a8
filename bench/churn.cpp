// Stream churn: each client opens a Commands stream to its controller, sends
// one command, closes the stream, over and over, one client a controller.
// Every stream makes the relay open a link to the controller of its own (the
// server also says goodbye on it), so this measures what a link costs to
// open and end. Through the server, through bench_forwarder and, when a path
// to another server binary is given (an older build, to see a change side
// by side), through that one too, in alternating rounds. Prints streams per
// second and the relay's CPU time per stream (user + system, from
// /proc/<pid>/stat), and the ratios.
//
//   bench_churn [streams] [controllers] [rounds] [other-server]   (400 8 3, none)
#include "benchsetup.h"
#include "commandstream.h"
#include "listeningprocess.h"
#include "processusage.h"
#include "serverprocess.h"
#include "simhostprocess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tazro::bench::churn {

using Clock = std::chrono::steady_clock;

const char command[] = "MG 1";
const char reply[] = " 1.0000\r\n:";
// Bounds every wait of a stream: a relay that stops answering ends the run.
constexpr std::chrono::seconds streamDeadline(10);

struct Load {
    long streams = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    std::string error;

    void add(const Load &other)
    {
        streams += other.streams;
        seconds += other.seconds;
        cpuSeconds += other.cpuSeconds;
    }
    double perSecond() const { return seconds > 0 ? streams / seconds : 0; }
    double cpuMicrosPerStream() const { return streams > 0 ? cpuSeconds * 1e6 / streams : 0; }
};

// One stream: opened, one command answered, closed; false when the answer
// did not come.
bool oneStream(Rpc::Tazro::Stub *stub, const std::string &address)
{
    tazro::test::CommandStream stream(stub, address, streamDeadline);
    if (!stream.open() || stream.send(command).value_or("") != reply) {
        stream.cancel();
        stream.finish();
        return false;
    }
    // The server ends a stream its client half-closed as cancelled; either
    // way the stream is over once its status is in.
    stream.finish();
    return true;
}

// Each client, on a channel of its own, churns its share of streams to its
// controller while pid's CPU time is counted.
Load run(const std::string &target, const std::vector<std::string> &addresses, int streams, pid_t pid)
{
    const size_t n = addresses.size();
    std::vector<std::unique_ptr<Rpc::Tazro::Stub>> stubs;
    for (size_t i = 0; i < n; ++i) {
        stubs.push_back(Rpc::Tazro::NewStub(tazro::test::makeChannel(target)));
        // The client's connection is up before the clock starts.
        if (!oneStream(stubs.back().get(), addresses[i]))
            return Load{0, 0, 0, "a first stream failed"};
    }
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    const ProcessUsage before = ProcessUsage::of(pid);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            const int share = streams / int(n) + (int(i) < streams % int(n) ? 1 : 0);
            for (int k = 0; k < share && !failed; ++k) {
                if (!oneStream(stubs[i].get(), addresses[i])) {
                    failed = true;
                    break;
                }
                ++done;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    Load load;
    load.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    load.cpuSeconds = ProcessUsage::of(pid).cpuSeconds - before.cpuSeconds;
    load.streams = done;
    if (failed)
        load.error = "a stream failed";
    return load;
}

int fail(const std::string &what)
{
    std::fprintf(stderr, "churn: %s\n", what.c_str());
    return 1;
}

struct Path {
    std::string name;
    // Runs one round's load; the server paths start a server for it.
    std::function<Load()> round;
    Load total;
};

// A server binary started for one round only, so the two builds never hold
// port 23 at once.
Load serverRound(const std::string &program, const std::vector<std::string> &addresses, int streams)
{
    tazro::test::ServerProcess server;
    if (!program.empty())
        server.setProgram(program);
    if (!server.start())
        return Load{0, 0, 0, "server did not come up"};
    Load load = run(server.target(), addresses, streams, server.pid());
    server.stop();
    return load;
}

int main(int argc, char **argv)
{
    const int streams = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 20000) : 400;
    const int controllers = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 64) : 8;
    const int rounds = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 10) : 3;
    const std::string other = argc > 4 ? argv[4] : std::string();

    std::string error;
    // Set-up, then each path's rounds with generous room for a busy machine.
    if (!enterBenchNetwork(90 + controllers + rounds * (other.empty() ? 2 : 3) * (30 + streams / 20), &error))
        return fail(error);

    SimHostProcess sims;
    if (!sims.start(controllers, &error))
        return fail(error);
    std::vector<std::string> addresses;
    for (int i = 0; i < controllers; ++i) {
        if (!sims.setReply(i, command, reply))
            return fail("cannot script the simulators");
        addresses.push_back(sims.address(i));
    }
    ListeningProcess forwarder;
    if (!forwarder.start("bench_forwarder", &error))
        return fail(error);

    std::vector<Path> paths;
    paths.push_back({"server", [&] { return serverRound(std::string(), addresses, streams); }, {}});
    if (!other.empty())
        paths.push_back({"other", [&] { return serverRound(other, addresses, streams); }, {}});
    paths.push_back(
        {"forwarder", [&] { return run(forwarder.target(), addresses, streams, forwarder.pid()); }, {}});

    std::printf("stream churn: open, one command, close; %d streams a round over %d controllers, %d rounds\n",
                streams, controllers, rounds);
    if (!other.empty())
        std::printf("other: %s\n", other.c_str());
    std::printf("%5s  %-9s %10s %14s\n", "round", "path", "streams/s", "cpu us/stream");
    for (int round = 1; round <= rounds; ++round) {
        for (Path &path : paths) {
            const Load load = path.round();
            std::printf("%5d  %-9s %10.0f %14.1f\n", round, path.name.c_str(), load.perSecond(),
                        load.cpuMicrosPerStream());
            std::fflush(stdout);
            if (!load.error.empty())
                return fail("through the " + path.name + ": " + load.error);
            path.total.add(load);
        }
    }

    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const Load &forwarderTotal = paths.back().total;
    std::printf("\nall rounds        streams/s  cpu us/stream  cpu / forwarder\n");
    for (const Path &path : paths)
        std::printf("%-16s %10.0f %14.1f %16.2f\n", path.name.c_str(), path.total.perSecond(),
                    path.total.cpuMicrosPerStream(),
                    ratio(path.total.cpuMicrosPerStream(), forwarderTotal.cpuMicrosPerStream()));
    if (!other.empty())
        std::printf("server / other: cpu %.2f, streams/s %.2f\n",
                    ratio(paths[0].total.cpuMicrosPerStream(), paths[1].total.cpuMicrosPerStream()),
                    ratio(paths[0].total.perSecond(), paths[1].total.perSecond()));
    std::fflush(stdout);
    return 0;
}

} // namespace tazro::bench::churn

int main(int argc, char **argv)
{
    return tazro::bench::churn::main(argc, argv);
}
