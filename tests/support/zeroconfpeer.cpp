#include "zeroconfpeer.h"

#include "netns.h"

#ifndef TAZRO_ZEROCONF_PEER
#error "TAZRO_ZEROCONF_PEER must name the peer script"
#endif

namespace tazro::test {

ZeroconfPeer::ZeroconfPeer(const PeerHost &host)
    : m_host(host)
{
}

ZeroconfPeer::~ZeroconfPeer()
{
    // A clean close sends the goodbyes; do not wait long for it.
    send("quit");
    m_program.waitForExit(std::chrono::seconds(3));
}

bool ZeroconfPeer::start(std::chrono::milliseconds timeout)
{
    // Debian's interpreter, which has the module.
    return m_program.start(m_host.wrap({"/usr/bin/python3", TAZRO_ZEROCONF_PEER, m_host.peerAddress()}))
           && !m_program.waitForLine("ready", timeout).empty();
}

void ZeroconfPeer::send(const std::string &command)
{
    m_program.send(command + "\n");
}

std::string ZeroconfPeer::waitForLine(const std::string &prefix, std::chrono::milliseconds timeout)
{
    return m_program.waitForLine(prefix, timeout);
}

} // namespace tazro::test
