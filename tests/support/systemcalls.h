#pragma once

#include "serverprocess.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace tazro::test {

// The system methods of a server as plain calls; each fails the running test
// when the call does not end with OK. Each call opens a channel of its own:
// the server drops a connection whose client leaves its keepalive pings
// unanswered, as an idle synchronous client does, and a test that waits
// between calls must not find its next call on a dropped connection.

// ListServers as a map from service name to address text.
std::map<std::string, std::string> listServers(const ServerProcess &server);
// SetPublished; without a name the request's name field stays absent.
void setPublished(const ServerProcess &server, bool published, const std::optional<std::string> &name);
bool published(const ServerProcess &server);
std::string name(const ServerProcess &server);

// Polls ListServers until done holds for the map; false after timeout.
template <typename Done>
bool waitForServers(const ServerProcess &server, Done done, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done(listServers(server)))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace tazro::test
