/*
 * Starts a helper and waits up to 10 s for its first line, which must be the two fields
 * "listening" and a port. That port forms target(). A wrong line stops the child; a port that is
 * not positive returns false without setting error.
 */
#include "listeningprocess.h"

#include "benchsetup.h"
#include "lines.h"

#include <cstdlib>

namespace tazro::bench {

bool ListeningProcess::start(const std::string &program, std::string *error)
{
    if (!m_process.start({programPath(program)})) {
        *error = "cannot start " + program;
        return false;
    }
    const auto line = m_process.readLine(std::chrono::seconds(10));
    const std::vector<std::string> fields = splitFields(line.value_or(""));
    if (fields.size() != 2 || fields[0] != "listening") {
        *error = program + " did not come up: " + line.value_or("no answer");
        m_process.stop();
        return false;
    }
    m_port = std::atoi(fields[1].c_str());
    return m_port > 0;
}

} // namespace tazro::bench
