/*
 * Runs a helper program as a child process with one pipe to its standard input and one from its
 * standard output, and speaks to it by lines. start forks and execs, then keeps the write end of
 * the first pipe and the read end of the second. writeLine writes whole lines; readLine keeps
 * partial reads in m_pending between calls. stop closes the input, then sends SIGTERM and then
 * SIGKILL if needed, reaping through waitForExit, which clears m_pid once the child is gone. The
 * destructor calls stop.
 */
#include "childprocess.h"

#include "childexit.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace tazro::bench {

ChildProcess::~ChildProcess()
{
    stop();
}

bool ChildProcess::start(const std::vector<std::string> &argv, int deathSignal)
{
    // One child per object: start refuses while a child is recorded, and also refuses an empty
    // argv.
    if (m_pid > 0 || argv.empty())
        return false;
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0)
        return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    // Made before fork: between fork and exec only async-signal-safe calls.
    std::vector<char *> args;
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    // Read before the fork so the child can compare it with getppid.
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            close(fd);
        return false;
    }
    if (pid == 0) {
        // The copies made by dup2 lack close-on-exec, so they survive execv while the pipe ends
        // themselves close at exec.
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        prctl(PR_SET_PDEATHSIG, deathSignal);
        // The benchmark may have died before the line above took effect.
        if (getppid() != parent)
            _exit(1);
        // execv does not search PATH, so args[0] must be a path. Exit code 127 means the exec
        // failed.
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent closes the child's ends, so readLine sees end-of-file once the child exits.
    close(toChild[0]);
    close(fromChild[1]);
    m_pid = pid;
    m_input = toChild[1];
    m_output = fromChild[0];
    // Drops any partial line left over from an earlier child.
    m_pending.clear();
    return true;
}

void ChildProcess::stop(std::chrono::milliseconds grace)
{
    if (m_input >= 0) {
        close(m_input);
        m_input = -1;
    }
    // Closing the input first lets a helper end on its own. Signals are sent only if it is still
    // running after grace.
    if (m_pid > 0 && !waitForExit(grace)) {
        kill(m_pid, SIGTERM);
        if (!waitForExit(grace)) {
            kill(m_pid, SIGKILL);
            waitForExit(grace);
        }
    }
    if (m_output >= 0) {
        close(m_output);
        m_output = -1;
    }
    // m_pid is reset even if the last wait timed out.
    m_pid = -1;
}

bool ChildProcess::isRunning()
{
    // A zero-timeout wait; if the child has been reaped, m_pid becomes -1.
    return m_pid > 0 && !waitForExit(std::chrono::milliseconds(0));
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    // A negative result from reapChild is treated as the child still running.
    if (tazro::test::reapChild(m_pid, timeout) < 0)
        return false;
    m_pid = -1;
    return true;
}

bool ChildProcess::writeLine(const std::string &line)
{
    if (m_input < 0)
        return false;
    const std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = write(m_input, out.data() + done, out.size() - done);
        // Retries on a signal and continues after a short write until the whole line is written.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A complete line may already be buffered from an earlier read, so it is returned before
        // reading again.
        const auto end = m_pending.find('\n');
        if (end != std::string::npos) {
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return line;
        }
        if (m_output < 0)
            return std::nullopt;
        using std::chrono::milliseconds;
        // The time left is recomputed on each pass, so retries and partial reads together never
        // exceed timeout.
        const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd fd{m_output, POLLIN, 0};
        const int ready = poll(&fd, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[4096];
        const ssize_t n = read(m_output, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // On end-of-file or error the output is closed and the loop goes round again, so a
        // complete buffered line is still returned before nullopt.
        if (n <= 0) {
            close(m_output);
            m_output = -1;
            continue;
        }
        m_pending.append(buffer, size_t(n));
    }
}

std::optional<std::string> ChildProcess::ask(const std::string &line, std::chrono::milliseconds timeout)
{
    if (!writeLine(line))
        return std::nullopt;
    return readLine(timeout);
}

} // namespace tazro::bench
