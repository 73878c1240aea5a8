#pragma once

#include "peerprogram.h"

#include <chrono>
#include <string>

namespace tazro::test {

class PeerHost;

// An mDNS implementation that is not ours (python3-zeroconf) on the peer side
// of a PeerHost, on the peer's address. Commands go to it line by line and
// it reports line by line (see zeroconfpeer.py).
class ZeroconfPeer
{
public:
    explicit ZeroconfPeer(const PeerHost &host);
    ~ZeroconfPeer();
    ZeroconfPeer(const ZeroconfPeer &) = delete;
    ZeroconfPeer &operator=(const ZeroconfPeer &) = delete;

    // Starts the peer and waits until it is ready: on a loaded machine the
    // interpreter's imports alone took some 25 s.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void send(const std::string &command);
    // Waits until a report starts with prefix; returns it, or an empty
    // string when none came in time.
    std::string waitForLine(const std::string &prefix, std::chrono::milliseconds timeout);

private:
    const PeerHost &m_host;
    PeerProgram m_program;
};

} // namespace tazro::test
