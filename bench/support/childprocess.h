#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tazro::bench {

// A program run beside the benchmark in a process of its own, in the
// benchmark's network namespace, spoken to by lines on its standard input
// and output. Every read waits at most the time given; the process ends
// with the benchmark (deathSignal) and when this object goes.
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool start(const std::vector<std::string> &argv, int deathSignal = SIGKILL);
    // Closes its input (a program of ours takes that as the sign to end),
    // then asks, then forces, waiting at most grace for each step.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

    pid_t pid() const { return m_pid; }
    bool isRunning();

    bool writeLine(const std::string &line);
    // The next line without its newline; nothing when none came in time or
    // the program ended.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Writes a request and reads its answer.
    std::optional<std::string> ask(const std::string &line, std::chrono::milliseconds timeout);

private:
    bool waitForExit(std::chrono::milliseconds timeout);

    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_pending;
};

} // namespace tazro::bench
