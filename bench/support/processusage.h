#pragma once

#include <sys/types.h>

namespace tazro::bench {

// What a process has used so far, from /proc.
struct ProcessUsage {
    // User and system time, in seconds.
    double cpuSeconds = 0;
    long rssKb = 0;
    int threads = 0;
    bool valid = false;

    static ProcessUsage of(pid_t pid);
};

} // namespace tazro::bench
