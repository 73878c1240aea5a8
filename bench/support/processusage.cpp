/*
 * Reads a process's CPU time, resident memory and thread count from Linux /proc. CPU time comes
 * from the stat line, and memory and threads from the status file. Any failure returns the usage
 * as filled so far, with valid false.
 */
#include "processusage.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tazro::bench {

ProcessUsage ProcessUsage::of(pid_t pid)
{
    ProcessUsage usage;
    if (pid <= 0)
        return usage;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream statFile(dir + "/stat");
    std::string stat;
    if (!std::getline(statFile, stat))
        return usage;
    // The name in parentheses may hold spaces; the fields count from after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return usage;
    // The offset close + 2 skips the parenthesis and the space after it, so the first field read
    // is the state, field 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // State is field 3, utime 14 and stime 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        else if (number == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // Clock ticks become seconds: 250 ticks at 100 ticks a second give 2.5.
    usage.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));

    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The rfind at position 0 tests for a prefix; strtol then skips the padding after the
        // label.
        if (line.rfind("VmRSS:", 0) == 0)
            usage.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
        else if (line.rfind("Threads:", 0) == 0)
            usage.threads = int(std::strtol(line.c_str() + 8, nullptr, 10));
    }
    // A thread count is found only when status was read, so it marks both files as read.
    usage.valid = usage.threads > 0;
    return usage;
}

} // namespace tazro::bench
