#pragma once

#include <string>
#include <sys/types.h>

namespace tazro::test {

// The threads of process pid whose name is name (from /proc); -1 when the
// process cannot be looked at.
int threadsNamed(pid_t pid, const std::string &name);

} // namespace tazro::test
