#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tazro::test {

// Moves the calling process into a network namespace of its own and brings
// its loopback interface up. Call it first thing in main(), before any thread
// starts: every thread created afterwards shares the new namespace, and
// nothing of the test can reach the machine's own interfaces. Returns false
// with a reason in *error when that is not possible.
bool enterPrivateNetwork(std::string *error);

// True when the calling process is in a namespace that enterPrivateNetwork()
// made (so a test can refuse to open sockets anywhere else).
bool inPrivateNetwork();

// A second host: a named network namespace joined to the test's own by a
// veth pair. Each test process is in a namespace of its own, so the subnet
// and interface names can be the same in every test; the namespace name is
// made unique from the process id and a counter. Removed when destroyed;
// namespaces left behind by a process that died are removed by the next one.
class PeerHost
{
public:
    // index picks the subnet 10.200.<index>.0/24, so a test can have several
    // peers at once. The test's side is .1, the peer's side is .2; both have
    // the subnet's broadcast address, as real networks do. localName
    // names the test's end of the link; empty, "tzv<index>a".
    explicit PeerHost(int index = 1, const std::string &localName = {});
    ~PeerHost();
    PeerHost(const PeerHost &) = delete;
    PeerHost &operator=(const PeerHost &) = delete;

    bool isValid() const { return m_valid; }
    const std::string &name() const { return m_name; }
    // Address of the test's end of the link, and of the peer's end.
    std::string localAddress() const;
    std::string peerAddress() const;
    // The interface names on the two sides.
    std::string localInterface() const;
    std::string peerInterface() const;

    // Moves the calling thread into the peer's namespace (sockets it opens
    // from now on live there) or back into the test's own.
    bool enter() const;
    bool leave() const;

    // Runs work on the calling thread inside the peer's namespace, then
    // returns the thread to where it was.
    void runInside(const std::function<void()> &work) const;

    // A command line that runs argv inside the peer's namespace, for
    // starting a program there.
    std::vector<std::string> wrap(const std::vector<std::string> &argv) const;

    // Runs "ip <args>" inside the peer's namespace; true when it succeeded.
    bool ip(const std::string &args) const;

private:
    std::string m_name;
    int m_index = 1;
    std::string m_localInterface;
    int m_peerFd = -1;
    int m_homeFd = -1;
    bool m_valid = false;
};

// The local ports the kernel picks from (net.ipv4.ip_local_port_range) in
// the namespace the calling thread is in; false when they cannot be read or
// set. A narrow range makes a new link take a given port again.
bool localPortRange(int *low, int *high);
bool setLocalPortRange(int low, int high);

// Lets two peer hosts reach each other through the test's namespace, which
// forwards between their links: each gets a route to the other's address.
bool routeBetween(const PeerHost &a, const PeerHost &b);

// Runs a shell command line; true when it exited with status 0.
bool run(const std::string &command);

} // namespace tazro::test
