#pragma once

#include <chrono>
#include <sys/types.h>

namespace tazro::test {

// Waits up to timeout for the child process pid to end and reaps it. Its
// exit code, 128 + signal when a signal ended it, or -1 when it has not
// ended in time or is no child left to wait for.
int reapChild(pid_t pid, std::chrono::milliseconds timeout);

} // namespace tazro::test
