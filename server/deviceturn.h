#pragma once

#include <functional>
#include <mutex>
#include <vector>

// One controller's turn at its device, shared with the controller that
// comes after it for the same address: that one opens the device only once
// this turn has ended, so two links never talk to one device at once.
class DeviceTurn
{
public:
    DeviceTurn() = default;
    DeviceTurn(const DeviceTurn &) = delete;
    DeviceTurn &operator=(const DeviceTurn &) = delete;

    // The device has been let go: runs what waits for that, once.
    void end();
    // Runs next once the turn has ended: at once, on the calling thread, if
    // it has; otherwise on the thread that ends it. So the caller holds no
    // lock that next takes.
    void then(std::function<void()> next);
    bool hasEnded();

private:
    std::mutex m_mutex;
    bool m_ended = false;
    std::vector<std::function<void()>> m_next;
};
