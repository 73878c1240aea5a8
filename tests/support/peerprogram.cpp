/*
 * Runs one child program at a time, with its stdin on a pipe the test writes to and its stdout and
 * stderr on a pipe that a reader thread appends to m_output. Each append wakes waitForLine through
 * m_changed. stop closes the input, sends SIGTERM and then SIGKILL, and joins the reader;
 * waitForExit reaps the child.
 */
#include "peerprogram.h"

#include "childexit.h"

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace tazro::test {

PeerProgram::~PeerProgram()
{
    stop();
}

bool PeerProgram::start(const std::vector<std::string> &argv)
{
    if (argv.empty() || m_pid > 0)
        return false;
    std::vector<char *> args;
    for (const auto &item : argv)
        args.push_back(const_cast<char *>(item.c_str()));
    args.push_back(nullptr);

    int pipeFds[2];
    int inputFds[2];
    // O_CLOEXEC keeps the pipe ends out of the exec'd program; only the dup2 copies survive, as
    // dup2 does not carry the flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    if (pipe2(inputFds, O_CLOEXEC) != 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {pipeFds[0], pipeFds[1], inputFds[0], inputFds[1]})
            close(fd);
        return false;
    }
    if (pid == 0) {
        dup2(inputFds[0], STDIN_FILENO);
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        // The child gets SIGKILL when its parent dies, so a crashed test leaves no program behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execvp(args[0], args.data());
        // Reached only when execvp failed; 127 tells the parent the program could not be started.
        _exit(127);
    }
    // The parent drops the child's ends, so the reader sees end of file once every holder of the
    // write end has closed it.
    close(pipeFds[1]);
    close(inputFds[0]);
    m_input = inputFds[1];
    m_pid = pid;
    m_exitCode = -1;
    const int readFd = pipeFds[0];
    m_reader = std::thread([this, readFd] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(readFd, buffer, sizeof buffer);
            // End of file or an error ends the thread, which closes the read end itself.
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_output.append(buffer, size_t(n));
            m_changed.notify_all();
        }
        close(readFd);
    });
    return true;
}

int PeerProgram::waitForExit(std::chrono::milliseconds timeout)
{
    if (m_pid <= 0)
        return m_exitCode;
    const int code = reapChild(m_pid, timeout);
    // A timeout leaves m_pid set, so stop can still kill and reap the child.
    if (code < 0)
        return -1;
    m_exitCode = code;
    m_pid = -1;
    if (m_reader.joinable())
        m_reader.join();
    return m_exitCode;
}

void PeerProgram::stop()
{
    if (m_input >= 0) {
        close(m_input);
        m_input = -1;
    }
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        if (waitForExit(std::chrono::seconds(5)) < 0) {
            kill(m_pid, SIGKILL);
            waitForExit(std::chrono::seconds(5));
        }
    }
    if (m_reader.joinable())
        m_reader.join();
}

std::string PeerProgram::output() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_output;
}

bool PeerProgram::send(const std::string &text)
{
    // A peer that has gone must fail the write, not end the test.
    static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignored;
    return m_input >= 0 && write(m_input, text.data(), text.size()) == ssize_t(text.size());
}

std::string PeerProgram::findLine(const std::string &prefix) const
{
    std::size_t start = 0;
    while (start < m_output.size()) {
        const std::size_t end = m_output.find('\n', start);
        if (end == std::string::npos)
            break;
        // A line matches when it begins with prefix; a last line without '\n' is skipped until it
        // is complete.
        if (m_output.compare(start, prefix.size(), prefix) == 0 && end - start >= prefix.size())
            return m_output.substr(start, end - start);
        start = end + 1;
    }
    return {};
}

std::string PeerProgram::waitForLine(const std::string &prefix, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::string line;
    // findLine runs under the held lock because the reader appends to m_output. The predicate
    // stores the match, so the result is empty on timeout.
    m_changed.wait_for(lock, timeout, [&] { return !(line = findLine(prefix)).empty(); });
    return line;
}

} // namespace tazro::test
