#pragma once

#include <cstddef>

// The process's open-file limit. Every controller holds files (its thread's
// wake-up descriptor, its link's sockets or port), and so does every client
// connection; running out of them must be a refusal, never the end of the
// process.
class FileLimit
{
public:
    // Raises the soft limit to the hard one, so the server can hold as many
    // links as the system lets it; returns the limit in force afterwards.
    static std::size_t raise();
    // The soft limit in force.
    static std::size_t current();
    // Whether count more files can be opened right now.
    static bool hasRoom(int count);
};
