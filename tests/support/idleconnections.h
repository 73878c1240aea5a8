#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tazro::test {

// Plain TCP connections that never say anything: what a flood of idle
// clients looks like to a server. Closed when the object goes.
class IdleConnections
{
public:
    IdleConnections() = default;
    ~IdleConnections() { close(); }
    IdleConnections(const IdleConnections &) = delete;
    IdleConnections &operator=(const IdleConnections &) = delete;

    // Starts count connections to host:port (IPv4) without waiting for
    // them; false when a socket cannot be had.
    bool open(const std::string &host, int port, int count);
    // Waits until every connection is set up or has failed; false on timeout.
    bool waitConnected(std::chrono::milliseconds timeout);
    // Waits until the server has dealt with every connection: either it
    // sent something on it (a gRPC server starts with its settings) or it
    // closed it. False on timeout.
    bool waitAnswered(std::chrono::milliseconds timeout);

    // Connections the server spoke on, and those it closed (or refused)
    // without a word, as far as seen so far.
    int spoken() const;
    int closed() const;

    void close();

private:
    enum class State { Connecting, Connected, Spoken, Closed };
    void poll(std::chrono::milliseconds timeout);
    int countIn(State state) const;

    std::vector<int> m_fds;
    std::vector<State> m_states;
};

} // namespace tazro::test
