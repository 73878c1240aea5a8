#include "controllerregistry.h"

#include "crossthread.h"
#include "devicekey.h"
#include "fileidentity.h"
#include "housekeeping.h"

#include <QTimer>

#include <tuple>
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
    const auto it = m_state->entries.find(resolve(*m_state, key));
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
    else if (!(controller = Controller::create(opened.empty() ? address : opened,
                                               [weak = std::weak_ptr<State>(m_state), address](
                                                   Controller &claimer, const std::string &key) {
                                                   return claim(weak, address, claimer, key);
                                               },
                                               lostLinksOf(*m_state, address))))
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
    entry.opened = opened.empty() ? address : opened;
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
    const std::string key = it->first;
    state.entries.erase(it);
    for (auto alias = state.aliases.begin(); alias != state.aliases.end();)
        alias = alias->second == key ? state.aliases.erase(alias) : std::next(alias);
}

void ControllerRegistry::keepToThePath(State &state, std::string *key, const std::string &opened,
                                       const std::string &except)
{
    const auto it = state.entries.find(*key);
    const bool live = it != state.entries.end() && (it->second.kept || !it->second.newest.expired());
    if ((live && *key != except) || Connection::textType(QString::fromStdString(opened)) != Connection::Serial)
        return;
    for (const auto &[other, entry] : state.entries) {
        if (other == *key || other == except || entry.opened != opened
            || other.rfind(DeviceKey::serialTag, 0) != 0 || (!entry.kept && entry.newest.expired()))
            continue;
        if (*key != except)
            alias(state, *key, other);
        *key = other;
        return;
    }
}

std::string ControllerRegistry::resolve(const State &state, const std::string &key)
{
    const auto it = state.aliases.find(key);
    return it == state.aliases.end() ? key : it->second;
}

void ControllerRegistry::alias(State &state, const std::string &key, const std::string &to)
{
    for (auto &[from, target] : state.aliases)
        if (target == key)
            target = to;
    state.aliases[key] = to;
}

void ControllerRegistry::merge(State &state, std::map<std::string, Entry>::iterator from, const std::string &to,
                               const std::shared_ptr<Controller> &owner, std::shared_ptr<Controller> *leaving)
{
    Entry &target = state.entries[to];
    target.streams += from->second.streams;
    if (target.streams > 0 && !target.kept)
        target.kept = owner;
    *leaving = std::move(from->second.kept);
    const std::string key = from->first;
    state.entries.erase(from);
    alias(state, key, to);
}

bool ControllerRegistry::claim(const std::weak_ptr<State> &weak, const std::string &own, Controller &claimer,
                               const std::string &key)
{
    const auto state = weak.lock();
    if (!state)
        return true;
    // Released after the lock.
    std::vector<std::shared_ptr<Controller>> leaving;
    std::shared_ptr<Controller> self;
    std::shared_ptr<Controller> owner;
    // The other serial controllers, by entry, and the paths they open.
    std::vector<std::tuple<std::string, std::shared_ptr<Controller>, QString>> others;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->entries.find(own);
        // One that no longer serves its entry takes nothing.
        if (it == state->entries.end() || (self = it->second.newest.lock()).get() != &claimer)
            return false;
        std::string serving = resolve(*state, key);
        // The controller of another entry that opened the same path and held
        // a device there serves the port: it holds the path's lock, so this
        // one could not open it anyway.
        if (serving != own) {
            keepToThePath(*state, &serving, it->second.opened, own);
        } else {
            std::string holder = serving;
            keepToThePath(*state, &holder, it->second.opened, own);
            serving = holder;
        }
        if (serving != own) {
            const auto found = state->entries.find(serving);
            if (found != state->entries.end())
                owner = found->second.kept ? found->second.kept : found->second.newest.lock();
            if (owner && owner != self) {
                leaving.emplace_back();
                merge(*state, it, serving, owner, &leaving.back());
            } else {
                owner.reset();
                alias(*state, key, own);
            }
        }
        if (!owner) {
            for (const auto &[other, entry] : state->entries) {
                const QString path = QString::fromStdString(entry.opened);
                if (other == own || Connection::textType(path) != Connection::Serial)
                    continue;
                if (auto controller = entry.kept ? entry.kept : entry.newest.lock())
                    others.emplace_back(other, std::move(controller), path);
            }
        }
    }
    if (owner) {
        giveWay(claimer, owner);
        return false;
    }
    // A controller whose path leads to this device now holds a device that
    // has gone, if any: looked at without the lock, since it reads the file
    // system.
    std::vector<std::shared_ptr<Controller>> losers;
    for (auto &[other, controller, path] : others) {
        const QString identity = FileIdentity::of(path);
        if (identity.isNull() || (QLatin1String(DeviceKey::serialTag) + identity).toStdString() != key)
            controller.reset();
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Unless this one has been replaced or has given way meanwhile.
        const auto mine = state->entries.find(own);
        if (mine == state->entries.end() || mine->second.newest.lock() != self)
            others.clear();
        for (auto &[other, controller, path] : others) {
            const auto it = state->entries.find(other);
            if (!controller || it == state->entries.end()
                || (it->second.kept ? it->second.kept : it->second.newest.lock()) != controller)
                continue;
            leaving.emplace_back();
            merge(*state, it, own, self, &leaving.back());
            losers.push_back(controller);
        }
    }
    for (const auto &loser : losers)
        giveWay(*loser, self);
    return true;
}

