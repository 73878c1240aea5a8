/*
 * Runs the server binary as a child process for tests and watches it. start builds the
 * environment, forks, redirects the child's stdout and stderr into a pipe, and can wait until the
 * gRPC port accepts and the health check says SERVING. A reader thread splits the pipe into lines
 * in m_lines under m_mutex and wakes m_changed. waitForLog, logLines and stop's sanitizer scan
 * read those lines. waitForExit caches the first exit code it gets. stop signals, reaps and joins
 * the reader, and must come before start or destruction. The free functions build channels, health
 * checks and contexts with address metadata.
 */
#include "serverprocess.h"

#include "childexit.h"
#include "health.grpc.pb.h"
#include "netns.h"
#include "serialportdirectory.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#ifndef TAZRO_SERVER_BINARY
#error "TAZRO_SERVER_BINARY must name the server binary"
#endif

extern char **environ;

namespace tazro::test {

namespace {

// Tries one plain TCP connect and closes it at once; true only when the connect succeeds.
bool portAccepts(const std::string &host, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton's result is not checked, so a host that does not parse leaves the address zeroed.
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    // A peer host that drops the attempt would hold connect for minutes.
    const timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

} // namespace

ServerProcess::ServerProcess(const PeerHost *host)
    : m_host(host)
    , m_program(TAZRO_SERVER_BINARY)
{
    // The folder exists from construction, so tests can write settings before start; on mkdtemp
    // failure m_configDir stays empty and nothing is removed.
    char pattern[] = "/tmp/tazro-config-XXXXXX";
    if (mkdtemp(pattern))
        m_configDir = pattern;
}

ServerProcess::~ServerProcess()
{
    stop();
    if (!m_configDir.empty())
        std::system(("rm -rf '" + m_configDir + "'").c_str());
}

bool ServerProcess::start(bool waitUntilServing, std::chrono::milliseconds timeout)
{
    // Restarting reuses this object: the old process is stopped and its lines and exit code are
    // cleared, so waits see only the new run.
    stop();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
        m_exitCode = -1;
    }
    // The child's environment is made here: between fork and exec only
    // async-signal-safe calls are allowed. It names the folder of the
    // test's serial ports, also when they are made after the server starts.
    serialPortDirectory();
    // The order below sets precedence: the inherited environment first, then the config folder and
    // keepalive values, then setEnvironment entries, which override everything.
    std::map<std::string, std::string> env;
    for (char **entry = environ; *entry; ++entry) {
        const std::string item = *entry;
        const auto eq = item.find('=');
        if (eq != std::string::npos)
            env[item.substr(0, eq)] = item.substr(eq + 1);
    }
    env["XDG_CONFIG_HOME"] = m_configDir;
    env["HOME"] = m_configDir;
    // Removing the variables rather than leaving them lets the server use its own keepalive
    // defaults, even when the test's environment sets them.
    if (m_ownKeepalive) {
        env.erase("TAZRO_KEEPALIVE_TIME_MS");
        env.erase("TAZRO_KEEPALIVE_TIMEOUT_MS");
    } else {
        env["TAZRO_KEEPALIVE_TIME_MS"] = "20000";
        env["TAZRO_KEEPALIVE_TIMEOUT_MS"] = "60000";
    }
    for (const auto &[name, value] : m_environment)
        env[name] = value;
    std::vector<std::string> items;
    for (const auto &[name, value] : env)
        items.push_back(name + "=" + value);
    // envp points into the strings in items, which must stay alive in this frame until execve in
    // the child.
    std::vector<char *> envp;
    for (auto &item : items)
        envp.push_back(item.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    // With O_CLOEXEC the pipe ends close on exec; the dup2 copies on stdout and stderr do not
    // carry the flag, so only those stay open in the server.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;

    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        // Ends with the thread that started it, whatever happens to the test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The distinct exit codes tell a failed namespace entry (126), a failed file limit (125)
        // and a failed exec (127) apart from the server's own codes.
        if (m_host && !m_host->enter())
            _exit(126);
        if (m_fileLimit != 0) {
            const rlimit files{m_fileLimit, m_fileLimit};
            if (setrlimit(RLIMIT_NOFILE, &files) != 0)
                _exit(125);
        }
        char *argv[] = {const_cast<char *>(m_program.c_str()), nullptr};
        execve(m_program.c_str(), argv, envp.data());
        _exit(127);
    }
    // The parent closes its write end, so the reader gets end-of-file once the child's copies
    // close.
    close(pipeFds[1]);
    m_pid = pid;
    m_reader = std::thread(&ServerProcess::readOutput, this, pipeFds[0]);

