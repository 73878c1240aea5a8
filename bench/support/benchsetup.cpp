#include "benchsetup.h"

#include "netns.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace tazro::bench {

namespace {

void onBudgetExceeded(int)
{
    static const char text[] = "benchmark: time budget exceeded, giving up\n";
    (void)!write(STDERR_FILENO, text, sizeof text - 1);
    // Helpers end with us: the server and the peers by their death signal,
    // the simulators when their input closes.
    _exit(3);
}

} // namespace

bool enterBenchNetwork(int budgetSeconds, std::string *error)
{
    if (!tazro::test::enterPrivateNetwork(error))
        return false;
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGALRM, onBudgetExceeded);
    alarm(unsigned(budgetSeconds));
    return true;
}

std::string programPath(const std::string &name)
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return name;
    std::string self(path, size_t(n));
    return self.substr(0, self.rfind('/') + 1) + name;
}

} // namespace tazro::bench
