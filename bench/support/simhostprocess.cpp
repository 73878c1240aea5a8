/*
 * Drives the simulated-controller process one line at a time. start waits for a "ready" line that
 * carries one address per controller. Every later request is a line of fields that is answered by
 * one line. Requests go through ask, which refuses all further requests after the first one goes
 * unanswered, so a late answer is never paired with a later request. Scripting calls expect "ok",
 * while commands and burst parse numbers from the answer.
 */
#include "simhostprocess.h"

#include "benchsetup.h"
#include "lines.h"

#include <cstdlib>
#include <thread>

namespace tazro::bench {

namespace {

// How long a request other than a burst waits for its answer.
constexpr std::chrono::milliseconds requestTimeout(5000);

} // namespace

bool SimHostProcess::start(int count, std::string *error)
{
    if (!m_process.start({programPath("bench_simhost"), std::to_string(count)}, SIGTERM)) {
        *error = "cannot start bench_simhost";
        return false;
    }
    // Making a host takes a handful of "ip" runs.
    const auto line = m_process.readLine(std::chrono::seconds(20) + count * std::chrono::milliseconds(500));
    const std::vector<std::string> fields = splitFields(line.value_or(""));
    // The line must be "ready" followed by exactly one address per controller; anything else stops
    // the process.
    if (fields.empty() || fields[0] != "ready" || int(fields.size()) != count + 1) {
        *error = "simulated controllers did not come up: " + line.value_or("no answer");
        m_process.stop();
        return false;
    }
    m_addresses.assign(fields.begin() + 1, fields.end());
    return true;
}

std::optional<std::string> SimHostProcess::ask(const std::vector<std::string> &fields,
                                               std::chrono::milliseconds timeout)
{
    // Once a request went unanswered, each later one fails at once without being sent.
    if (m_lost)
        return std::nullopt;
    auto answer = m_process.ask(joinFields(fields), timeout);
    // An answer that comes late would be taken for the next request's.
    if (!answer)
        m_lost = true;
    return answer;
}

bool SimHostProcess::askOk(const std::vector<std::string> &fields)
{
    const auto answer = ask(fields, requestTimeout);
    // A missing answer or any text other than "ok" is a failure.
    return answer && *answer == "ok";
}

bool SimHostProcess::setReply(int index, const std::string &command, const std::string &reply, int delayMs)
{
    return askOk({"reply", std::to_string(index), command, reply, std::to_string(delayMs)});
}

bool SimHostProcess::setSilent(int index, const std::string &command)
{
    return askOk({"silent", std::to_string(index), command});
}

long SimHostProcess::commands(int index)
{
    const auto answer = ask({"commands", std::to_string(index)}, requestTimeout);
    // Only a non-empty answer made of digits counts; an error text or a lost process gives -1.
    if (!answer || answer->empty() || answer->find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::strtol(answer->c_str(), nullptr, 10);
}

bool SimHostProcess::waitForCommands(int index, long before, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The count is read before the deadline is checked, so a zero timeout still checks once; it is
    // polled every 2 ms.
    for (;;) {
        const long now = commands(index);
        if (now < 0)
            return false;
        if (now > before)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::optional<SimHostProcess::Burst> SimHostProcess::burst(int index, const std::string &tag, int rate,
                                                           long long count)
{
    if (rate <= 0)
        return std::nullopt;
    // The burst's own length, and a margin for a machine that falls behind.
    const auto length = std::chrono::milliseconds(count * 1000 / rate);
    const auto answer = ask({"burst", std::to_string(index), tag, std::to_string(rate), std::to_string(count)},
                            length * 2 + requestTimeout);
    const std::vector<std::string> fields = splitFields(answer.value_or(""));
    // The three numbers are read in order as sent, elapsed microseconds and failed.
    if (fields.size() != 4 || fields[0] != "sent")
        return std::nullopt;
    const auto number = [](const std::string &text) { return std::strtoll(text.c_str(), nullptr, 10); };
    return Burst{number(fields[1]), number(fields[2]), number(fields[3])};
}

} // namespace tazro::bench
