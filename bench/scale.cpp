// Many controllers at once: one client Commands stream per controller, each
// sending its next command as soon as the last is answered, through the
// server and through bench_forwarder (the least a relay does) in turn.
// Prints commands per second, p50/p99, each process's CPU time per command
// (user + system, from /proc/<pid>/stat), its RSS and thread count.
//
//   bench_scale [seconds] [controllers...]      (defaults 2 and 1 8 32 64)
#include "benchsetup.h"
#include "commandclient.h"
#include "listeningprocess.h"
#include "processusage.h"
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

// The command every stream sends. main scripts each simulator to answer it with reply, and a
// command counts as done only when the answer equals reply exactly.
const char command[] = "MG 1";
// The exact answer that is expected. Any other text, or no answer at all, fails the load.
const char reply[] = " 1.0000\r\n:";
// The number of commands each stream sends before timing starts, so the cost of opening the stream
// stays out of the measured rate and CPU.
constexpr int warmUpCommands = 20;
// The stall limit given to the StallGuard. run also uses it, in seconds, in its error text when
// the guard has stalled.
constexpr std::chrono::seconds stallLimit(5);

// The result of one run through one path. It holds the commands counted over all streams, the wall
// time from go until after the joins, the merged latencies, the CPU seconds pid used in that span,
// pid's usage afterwards, and an error that is non-empty only on failure.
struct Load {
    long commands = 0;
    double seconds = 0;
    Series latency;
    double cpuSeconds = 0;
    ProcessUsage after;
    std::string error;

    // Returns zero when no time passed, so a failed run still prints without dividing by zero.
    double perSecond() const { return seconds > 0 ? commands / seconds : 0; }
    // For example, 0.5 CPU seconds over 100000 commands gives 0.5 * 1e6 / 100000 = 5 microseconds
    // a command.
    double cpuMicrosPerCommand() const { return commands > 0 ? cpuSeconds * 1e6 / commands : 0; }
};

// Opens one stream per address to target, warms them up, then runs them
// flat out for the given time while pid's CPU time is counted.
Load run(const std::string &target, const std::vector<std::string> &addresses, double seconds, pid_t pid)
{
    Load load;
    std::vector<std::unique_ptr<CommandClient>> clients;
    for (const auto &address : addresses)
        clients.push_back(std::make_unique<CommandClient>(target, address));
    // Set by any stream that fails or by the stall callback. Every thread's loop and main's waits
    // check it, so one failure ends all streams.
    std::atomic<bool> failed{false};
    // The callback captures clients by reference. Cancelling makes the waits of every stream
    // return, which unblocks threads stuck in send.
    StallGuard guard(stallLimit, [&] {
        failed = true;
        for (auto &client : clients)
            client->cancel();
    });

    // Each stream has its own Series and count. Only that stream's thread writes them, and run
    // reads them only after join, so no lock is needed.
    const size_t n = clients.size();
    std::vector<Series> series(n);
    std::vector<long> counts(n, 0);
    // ready is incremented even by a thread whose warm-up failed, so main's wait for all streams
    // still ends.
    std::atomic<size_t> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        // Only i is captured by value. Everything else is captured by reference, which stays valid
        // because run joins every thread before returning.
        threads.emplace_back([&, i] {
            CommandClient &client = *clients[i];
            bool ok = client.open();
            for (int k = 0; ok && k < warmUpCommands; ++k) {
                // value_or("") turns a missing answer into a mismatch, so a timeout fails the same
                // way as a wrong reply.
                ok = client.send(command).value_or("") == reply;
                guard.tick();
            }
            if (!ok)
                failed = true;
            ++ready;
            while (!go)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            while (ok && !stop && !failed) {
                // Latency is timed from send to the matching answer. A failed command is neither
                // timed nor counted.
                const auto start = Clock::now();
                ok = client.send(command).value_or("") == reply;
                if (!ok) {
                    failed = true;
                    break;
                }
                guard.tick();
                series[i].micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                ++counts[i];
            }
        });
    }
    // Every stream open and warm before the clock starts.
    while (ready < n && !failed)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Sampled after all streams are warm and just before go, so warm-up and connection CPU are not
    // charged to the load.
    const ProcessUsage before = ProcessUsage::of(pid);
    const auto start = Clock::now();
    go = true;
    // Polls every 10 ms, so the load can run up to about 10 ms past seconds. It ends early on
    // failure.
    while (!failed && Clock::now() - start < std::chrono::duration<double>(seconds))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    // Wait for the commands in flight; the guard still bounds it.
    for (auto &thread : threads)
        thread.join();
    load.after = ProcessUsage::of(pid);
    // Measured after the joins, so the commands still in flight when stop was set count in both
    // the time and the total.
    load.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // pid's CPU for the load is the difference between its totals before and after.
    load.cpuSeconds = load.after.cpuSeconds - before.cpuSeconds;
    for (size_t i = 0; i < n; ++i) {
        load.commands += counts[i];
        load.latency.append(series[i]);
    }
    // The error tells a stall, where the guard fired, apart from a wrong or missing reply.
    if (failed)
        load.error = guard.stalled() ? "no answer for " + std::to_string(stallLimit.count()) + " s"
                                     : "a command failed";
    // Streams end as a client would end them; the guard bounds that too.
    for (auto &client : clients) {
        // After a failure a stream may still be stuck, so it is cancelled before close waits for
        // its end.
        if (failed)
            client->cancel();
        client->close();
        guard.tick();
    }
    return load;
}

