#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <sys/types.h>

// Takes client connections on the server's port and hands them to gRPC.
// gRPC's own listener gives up for good the first time accept fails for
// want of files; this one never does, and it holds client connections to
// a bound so that they can never use up the files the rest of the server
// needs. A connection past the bound is closed at once.
class ClientListener
{
public:
    // Called on the listener's thread for each connection taken; it owns
    // fd from then on.
    using Handler = std::function<void(int listenerFd, int fd)>;

    explicit ClientListener(std::size_t maxConnections);
    ~ClientListener();
    ClientListener(const ClientListener &) = delete;
    ClientListener &operator=(const ClientListener &) = delete;

    // Listens on port on every address, IPv6 and IPv4 alike (IPv4 alone
    // where the system has no IPv6). False when the port cannot be had,
    // in particular when another socket listens on it.
    bool listen(std::uint16_t port);
    // Starts taking connections on a thread of its own. False when the
    // thread cannot start.
    bool start(Handler hand);
    // Ends the thread and closes the listening socket; connections already
    // handed on are not touched. Safe to call more than once.
    void close();

private:
    struct Held {
        int fd;
        dev_t device;
        ino_t inode;
    };
    using Clock = std::chrono::steady_clock;

    void closeFiles();
    void loop();
    // False when accept has nothing more to give for now.
    bool acceptOne();
    void take(int fd);
    // Accepts one waiting connection with the spare file and closes it.
    bool shedOne();
    void forgetClosed();
    void note(int &counter);
    void logPending();

    const std::size_t m_maxConnections;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    // Kept open so that, with no file left, one can be freed to accept a
    // waiting connection and close it rather than leave it in the queue.
    int m_spareFd = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    Handler m_hand;

    std::vector<Held> m_held;
    Clock::time_point m_lastSweep;
    bool m_backOff = false;
    // What was closed since the last log line; at most one a second.
    int m_pastBound = 0;
    int m_noFiles = 0;
    int m_failed = 0;
    int m_lastError = 0;
    Clock::time_point m_lastLine;
};
