// Simulated Ethernet controllers in a process of their own, for the
// benchmarks: the programs measured and the simulators must not share a
// process (nor its scheduler queue and allocator). Each controller is on a
// second host of its own (10.200.<n>.2, n from 1), joined by a veth pair to
// the namespace this process was started in.
//
//   bench_simhost <count>
//
// Prints "ready" and the controllers' addresses, then answers one line per
// request line on standard input (fields separated by tabs):
//   reply <i> <command> <bytes> <delayMs>  -> ok
//   silent <i> <command>                   -> ok
//   commands <i>                           -> number of commands received
//   burst <i> <tag> <rate> <count>         -> sent <n> <elapsedUs> <failed>
// and ends, removing its namespaces, when its input closes.
#include "ethernetcontrollersim.h"
#include "lines.h"
#include "messageburst.h"
#include "netns.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace tazro::test;
using namespace tazro::bench;

namespace {

constexpr int maxControllers = 250;
// A burst longer than this is cut short, whatever was asked.
constexpr int burstLimitMs = 60000;

void answer(const std::vector<std::string> &fields)
{
    std::cout << joinFields(fields) << std::endl;
}

void onTerminate(int)
{
    // Nothing here: the signal only breaks the wait for input (no
    // SA_RESTART), so the namespaces are removed on the way out.
}

QByteArray bytesOf(const std::string &text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

} // namespace

int main(int argc, char **argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 1;
    if (count < 1 || count > maxControllers) {
        answer({"error", "controller count must be 1 to " + std::to_string(maxControllers)});
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    QCoreApplication app(argc, argv);

    std::vector<std::unique_ptr<PeerHost>> hosts;
    std::vector<std::unique_ptr<EthernetControllerSim>> sims;
    std::vector<std::string> ready{"ready"};
    for (int i = 0; i < count; ++i) {
        hosts.push_back(std::make_unique<PeerHost>(i + 1));
        if (!hosts.back()->isValid()) {
            answer({"error", "cannot make host " + std::to_string(i + 1)});
            return 1;
        }
        sims.push_back(std::make_unique<EthernetControllerSim>(*hosts.back()));
        if (!sims.back()->start()) {
            answer({"error", "cannot start controller " + std::to_string(i + 1)});
            return 1;
        }
        ready.push_back(hosts.back()->peerAddress());
    }
    answer(ready);

    std::string line;
    while (std::getline(std::cin, line)) {
        const std::vector<std::string> f = splitFields(line);
        const int index = f.size() > 1 ? std::atoi(f[1].c_str()) : -1;
        if (index < 0 || index >= count) {
            answer({"error", "no such controller"});
            continue;
        }
        EthernetControllerSim &sim = *sims[size_t(index)];
        if (f[0] == "reply" && f.size() == 5) {
            sim.setReply(bytesOf(f[2]), EthernetControllerSim::Reply{{bytesOf(f[3]), std::atoi(f[4].c_str())}});
            answer({"ok"});
        } else if (f[0] == "silent" && f.size() == 3) {
            sim.setSilent(bytesOf(f[2]));
            answer({"ok"});
        } else if (f[0] == "commands" && f.size() == 2) {
            answer({std::to_string(sim.commands().size())});
        } else if (f[0] == "burst" && f.size() == 5) {
            const MessageBurst::Result result = MessageBurst::send(
                sim, bytesOf(f[2]), std::atoi(f[3].c_str()), std::atoll(f[4].c_str()), burstLimitMs);
            answer({"sent", std::to_string(result.sent), std::to_string(result.elapsedUs),
                    std::to_string(result.failed)});
        } else {
            answer({"error", "unknown request"});
        }
    }
    // The simulators go before their hosts.
    sims.clear();
    hosts.clear();
    return 0;
}
