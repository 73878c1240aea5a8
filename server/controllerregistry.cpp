#include "controllerregistry.h"

#include "crossthread.h"
#include "devicekey.h"
#include "housekeeping.h"

#include <QTimer>

#include <utility>
#include <vector>

namespace {

constexpr int sweepPasses = 10;
constexpr int sweepInterval = 10;

// Files kept out of the controllers' reach: the server's own, the DHCP,
// mDNS and listing sockets, gRPC's, and a share of the limit for client
// connections.
constexpr std::size_t reservedFiles = 96;
constexpr std::size_t clientShare = 8;
// Files that must still be free, beyond a controller's own, for one to be
// made: other threads open files too, and a thread that cannot get its
// wake-up descriptor ends the process.
constexpr int spareFiles = 8;
// Records of lost links kept for devices with no controller; past this
// many, one that no controller holds is forgotten (which costs at most the
// few handles it names, on a device no one has used since).
constexpr std::size_t lostLinkRecords = 1024;

} // namespace

std::size_t ControllerRegistry::controllerBound(std::size_t fileLimit)
{
    const std::size_t reserve = reservedFiles + fileLimit / clientShare;
    if (fileLimit <= reserve)
        return 0;
    return (fileLimit - reserve) / std::size_t(Controller::filesPerController);
}

std::size_t ControllerRegistry::clientBound(std::size_t fileLimit)
{
    const std::size_t taken = reservedFiles + fileLimit / clientShare
        + controllerBound(fileLimit) * std::size_t(Controller::filesPerController);
    return fileLimit / clientShare + (fileLimit > taken ? fileLimit - taken : 0);
}

ControllerRegistry::ControllerRegistry(std::size_t maxControllers, std::function<void(Controller &)> afterMaking,
                                       std::function<void(Controller &)> whileMaking)
    : m_afterMaking(std::move(afterMaking))
    , m_whileMaking(std::move(whileMaking))
{
    m_state->maxControllers = maxControllers;
}

std::string ControllerRegistry::deviceKey(const std::string &address, std::string *opened)
{
    // Read as the controller reads it.
    QString device;
    const QString key = DeviceKey::of(QString::fromUtf8(address.data(), qsizetype(address.size())), &device);
    if (opened)
        *opened = device.toStdString();
    return key.toStdString();
}

std::shared_ptr<Controller> ControllerRegistry::find(const std::string &address)
{
    return findKey(deviceKey(address));
}

std::shared_ptr<Controller> ControllerRegistry::findKey(const std::string &key)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const auto it = m_state->entries.find(key);
    return it == m_state->entries.end() ? nullptr : it->second.kept;
}

std::shared_ptr<Controller> ControllerRegistry::make(const std::string &address, const std::string &opened,
                                                     Entry &entry, std::string *refusal,
                                                     std::shared_ptr<DeviceTurn> *previous) const
{
    std::string reason;
    std::shared_ptr<Controller> controller;
    if (Controller::liveCount() >= m_state->maxControllers)
        reason = "Too many controllers: the server's open-file limit allows " + std::to_string(m_state->maxControllers)
            + " at once";
    else if (!FileLimit::hasRoom(Controller::filesPerController + spareFiles))
        reason = "Too few files left to open another controller";
    else if (!(controller = Controller::create(opened.empty() ? address : opened, lostLinksOf(*m_state, address))))
        reason = "Could not start a thread for the controller";
    if (!controller) {
        if (refusal)
            *refusal = reason;
        return nullptr;
    }
    if (m_whileMaking)
        m_whileMaking(*controller);
    *previous = std::exchange(entry.turn, controller->turn());
    entry.newest = controller;
    return controller;
}

void ControllerRegistry::start(const std::string &address, const std::shared_ptr<Controller> &made,
                               const std::shared_ptr<DeviceTurn> &previous) const
{
    // Once the device is let go, an address with nothing else left leaves
    // the registry. This waits on a turn that may have ended already (a
    // stop's cut-short closes devices from their own threads); it then runs
    // here, at once, and takes the mutex: so never with the mutex held.
    const std::weak_ptr<State> weak = m_state;
    const DeviceTurn *turn = made->turn().get();
    made->turn()->then([weak, address, turn] {
        const auto alive = weak.lock();
        if (!alive)
            return;
        std::lock_guard<std::mutex> lock(alive->mutex);
        const auto it = alive->entries.find(address);
        if (it != alive->entries.end() && it->second.turn.get() == turn)
            forgetIfUnused(*alive, it);
    });
    Controller::start(made, previous);
}

void ControllerRegistry::forgetIfUnused(State &state, std::map<std::string, Entry>::iterator it)
{
    const Entry &entry = it->second;
    if (entry.kept || entry.streams != 0 || !entry.newest.expired() || (entry.turn && !entry.turn->hasEnded()))
        return;
    // The device's last controller has left its record by now.
    const auto record = state.lostLinks.find(it->first);
    if (record != state.lostLinks.end() && record->second->isEmpty())
        state.lostLinks.erase(record);
    state.entries.erase(it);
}

