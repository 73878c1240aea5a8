/*
 * Builds the network namespaces tests run in. enterPrivateNetwork unshares the process's namespace
 * with only loopback up and records its inode, which inPrivateNetwork compares against later.
 * PeerHost creates a named namespace joined by a veth pair through "ip" command lines run by
 * run(), and keeps descriptors of that namespace and of the home one so a thread can switch with
 * setns. Names carry the creating process id, which lets removeStale delete namespaces whose
 * process is gone. Port range and forwarding are written through /proc, which applies to the
 * calling thread's namespace.
 */
#include "netns.h"

#include "waitfor.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tazro::test {

namespace {

const char netnsDir[] = "/run/netns";
const char prefix[] = "tzt";
std::atomic<int> counter{0};
// Stays 0 until enterPrivateNetwork succeeds, so inPrivateNetwork is false before then.
ino_t privateNetInode = 0;

ino_t netInode(const char *path)
{
    struct stat st {};
    // A failed stat gives 0, which inPrivateNetwork never treats as a match.
    if (stat(path, &st) != 0)
        return 0;
    return st.st_ino;
}

bool bringUp(const char *interface)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request {};
    std::strncpy(request.ifr_name, interface, IFNAMSIZ - 1);
    // The current flags are read first so that adding IFF_UP keeps all the others.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags |= IFF_UP;
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    close(fd);
    return ok;
}

// Removes the namespaces of earlier test processes that are gone.
void removeStale()
{
    DIR *dir = opendir(netnsDir);
    if (!dir)
        return;
    std::vector<std::string> stale;
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0)
            continue;
        // The digits after the prefix are the creator's pid: "tzt4321x0" gives 4321, because
        // strtol stops at 'x'. kill with signal 0 only checks whether that process exists.
        const long pid = std::strtol(name.c_str() + std::strlen(prefix), nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0)
            stale.push_back(name);
    }
    closedir(dir);
    for (const auto &name : stale)
        run("ip netns del " + name + " 2>/dev/null");
}

// Whether the link that show (an "ip -o link show" command line) lists is
// up and carries traffic. The kernel activates a veth end some time after
// it is set up, later on a busy machine; until then what is sent on it is
// dropped, and a connection's first packet would wait for its resend.
bool activated(const std::string &show)
{
    const std::string test = show + " | grep 'state UP' | grep -qv 'qdisc noop'";
    // The pipeline succeeds when a listed line says state UP and does not show qdisc noop, and it
    // is retried for up to 20 seconds.
    return waitFor([&test] { return run(test); }, std::chrono::seconds(20));
}

} // namespace

bool run(const std::string &command)
{
    const int status = std::system(command.c_str());
    // system returns -1 when no shell could be started, and a command ended by a signal is not
    // WIFEXITED, so both count as failure.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

const char portRangeFile[] = "/proc/sys/net/ipv4/ip_local_port_range";

// Opened by the calling thread, so in its namespace.
bool writeProcFile(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The whole text must go in one write, otherwise the result is false.
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return written;
}

} // namespace

bool localPortRange(int *low, int *high)
{
    FILE *file = std::fopen(portRangeFile, "re");
    if (!file)
        return false;
    // Both integers must parse for the range to count as read.
    const bool read = std::fscanf(file, "%d %d", low, high) == 2;
    std::fclose(file);
    return read;
}

bool setLocalPortRange(int low, int high)
{
    return writeProcFile(portRangeFile, std::to_string(low) + " " + std::to_string(high));
}

bool routeBetween(const PeerHost &a, const PeerHost &b)
{
    return writeProcFile("/proc/sys/net/ipv4/ip_forward", "1")
        && a.ip("route add " + b.peerAddress() + "/32 via " + a.localAddress())
        && b.ip("route add " + a.peerAddress() + "/32 via " + b.localAddress());
}