void ControllerRegistry::giveWay(Controller &loser, const std::shared_ptr<Controller> &owner)
{
    // Behind what the loser runs now, which may be the claim itself.
    Controller *gone = &loser;
    loser.postAlways([gone, owner](Connection *) {
        if (gone->isReplaced())
            return;
        gone->handOver(owner);
        gone->closeDevice();
    });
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
    // The key of the entry that serves the address.
    std::string key;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        key = resolve(*m_state, address);
        // A port back as another device keys apart; the controller that held
        // it serves it still. One that has gone keys as its path, and waits
        // for it apart.
        if (key.rfind(DeviceKey::serialTag, 0) == 0)
            keepToThePath(*m_state, &key, opened);
        const auto it = m_state->entries.try_emplace(key).first;
        Entry &entry = it->second;
        // A controller that a stream still holds after its last Commands
        // stream ended serves again: a second one would open the same device.
        if (!entry.kept)
            entry.kept = entry.newest.lock();
        if (!entry.kept) {
            entry.kept = make(key, opened, entry, refusal, &previous);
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
        start(key, controller, previous);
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
    std::string key;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        key = resolve(*m_state, address);
        const auto it = m_state->entries.find(key);
        if (it != m_state->entries.end()) {
            Entry &entry = it->second;
            // A link that has gone is made afresh, once however many streams
            // found it gone; the streams still open to this address use the
            // new controller from their next command on. With no room for
            // another controller, the one there stays and keeps failing.
            if (entry.kept.get() == checked) {
                if (auto fresh = make(key, opened, entry, nullptr, &previous)) {
                    replaced = std::move(entry.kept);
                    entry.kept = std::move(fresh);
                }
            }
            current = entry.kept;
        }
    }
    if (replaced) {
        start(key, current, previous);
        // This runs in the old controller's turn, on its thread. Its
        // UnsolicitedData and Progress streams move to the new one, where
        // they wait behind its connection like any call; then its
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
    std::string key;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        key = resolve(*m_state, address);
        const auto it = m_state->entries.find(key);
        if (it == m_state->entries.end() || it->second.streams == 0)
            return;
        if (--it->second.streams > 0)
            return;
    }
    const std::weak_ptr<State> state = m_state;
    postOnThread(housekeeping(), [state, key] { sweep(state, key, 1); });
}

void ControllerRegistry::sweep(const std::weak_ptr<State> &weak, const std::string &address, int pass)
{
    const auto state = weak.lock();
    if (!state)
        return;
    std::shared_ptr<Controller> leaving;
    std::lock_guard<std::mutex> lock(state->mutex);
    const auto it = state->entries.find(resolve(*state, address));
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