// Prints one table row. The last column is the threads under load minus the idle count; for
// example, 70 threads against 6 idle prints +64.
void print(int controllers, const char *path, const Load &load, int idleThreads)
{
    std::printf("%11d  %-9s %9.0f %8.1f %8.1f %9.1f %8.1f %7d %+7d\n", controllers, path, load.perSecond(),
                load.latency.percentile(50), load.latency.percentile(99), load.cpuMicrosPerCommand(),
                load.after.rssKb / 1024.0, load.after.threads, load.after.threads - idleThreads);
    std::fflush(stdout);
}

int fail(const std::string &what)
{
    std::fprintf(stderr, "scale: %s\n", what.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    // atof of text that is not a number gives 0, so the floor of 0.2 s also covers bad input.
    const double seconds = argc > 1 ? std::max(0.2, std::atof(argv[1])) : 2.0;
    std::vector<int> sizes;
    // Sizes are clamped to 1 to 250: for example, "300" becomes 250, and "0" or "x" becomes 1.
    for (int i = 2; i < argc; ++i)
        sizes.push_back(std::clamp(std::atoi(argv[i]), 1, 250));
    if (sizes.empty())
        sizes = {1, 8, 32, 64};
    // Simulators are started for the largest size only. Each smaller size uses the first n of
    // them.
    const int most = *std::max_element(sizes.begin(), sizes.end());

    // The budget below is 90 s plus one second per simulator for set-up, plus, for each size, two
    // loads of seconds each and 20 s of margin. For example, the defaults give 90 + 64 + int(4 *
    // 24) = 250 s.
    std::string error;
    // Set-up (hosts take a while), then two loads a size with margins.
    if (!enterBenchNetwork(90 + most + int(sizes.size() * (2 * seconds + 20)), &error))
        return fail(error);

    SimHostProcess sims;
    if (!sims.start(most, &error))
        return fail(error);
    // Every simulator from 0 to most - 1 is scripted, since any size may address all of them.
    for (int i = 0; i < most; ++i)
        if (!sims.setReply(i, command, reply))
            return fail("cannot script the simulators");

    ListeningProcess forwarder;
    if (!forwarder.start("bench_forwarder", &error))
        return fail(error);
    tazro::test::ServerProcess server;
    if (!server.start())
        return fail("server did not come up");
    // Sampled before any load, so each row's thread increase is measured against the process at
    // rest.
    const ProcessUsage serverIdle = ProcessUsage::of(server.pid());
    const ProcessUsage forwarderIdle = ProcessUsage::of(forwarder.pid());

    std::printf("closed loop, one stream a controller, %.1f s a load; CPU is the relay process's own\n", seconds);
    std::printf("idle threads: server %d, forwarder %d; \"+thr\" is threads under load beyond that\n",
                serverIdle.threads, forwarderIdle.threads);
    std::printf("%11s  %-9s %9s %8s %8s %9s %8s %7s %7s\n", "controllers", "path", "cmds/s", "p50 us", "p99 us",
                "cpu us/cmd", "rss MB", "threads", "+thr");
    // Keeps both loads of a size together for the ratio table printed at the end.
    struct Row {
        int controllers;
        Load server, forwarder;
    };
    std::vector<Row> rows;
    for (int n : sizes) {
        std::vector<std::string> addresses;
        for (int i = 0; i < n; ++i)
            addresses.push_back(sims.address(i));
        // The server path runs first and the forwarder second, on the same simulators, each
        // counting CPU for its own pid.
        Row row{n, run(server.target(), addresses, seconds, server.pid()), {}};
        print(n, "server", row.server, serverIdle.threads);
        // The row is printed before the check, so the failing load's partial numbers are still
        // shown.
        if (!row.server.error.empty())
            return fail("through the server with " + std::to_string(n) + " controllers: " + row.server.error);
        row.forwarder = run(forwarder.target(), addresses, seconds, forwarder.pid());
        print(n, "forwarder", row.forwarder, forwarderIdle.threads);
        if (!row.forwarder.error.empty())
            return fail("through the forwarder with " + std::to_string(n) + " controllers: " + row.forwarder.error);
        rows.push_back(std::move(row));
    }

    // Each column is the server's value over the forwarder's. For cmds/s, above 1 means the server
    // is faster; for latency and CPU, above 1 means the server costs more.
    std::printf("\nserver / forwarder\n%11s  %9s %8s %8s %10s\n", "controllers", "cmds/s", "p50", "p99", "cpu/cmd");
    for (const Row &row : rows) {
        // Yields 0 when the forwarder's value is 0, for example when it answered no commands.
        const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("%11d  %9.2f %8.2f %8.2f %10.2f\n", row.controllers,
                    ratio(row.server.perSecond(), row.forwarder.perSecond()),
                    ratio(row.server.latency.percentile(50), row.forwarder.latency.percentile(50)),
                    ratio(row.server.latency.percentile(99), row.forwarder.latency.percentile(99)),
                    ratio(row.server.cpuMicrosPerCommand(), row.forwarder.cpuMicrosPerCommand()));
    }
    std::fflush(stdout);
    server.stop();
    return 0;
}
