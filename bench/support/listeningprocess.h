#pragma once

#include "childprocess.h"

#include <string>

namespace tazro::bench {

// A gRPC peer of ours (bench_forwarder, bench_echo) in a process of its
// own, listening on a loopback port it reports when it is up.
class ListeningProcess
{
public:
    bool start(const std::string &program, std::string *error);
    void stop() { m_process.stop(); }
    pid_t pid() const { return m_process.pid(); }
    std::string target() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    ChildProcess m_process;
    int m_port = 0;
};

} // namespace tazro::bench
