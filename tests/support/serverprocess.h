#pragma once

#include "tazro.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tazro::test {

class PeerHost;

// The real server binary, started in the test's own network namespace (or
// in a peer host's, for a second server on the network). Its
// standard output is kept line by line for assertions; it gets a settings
// folder of its own, removed again when the process object goes.
class ServerProcess
{
public:
    explicit ServerProcess(const PeerHost *host = nullptr);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // The open-file limit (soft and hard) the binary starts with; the
    // caller's when never set.
    void setFileLimit(rlim_t limit) { m_fileLimit = limit; }

    // Starts the binary; with waitUntilServing, returns true only once its
    // health service answers SERVING (false if it exits or times out first).
    // The timeout only guards against a server that never comes up: on a
    // loaded machine loading the binary alone took more than 15 s.
    bool start(bool waitUntilServing = true,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Asks the server to stop (SIGTERM, then SIGKILL) and reaps it.
    void stop();

    // Tests run the server with a slow client keepalive (a ping every 20 s,
    // a minute to answer), so a client that a busy machine leaves
    // unscheduled for a second is not dropped. A test of the keepalive
    // itself asks, before start(), for the server's own values.
    void useServersOwnKeepalive() { m_ownKeepalive = true; }

    // A variable of the server's environment, beyond the test's own and
    // the ones set above; it holds for every later start().
    void setEnvironment(const std::string &name, const std::string &value) { m_environment[name] = value; }
    // The binary to start in place of the one built with the tests (a
    // benchmark compares an older build side by side).
    void setProgram(const std::string &path) { m_program = path; }

    bool isRunning();
    pid_t pid() const { return m_pid; }
    // Waits for the process to end; returns its exit code, or -1 when it
    // did not end in time, or 128 + signal when a signal ended it.
    int waitForExit(std::chrono::milliseconds timeout);

    std::vector<std::string> logLines() const;
    // Waits until a log line contains text; true when one did.
    bool waitForLog(const std::string &text, std::chrono::milliseconds timeout);
    // The server's threads whose name is name (from /proc).
    int threadsNamed(const std::string &name) const;
    // The server's resident memory in KiB (VmRSS in /proc); -1 when it
    // cannot be read.
    long residentKilobytes() const;
    // The processor time the server has used so far, user and system
    // together, in seconds (utime and stime in /proc); -1 when it cannot be
    // read.
    double cpuSeconds() const;

    std::string target() const;
    // The folder that holds its settings (Quarn/tazro.conf inside), there
    // before the server starts so a test can store settings first.
    const std::string &configDir() const { return m_configDir; }
    std::string settingsFile() const { return m_configDir + "/Quarn/tazro.conf"; }

    std::shared_ptr<grpc::Channel> channel();
    std::unique_ptr<Rpc::Tazro::Stub> stub();

private:
    void readOutput(int fd);

    const PeerHost *m_host = nullptr;
    bool m_ownKeepalive = false;
    std::map<std::string, std::string> m_environment;
    std::string m_program;
    std::string m_configDir;
    rlim_t m_fileLimit = 0;
    pid_t m_pid = -1;
    int m_exitCode = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::shared_ptr<grpc::Channel> m_channel;
};

// A channel to target that never goes through a proxy from the environment.
std::shared_ptr<grpc::Channel> makeChannel(const std::string &target);

// True when the health service at target answers SERVING for the whole server.
bool healthServing(const std::shared_ptr<grpc::Channel> &channel,
                   std::chrono::milliseconds deadline = std::chrono::milliseconds(500));

// A client context that names a controller in the "address" metadata.
std::unique_ptr<grpc::ClientContext> contextFor(const std::string &address,
                                                std::chrono::milliseconds deadline = std::chrono::seconds(30));

} // namespace tazro::test
