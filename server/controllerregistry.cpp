#include "controllerregistry.h"

#include "crossthread.h"
#include "housekeeping.h"

#include <QTimer>

namespace {

constexpr int sweepPasses = 10;
constexpr int sweepInterval = 10;

} // namespace

std::shared_ptr<Controller> ControllerRegistry::find(const std::string &address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_controllers.find(address);
    return it == m_controllers.end() ? nullptr : it->second;
}

Controller::Ticket ControllerRegistry::openStream(const std::string &address, std::function<void()> ready)
{
    std::shared_ptr<Controller> controller;
    bool made = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_streamCounts[address];
        std::shared_ptr<Controller> &slot = m_controllers[address];
        if (!slot) {
            slot = Controller::create(address);
            made = true;
        }
        controller = slot;
    }
    if (made) {
        // Behind the controller's first task, which makes the connection.
        return {controller, controller->post(nullptr, [ready](Connection *) { ready(); }, {})};
    }
    // Whether the link still stands is asked in the controller's turn, so a
    // busy controller holds up only this stream's opening.
    Controller *checked = controller.get();
    const std::uint64_t id = controller->post(
        nullptr,
        [this, address, checked, ready](Connection *) {
            replaceIfNotConnected(address, checked, checked->isConnected(), ready);
        },
        {});
    return {controller, id};
}

void ControllerRegistry::replaceIfNotConnected(const std::string &address, Controller *checked, bool connected,
                                               std::function<void()> ready)
{
    if (connected) {
        ready();
        return;
    }
    std::shared_ptr<Controller> replaced;
    std::shared_ptr<Controller> current;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_controllers.find(address);
        if (it != m_controllers.end()) {
            // A link that has gone is made afresh, once however many streams
            // found it gone; the streams still open to this address use the
            // new controller from their next command on.
            if (it->second.get() == checked) {
                replaced = std::move(it->second);
                it->second = Controller::create(address);
            }
            current = it->second;
        }
    }
    // The old controller is released outside the lock; it ends on its own.
    replaced.reset();
    if (current)
        current->postAlways([ready](Connection *) { ready(); });
    else
        ready();
}

void ControllerRegistry::endStream(const std::string &address)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_streamCounts.find(address);
        if (it == m_streamCounts.end())
            return;
        if (--it->second > 0)
            return;
        m_streamCounts.erase(it);
    }
    postOnThread(housekeeping(), [this, address] { sweep(address, 1); });
}

void ControllerRegistry::sweep(const std::string &address, int pass)
{
    std::shared_ptr<Controller> leaving;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A stream opened meanwhile keeps the controller.
        if (m_streamCounts.count(address) != 0)
            return;
        const auto it = m_controllers.find(address);
        if (it == m_controllers.end())
            return;
        // Give other holders (progress and unsolicited-data streams, calls
        // in progress) a moment to let go, so the controller ends here when
        // it can.
        if (it->second.use_count() > 1 && pass < sweepPasses) {
            QTimer::singleShot(sweepInterval, housekeeping(), [this, address, pass] { sweep(address, pass + 1); });
            return;
        }
        leaving = std::move(it->second);
        m_controllers.erase(it);
    }
}

std::size_t ControllerRegistry::keptAddresses()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t kept = m_controllers.size();
    for (const auto &[address, count] : m_streamCounts)
        kept += m_controllers.count(address) == 0 ? 1 : 0;
    return kept;
}