bool enterPrivateNetwork(std::string *error)
{
    if (unshare(CLONE_NEWNET) != 0) {
        if (error)
            *error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    if (!bringUp("lo")) {
        if (error)
            *error = std::string("cannot bring lo up: ") + std::strerror(errno);
        return false;
    }
    // Recorded only once lo is up, so a half-set namespace never passes inPrivateNetwork.
    privateNetInode = netInode("/proc/self/ns/net");
    return true;
}

bool inPrivateNetwork()
{
    return privateNetInode != 0 && netInode("/proc/self/ns/net") == privateNetInode;
}

PeerHost::PeerHost(int index, const std::string &localName)
    : m_index(index)
    , m_localInterface(localName.empty() ? "tzv" + std::to_string(index) + "a" : localName)
{
    removeStale();
    // With pid 4321 the third PeerHost gets "tzt4321x2". The counter is atomic, so peers made on
    // several threads get distinct names.
    m_name = std::string(prefix) + std::to_string(getpid()) + "x" + std::to_string(counter++);
    // Taken from the thread, not the process, so leave() returns to the namespace this thread was
    // in at construction.
    m_homeFd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);

    const std::string n = std::to_string(m_index);
    const std::string a = localInterface();
    const std::string b = peerInterface();
    m_valid = m_homeFd >= 0
              && run("ip netns add " + m_name)
              && run("ip link add " + a + " type veth peer name " + b + " netns " + m_name)
              && run("ip addr add 10.200." + n + ".1/24 brd + dev " + a)
              && run("ip link set " + a + " up")
              && ip("addr add 10.200." + n + ".2/24 brd + dev " + b)
              && ip("link set " + b + " up")
              && ip("link set lo up")
              && activated("ip -o link show dev " + a) && activated("ip -n " + m_name + " -o link show dev " + b);
    if (m_valid) {
        // Opened through the file "ip netns add" made under /run/netns; enter() switches with it.
        m_peerFd = open((std::string(netnsDir) + "/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
        m_valid = m_peerFd >= 0;
    }
}

PeerHost::~PeerHost()
{
    if (m_peerFd >= 0)
        close(m_peerFd);
    if (m_homeFd >= 0)
        close(m_homeFd);
    // Deleting one end of a veth pair deletes both.
    run("ip link del " + localInterface() + " 2>/dev/null");
    // Errors are silenced because either may already be gone.
    run("ip netns del " + m_name + " 2>/dev/null");
}

std::string PeerHost::localAddress() const
{
    return "10.200." + std::to_string(m_index) + ".1";
}

std::string PeerHost::peerAddress() const
{
    return "10.200." + std::to_string(m_index) + ".2";
}

std::string PeerHost::localInterface() const
{
    return m_localInterface;
}

std::string PeerHost::peerInterface() const
{
    return "tzv" + std::to_string(m_index) + "b";
}

bool PeerHost::enter() const
{
    return m_peerFd >= 0 && setns(m_peerFd, CLONE_NEWNET) == 0;
}

bool PeerHost::leave() const
{
    return m_homeFd >= 0 && setns(m_homeFd, CLONE_NEWNET) == 0;
}

void PeerHost::runInside(const std::function<void()> &work) const
{
    // The thread's current namespace is saved, not the one from construction, so work returns to
    // exactly where the thread started.
    const int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (here < 0 || !enter()) {
        if (here >= 0)
            close(here);
        return;
    }
    work();
    setns(here, CLONE_NEWNET);
    close(here);
}

std::vector<std::string> PeerHost::wrap(const std::vector<std::string> &argv) const
{
    // For example {"prog", "-x"} becomes ip netns exec <name> prog -x.
    std::vector<std::string> result{"ip", "netns", "exec", m_name};
    result.insert(result.end(), argv.begin(), argv.end());
    return result;
}

bool PeerHost::ip(const std::string &args) const
{
    return run("ip -n " + m_name + " " + args);
}

} // namespace tazro::test