    if (!waitUntilServing)
        return true;
    // First the port, with plain connects: a gRPC channel whose first attempt
    // comes before the server listens can sit in that attempt for seconds.
    const auto until = std::chrono::steady_clock::now() + timeout;
    const std::string host = m_host ? m_host->peerAddress() : "127.0.0.1";
    // The server answers on port 23 of the host's address, or of loopback without a peer host;
    // retries every 10 ms until the deadline or until the child exits.
    while (!portAccepts(host, 23)) {
        if (!isRunning() || std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto channel = this->channel();
    while (std::chrono::steady_clock::now() < until) {
        if (!isRunning())
            return false;
        // Each health check gets its own 500 ms deadline; the loop still stops at the shared
        // deadline, so a slow last check can run past it by up to that much.
        if (healthServing(channel, std::chrono::milliseconds(500)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void ServerProcess::stop()
{
    if (m_pid > 0) {
        // A zero-wait reap first skips signalling a process that has already exited.
        if (waitForExit(std::chrono::milliseconds(0)) < 0) {
            kill(m_pid, SIGTERM);
            if (waitForExit(std::chrono::seconds(5)) < 0) {
                kill(m_pid, SIGKILL);
                waitForExit(std::chrono::seconds(5));
            }
        }
    }
    // Joining after the reap lets the reader finish draining the last output before the sanitizer
    // scan below.
    if (m_reader.joinable())
        m_reader.join();
    if (m_pid > 0) {
        // A sanitizer's report in the server fails the test that ran it.
        for (const auto &line : logLines())
            if (line.find("ERROR: AddressSanitizer") != std::string::npos
                || line.find("runtime error:") != std::string::npos
                || line.find("ERROR: LeakSanitizer") != std::string::npos)
                ADD_FAILURE() << "server: " << line;
    }
    m_pid = -1;
    // Dropping the cached channel keeps a later start from reusing a channel to the old process.
    m_channel.reset();
}

bool ServerProcess::isRunning()
{
    return m_pid > 0 && waitForExit(std::chrono::milliseconds(0)) < 0;
}

// Once a code is cached it is returned without asking again, so repeated calls after exit are
// cheap and agree.
int ServerProcess::waitForExit(std::chrono::milliseconds timeout)
{
    if (m_pid <= 0)
        return m_exitCode;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_exitCode >= 0)
            return m_exitCode;
    }
    const int code = reapChild(m_pid, timeout);
    if (code >= 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_exitCode = code;
    }
    return code;
}

// Runs on m_reader. The pending buffer holds a partial line across reads, for example "ab\ncd"
// yields the line "ab" and keeps "cd". At end-of-file a trailing line without a newline is kept as
// well.
void ServerProcess::readOutput(int fd)
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried; any other error, or end-of-file, ends the
        // loop.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            m_changed.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!pending.empty())
        m_lines.push_back(pending);
    m_changed.notify_all();
    close(fd);
}

std::vector<std::string> ServerProcess::logLines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

bool ServerProcess::waitForLog(const std::string &text, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        // Every wake rescans all lines, so a match already present when the wait begins returns
        // true at once.
        for (const auto &line : m_lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    });
}

int ServerProcess::threadsNamed(const std::string &name) const
{
    return tazro::test::threadsNamed(m_pid, name);
}

long ServerProcess::residentKilobytes() const
{
    // A line such as "VmRSS:   1234 kB" gives 1234: strtol starts after the six-character label,
    // skips the spaces and stops at the unit.
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double ServerProcess::cpuSeconds() const
{
    std::ifstream file("/proc/" + std::to_string(m_pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat))
        return -1;
    // The command name in parentheses may hold spaces; the fields after it
    // are plain. utime and stime are the 14th and 15th fields of the line.
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    // After the name the next field is the third, so this loop skips fields 3 through 13 and the
    // next two reads are utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i)
        fields >> field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (!(fields >> user >> system))
        return -1;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // Clock ticks become seconds, for example 150 user plus 100 system ticks at 100 ticks per
    // second give 2.5.
    return ticks > 0 ? double(user + system) / double(ticks) : -1;
}

std::string ServerProcess::target() const
{
    return (m_host ? m_host->peerAddress() : std::string("127.0.0.1")) + ":23";
}

std::shared_ptr<grpc::Channel> ServerProcess::channel()
{
    // The channel is made once and cached until stop, so every stub between a start and a stop
    // shares one connection.
    if (!m_channel)
        m_channel = makeChannel(target());
    return m_channel;
}

std::unique_ptr<Rpc::Tazro::Stub> ServerProcess::stub()
{
    // Each call returns a new stub over the shared channel; the caller owns it.
    return Rpc::Tazro::NewStub(channel());
}

std::shared_ptr<grpc::Channel> makeChannel(const std::string &target)
{
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    // A fresh connection for every channel, so channels of one test do not
    // share a subchannel behind its back.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Servers in tests come and go within milliseconds; do not back off for
    // seconds after a connection attempt that came too early.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 250);
    return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

bool healthServing(const std::shared_ptr<grpc::Channel> &channel, std::chrono::milliseconds deadline)
{
    auto health = grpc::health::v1::Health::NewStub(channel);
    grpc::ClientContext context;
    // The deadline bounds the Check call, so a server that accepts connections but never answers
    // still returns false.
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    grpc::health::v1::HealthCheckRequest request;
    grpc::health::v1::HealthCheckResponse response;
    const grpc::Status status = health->Check(&context, request, &response);
    return status.ok() && response.status() == grpc::health::v1::HealthCheckResponse::SERVING;
}

std::unique_ptr<grpc::ClientContext> contextFor(const std::string &address, std::chrono::milliseconds deadline)
{
    auto context = std::make_unique<grpc::ClientContext>();
    // Calls that use this context name a controller through the "address" metadata key; the
    // deadline counts from now, not from when the call is made.
    context->AddMetadata("address", address);
    context->set_deadline(std::chrono::system_clock::now() + deadline);
    return context;
}

} // namespace tazro::test