std::shared_ptr<LostLinks> ControllerRegistry::lostLinksOf(State &state, const std::string &key)
{
    const auto found = state.lostLinks.find(key);
    if (found != state.lostLinks.end())
        return found->second;
    if (state.lostLinks.size() >= lostLinkRecords) {
        for (auto it = state.lostLinks.begin(); it != state.lostLinks.end(); ++it) {
            if (it->second.use_count() == 1) {
                state.lostLinks.erase(it);
                break;
            }
        }
    }
    return state.lostLinks.emplace(key, std::make_shared<LostLinks>()).first->second;
}

Controller::Ticket ControllerRegistry::openStream(const std::string &address, std::function<void()> ready,
                                                  std::string *refusal, const std::string &opened)
{
    std::shared_ptr<Controller> controller;
    bool made = false;
    std::shared_ptr<DeviceTurn> previous;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const auto it = m_state->entries.try_emplace(address).first;
        Entry &entry = it->second;
        // A controller that a stream still holds after its last Commands
        // stream ended serves again: a second one would open the same device.
        if (!entry.kept)
            entry.kept = entry.newest.lock();
        if (!entry.kept) {
            entry.kept = make(address, opened, entry, refusal, &previous);
            if (!entry.kept) {
                forgetIfUnused(*m_state, it);
                return {};
            }
            made = true;
        }
        ++entry.streams;
        controller = entry.kept;
    }
    std::uint64_t id = 0;
    if (made) {
        start(address, controller, previous);
        if (m_afterMaking)
            m_afterMaking(*controller);
        // Behind the controller's first task, which makes the connection.
        id = controller->post(nullptr, [ready](Connection *) { ready(); }, {});
    } else {
        // Whether the link still stands is asked in the controller's turn, so
        // a busy controller holds up only this stream's opening.
        Controller *checked = controller.get();
        id = controller->post(
            nullptr,
            [this, address, opened, checked, ready](Connection *) {
                replaceIfNotConnected(address, opened, checked, checked->isConnected(), ready);
            },
            {});
    }
    if (id == 0) {
        // The opening would wait past the queue's bound: refused, and not
        // counted. A controller just made fills up too, from calls that
        // found it before this post.
        if (refusal)
            *refusal = Controller::busyText;
        endStream(address);
    }
    return {controller, id};
}

void ControllerRegistry::replaceIfNotConnected(const std::string &address, const std::string &opened,
                                               Controller *checked, bool connected, std::function<void()> ready)
{
    if (connected) {
        ready();
        return;
    }
    std::shared_ptr<Controller> replaced;
    std::shared_ptr<Controller> current;
    std::shared_ptr<DeviceTurn> previous;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const auto it = m_state->entries.find(address);
        if (it != m_state->entries.end()) {
            Entry &entry = it->second;
            // A link that has gone is made afresh, once however many streams
            // found it gone; the streams still open to this address use the
            // new controller from their next command on. With no room for
            // another controller, the one there stays and keeps failing.
            if (entry.kept.get() == checked) {
                if (auto fresh = make(address, opened, entry, nullptr, &previous)) {
                    replaced = std::move(entry.kept);
                    entry.kept = std::move(fresh);
                }
            }
            current = entry.kept;
        }
    }
    if (replaced) {
        start(address, current, previous);
        // This runs in the old controller's turn, on its thread. Its
        // UnsolicitedData streams move to the new one, where their
        // subscriptions wait behind its connection like any call; then its
        // device goes, which lets the new controller start. Whoever still
        // holds the old one gets its failure values from here on.
        replaced->handOver(current);
        replaced->closeDevice();
        replaced.reset();
    }
    if (current)
        current->postAlways([ready](Connection *) { ready(); });
    else
        ready();
}

void ControllerRegistry::endStream(const std::string &address)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const auto it = m_state->entries.find(address);
        if (it == m_state->entries.end() || it->second.streams == 0)
            return;
        if (--it->second.streams > 0)
            return;
    }
    const std::weak_ptr<State> state = m_state;
    postOnThread(housekeeping(), [state, address] { sweep(state, address, 1); });
}

void ControllerRegistry::sweep(const std::weak_ptr<State> &weak, const std::string &address, int pass)
{
    const auto state = weak.lock();
    if (!state)
        return;
    std::shared_ptr<Controller> leaving;
    std::lock_guard<std::mutex> lock(state->mutex);
    const auto it = state->entries.find(address);
    // A stream opened meanwhile keeps the controller.
    if (it == state->entries.end() || it->second.streams != 0 || !it->second.kept)
        return;
    // Give other holders (progress and unsolicited-data streams, calls in
    // progress) a moment to let go, so the controller ends here when it
    // can.
    if (it->second.kept.use_count() > 1 && pass < sweepPasses) {
        QTimer::singleShot(sweepInterval, housekeeping(), [weak, address, pass] { sweep(weak, address, pass + 1); });
        return;
    }
    leaving = std::move(it->second.kept);
    // The controller itself is released only after the lock (leaving was
    // made before it); the entry stays until its device has been let go.
}

std::size_t ControllerRegistry::keptAddresses()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->entries.size();
}

void ControllerRegistry::releaseAll()
{
    // Released after the lock, like a sweep's.
    std::vector<std::shared_ptr<Controller>> leaving;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    for (auto &[address, entry] : m_state->entries)
        if (entry.kept)
            leaving.push_back(std::move(entry.kept));
}
