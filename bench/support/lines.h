#pragma once

#include <string>
#include <vector>

namespace tazro::bench {

// The line protocol between a benchmark and its helper processes: fields
// separated by tabs, with backslash escapes for tab, CR, LF and backslash
// so that any bytes fit in a field.
std::string escapeField(const std::string &bytes);
std::string unescapeField(const std::string &field);
std::string joinFields(const std::vector<std::string> &fields);
std::vector<std::string> splitFields(const std::string &line);

} // namespace tazro::bench
