#pragma once

#include <string>

namespace tazro::bench {

// First thing in a benchmark's main(): moves the process into a network
// namespace of its own (everything it starts runs there too), ignores
// SIGPIPE from helpers that died, and ends the whole run, helpers included,
// if it takes longer than budgetSeconds. False with a reason in *error.
bool enterBenchNetwork(int budgetSeconds, std::string *error);

// A helper program built beside the running benchmark.
std::string programPath(const std::string &name);

} // namespace tazro::bench
