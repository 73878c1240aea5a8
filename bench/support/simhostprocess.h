#pragma once

#include "childprocess.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tazro::bench {

// Simulated controllers in a process of their own (bench_simhost), each on
// a second host joined to the benchmark's namespace. Every request waits
// for its answer a bounded time.
class SimHostProcess
{
public:
    struct Burst {
        long long sent = 0;
        long long elapsedUs = 0;
        long long failed = 0;
    };

    bool start(int count, std::string *error);
    void stop() { m_process.stop(); }
    pid_t pid() const { return m_process.pid(); }

    int count() const { return int(m_addresses.size()); }
    const std::string &address(int index) const { return m_addresses.at(size_t(index)); }

    // The reply to a command, sent delayMs after the command came.
    bool setReply(int index, const std::string &command, const std::string &reply, int delayMs = 0);
    // The command gets no answer at all.
    bool setSilent(int index, const std::string &command);
    // Commands the controller has received so far; -1 when it did not say.
    long commands(int index);
    // Waits until the controller has received more than before commands.
    bool waitForCommands(int index, long before, std::chrono::milliseconds timeout);
    // Sends count sequence-numbered messages at rate per second to where
    // the controller routes messages; returns when they all went.
    std::optional<Burst> burst(int index, const std::string &tag, int rate, long long count);

private:
    std::optional<std::string> ask(const std::vector<std::string> &fields, std::chrono::milliseconds timeout);
    bool askOk(const std::vector<std::string> &fields);

    ChildProcess m_process;
    bool m_lost = false;
    std::vector<std::string> m_addresses;
};

} // namespace tazro::bench
