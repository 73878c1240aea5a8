// One controller must not hold up another. A fast controller's round trip
// through the server is measured alone and while a second controller keeps
// its streams waiting, in alternating phases of one run:
//   silent - the neighbour never answers (each command waits up to a
//            second for the reply the one before still owes, then a new
//            link, then its own 1 s timeout);
//   slow   - the neighbour answers each command after 1 s.
// The neighbour has several client streams, so calls to it also queue.
//
//   bench_isolation [commands] [rounds] [neighbour-streams]
//                                              (defaults 2000, 3 and 2)
#include "benchsetup.h"
#include "commandclient.h"
#include "series.h"
#include "serverprocess.h"
#include "simhostprocess.h"
#include "stallguard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tazro::bench;
using Clock = std::chrono::steady_clock;

namespace {

const char fastCommand[] = "MG 1";
const char fastReply[] = " 1.0000\r\n:";
const char slowCommand[] = "MG 2";
const char silentCommand[] = "MG 3";
constexpr int neighbourMs = 1000;

int fail(const std::string &what)
{
    std::fprintf(stderr, "isolation: %s\n", what.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    const int commands = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int neighbourStreams = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 16) : 2;

    std::string error;
    // Set-up, then per round three phases of the commands (a generous
    // millisecond each) and the neighbour's last calls ending (a silent one
    // takes two seconds with the owed reply's wait before it).
    if (!enterBenchNetwork(60 + rounds * (3 * commands / 1000 + 3 * (neighbourStreams + 2)), &error))
        return fail(error);

    SimHostProcess sims;
    if (!sims.start(2, &error))
        return fail(error);
    if (!sims.setReply(0, fastCommand, fastReply) || !sims.setReply(1, slowCommand, ":", neighbourMs)
        || !sims.setSilent(1, silentCommand))
        return fail("cannot script the simulators");
    tazro::test::ServerProcess server;
    if (!server.start())
        return fail("server did not come up");

    CommandClient fast(server.target(), sims.address(0));
    std::vector<std::unique_ptr<CommandClient>> neighbours;
    for (int i = 0; i < neighbourStreams; ++i)
        neighbours.push_back(std::make_unique<CommandClient>(server.target(), sims.address(1)));
    // The neighbour's calls queue behind each other: one may take all of
    // theirs before it ends, a silent one up to a second for the reply the
    // one before it owes and then its own.
    StallGuard guard(std::chrono::seconds(5) + neighbourStreams * std::chrono::milliseconds(2 * neighbourMs), [&] {
        fast.cancel();
        for (auto &neighbour : neighbours)
            neighbour->cancel();
    });
    if (!fast.open())
        return fail("cannot open a stream to the fast controller");
    for (auto &neighbour : neighbours)
        if (!neighbour->open())
            return fail("cannot open a stream to the neighbour");
    for (int i = 0; i < 100; ++i)
        if (fast.send(fastCommand).value_or("") != fastReply)
            return fail("a warm-up command failed");

    // K fast commands, timed; false when one failed.
    auto measure = [&](Series &series) {
        for (int i = 0; i < commands; ++i) {
            const auto start = Clock::now();
            if (fast.send(fastCommand).value_or("") != fastReply)
                return false;
            guard.tick();
            series.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        return true;
    };
    // The same while every neighbour stream sends command after command.
    auto measureBeside = [&](Series &series, const char *command) {
        std::atomic<bool> stop{false}, failed{false};
        const long before = sims.commands(1);
        // The silent one is answered empty when its time is up; the slow
        // one's answer must not miss its time by a hair.
        const int timeout = command == std::string(silentCommand) ? neighbourMs : 3 * neighbourMs;
        std::vector<std::thread> threads;
        for (auto &neighbour : neighbours) {
            threads.emplace_back([&, client = neighbour.get()] {
                while (!stop) {
                    if (!client->send(command, timeout)) {
                        failed = true;
                        return;
                    }
                    guard.tick();
                }
            });
        }
        // The neighbour is busy before the clock starts.
        bool ok = before >= 0 && sims.waitForCommands(1, before, std::chrono::seconds(5)) && measure(series);
        stop = true;
        for (auto &thread : threads)
            thread.join();
        return ok && !failed;
    };

    Series alone{"alone", {}}, silent{"silent", {}}, slow{"slow (1 s)", {}};
    for (int round = 0; round < rounds; ++round) {
        if (!measure(alone))
            return fail("a command to the fast controller failed, alone");
        if (!measureBeside(silent, silentCommand))
            return fail("a command failed beside a silent controller");
        if (!measureBeside(slow, slowCommand))
            return fail("a command failed beside a slow controller");
    }

    std::printf("fast controller's round trip beside a neighbour with %d busy streams, %d samples each (us)\n",
                neighbourStreams, rounds * commands);
    std::printf("%-12s %9s %9s %10s %12s\n", "neighbour", "p50", "p99", "max", "p99 / alone");
    for (const Series *s : {&alone, &silent, &slow})
        std::printf("%-12s %9.1f %9.1f %10.1f %12.2f\n", s->name.c_str(), s->percentile(50), s->percentile(99),
                    s->percentile(100), s->percentile(99) / alone.percentile(99));
    std::fflush(stdout);

    fast.close();
    for (auto &neighbour : neighbours)
        neighbour->close();
    server.stop();
    return 0;
}
