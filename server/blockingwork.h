#pragma once

#include <functional>

// Runs work that may block (waiting for a controller's lock, its thread, its
// link) on a pool of threads of our own, never on gRPC's: the library polls
// its connections with the same threads that run our reactions, so a few
// slow controllers would otherwise stall every client, keepalive pings
// included, until the library drops the connections.
void runBlocking(std::function<void()> work);
