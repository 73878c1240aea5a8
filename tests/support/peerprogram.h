#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tazro::test {

// A program that a test runs beside it (a real peer such as a DHCP client),
// with its output kept. Stopped and reaped when the object goes.
class PeerProgram
{
public:
    PeerProgram() = default;
    ~PeerProgram();
    PeerProgram(const PeerProgram &) = delete;
    PeerProgram &operator=(const PeerProgram &) = delete;

    // Starts argv[0] (looked up on PATH) with the other items as arguments.
    bool start(const std::vector<std::string> &argv);
    // Sends SIGTERM, then SIGKILL, and reaps the process.
    void stop();
    // The process, while it runs; -1 otherwise.
    pid_t pid() const { return m_pid; }
    // The exit code once the process has ended within timeout; -1 when it
    // has not, 128 + signal when a signal ended it.
    int waitForExit(std::chrono::milliseconds timeout);
    // Everything it wrote on standard output and error so far.
    std::string output() const;
    // Writes text to its standard input.
    bool send(const std::string &text);
    // Waits until a line of its output starts with prefix; that line, or an
    // empty string when none came within timeout.
    std::string waitForLine(const std::string &prefix, std::chrono::milliseconds timeout);

private:
    std::string findLine(const std::string &prefix) const;

    pid_t m_pid = -1;
    int m_input = -1;
    int m_exitCode = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_output;
};

} // namespace tazro::test
