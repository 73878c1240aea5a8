#pragma once

#include "controller.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// The controllers that clients work with, one per address text, kept while
// Commands streams to the address are open. Its mutex (the service mutex)
// is held only to read or change the two maps, never across a wait for a
// network, a controller or a thread, so one controller's trouble holds up
// no call to another.
class ControllerRegistry
{
public:
    ControllerRegistry() = default;
    ControllerRegistry(const ControllerRegistry &) = delete;
    ControllerRegistry &operator=(const ControllerRegistry &) = delete;

    // The controller kept for address, or none.
    std::shared_ptr<Controller> find(const std::string &address);

    // Counts a new Commands stream to address and sees that a connected
    // controller serves it: one is made for an address not yet kept, and
    // one that reports not connected is replaced. ready runs once that is
    // settled, on a controller's thread; the caller does not wait for it.
    // The opening waits in the controller's queue like any call: the ticket
    // lets the caller withdraw it while it waits, and is empty (ready never
    // runs) when that queue is full. The stream is counted either way.
    Controller::Ticket openStream(const std::string &address, std::function<void()> ready);

    // The end of one Commands stream. At the last one of its address, the
    // controller leaves the registry once its other holders have let go,
    // or after ten turns of 10 ms if they do not.
    void endStream(const std::string &address);

    // How many addresses the registry keeps anything for: a controller or
    // a count of open streams.
    std::size_t keptAddresses();

private:
    void replaceIfNotConnected(const std::string &address, Controller *checked, bool connected,
                               std::function<void()> ready);
    void sweep(const std::string &address, int pass);

    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Controller>> m_controllers;
    // Open streams per address; an address with none has no entry.
    std::map<std::string, std::int64_t> m_streamCounts;
};
