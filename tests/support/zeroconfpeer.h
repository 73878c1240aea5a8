#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tazro::test {

class PeerHost;

// An mDNS implementation that is not ours (python3-zeroconf) on the peer side
// of a PeerHost, on the peer's address. Commands go to it line by line and
// its reports are kept line by line (see zeroconfpeer.py).
class ZeroconfPeer
{
public:
    explicit ZeroconfPeer(const PeerHost &host);
    ~ZeroconfPeer();
    ZeroconfPeer(const ZeroconfPeer &) = delete;
    ZeroconfPeer &operator=(const ZeroconfPeer &) = delete;

    // Starts the peer and waits until it is ready.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    void send(const std::string &command);
    // Waits until a reported line starts with prefix; returns it, or an
    // empty string when none came in time.
    std::string waitForLine(const std::string &prefix, std::chrono::milliseconds timeout);
    std::vector<std::string> lines() const;

private:
    void readOutput(int fd);

    const PeerHost &m_host;
    pid_t m_pid = -1;
    int m_input = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

} // namespace tazro::test
