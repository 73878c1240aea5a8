#include "zeroconfpeer.h"

#include "netns.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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
    if (m_input >= 0) {
        send("quit");
        close(m_input);
    }
    if (m_pid > 0) {
        // A clean close sends the goodbyes; do not wait long for it.
        for (int i = 0; i < 300; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    if (m_reader.joinable())
        m_reader.join();
}

bool ZeroconfPeer::start(std::chrono::milliseconds timeout)
{
    std::vector<std::string> argv = m_host.wrap({"/usr/bin/python3", TAZRO_ZEROCONF_PEER, m_host.peerAddress()});
    std::vector<char *> args;
    for (auto &arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);

    int toPeer[2];
    int fromPeer[2];
    if (pipe2(toPeer, O_CLOEXEC) != 0)
        return false;
    if (pipe2(fromPeer, O_CLOEXEC) != 0) {
        close(toPeer[0]);
        close(toPeer[1]);
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        dup2(toPeer[0], STDIN_FILENO);
        dup2(fromPeer[1], STDOUT_FILENO);
        dup2(fromPeer[1], STDERR_FILENO);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(toPeer[0]);
    close(fromPeer[1]);
    m_pid = pid;
    m_input = toPeer[1];
    m_reader = std::thread(&ZeroconfPeer::readOutput, this, fromPeer[0]);
    return !waitForLine("ready", timeout).empty();
}

void ZeroconfPeer::send(const std::string &command)
{
    const std::string line = command + "\n";
    if (m_input >= 0 && write(m_input, line.data(), line.size()) < 0) {
        // The peer is gone; waits for its answers will time out.
    }
}

std::string ZeroconfPeer::waitForLine(const std::string &prefix, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::string found;
    m_changed.wait_for(lock, timeout, [&] {
        for (const auto &line : m_lines)
            if (line.rfind(prefix, 0) == 0) {
                found = line;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<std::string> ZeroconfPeer::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

void ZeroconfPeer::readOutput(int fd)
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, size_t(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            m_changed.notify_all();
        }
    }
    close(fd);
}

} // namespace tazro::test
