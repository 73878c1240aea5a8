#pragma once

#include "controller.h"
#include "filelimit.h"
#include "lostlinks.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// The controllers that clients work with, one per device whatever the
// spelling of its address, kept while Commands streams to it are open. Its
// mutex (the service mutex) is held only to read or change its records,
// never across a wait for a network, a controller or a thread, so one
// controller's trouble holds up no call to another.
//
// At most one controller of an address holds its device at a time: a new
// one starts only once the one before it has let the device go, and
// openings meanwhile use that one rather than queueing others behind it. Controllers
// in being are bounded, so that they can never use up the process's files.
class ControllerRegistry
{
public:
    // The most controllers in being at once with fileLimit files: each may
    // hold Controller::filesPerController, and a reserve stays for the rest
    // (client connections, gRPC, the DHCP, mDNS and listing sockets).
    static std::size_t controllerBound(std::size_t fileLimit);
    // The most client connections at once with fileLimit files: the
    // clients' share of the reserve, and what the controllers' share
    // leaves over.
    static std::size_t clientBound(std::size_t fileLimit);

    // afterMaking and whileMaking are for tests: they run with each
    // controller that an opening has just made, afterMaking once the
    // registry's lock is released and before the opening is queued on it,
    // whileMaking with the lock still held.
    explicit ControllerRegistry(std::size_t maxControllers = controllerBound(FileLimit::current()),
                                std::function<void(Controller &)> afterMaking = {},
                                std::function<void(Controller &)> whileMaking = {});
    ControllerRegistry(const ControllerRegistry &) = delete;
    ControllerRegistry &operator=(const ControllerRegistry &) = delete;

    // The key that the registry keeps and finds an address's controller by:
    // its device (see DeviceKey), so that every spelling of one device
    // reaches one controller and one link. opened, when given, is set to
    // what a controller made for this spelling opens.
    static std::string deviceKey(const std::string &address, std::string *opened = nullptr);

    // The controller kept for address, in any spelling, or none. The
    // address is always keyed: a serial port's key is no address, and a
    // client's text that spells one must not reach that port's controller.
    std::shared_ptr<Controller> find(const std::string &address);
    // The controller kept under a key that deviceKey() gave, or none: for
    // a stream, which keys its address once.
    std::shared_ptr<Controller> findKey(const std::string &key);

    // openStream and endStream take the address as its deviceKey(): a stream
    // keys its address once, since keying a listed serial port enumerates
    // the machine's ports.
    //
    // Counts a new Commands stream to address and sees that a connected
    // controller serves it: the one kept for the address, or else one that
    // something still holds; one is made when there is none, and one that
    // reports not connected is replaced. ready runs once that is settled, on
    // a controller's thread; the caller does not wait for it. The opening
    // waits in the controller's queue like any call: the ticket lets the
    // caller withdraw it while it waits. An empty ticket, with nothing
    // counted or run and the reason in *refusal, when a controller would be
    // needed and none can be had, or when that queue is full. A controller
    // made for the stream opens opened, the stream's own spelling of the
    // device as deviceKey() gave it; empty, the key itself, which a serial
    // port's key is not (no address).
    Controller::Ticket openStream(const std::string &address, std::function<void()> ready,
                                  std::string *refusal = nullptr, const std::string &opened = {});

    // The end of one Commands stream. At the last one of its address, the
    // controller leaves the registry once its other holders have let go,
    // or after ten turns of 10 ms if they do not.
    void endStream(const std::string &address);

    // How many addresses the registry keeps anything for: a controller, a
    // count of open streams, or a device not yet let go.
    std::size_t keptAddresses();

    // For a stop, once no call is left: lets go of every kept controller at
    // once, without the sweeps' wait for other holders. Each ends when the
    // last of those lets go.
    void releaseAll();

private:
    struct Entry
    {
        // The controller of the address while Commands streams to it are open.
        std::shared_ptr<Controller> kept;
        // The newest controller of the address, for as long as anything holds it.
        std::weak_ptr<Controller> newest;
        // Ends when the newest controller has let its device go.
        std::shared_ptr<DeviceTurn> turn;
        std::int64_t streams = 0;
        // What the newest controller opens.
        std::string opened;
    };
    // Shared with the work that outlives a call: a sweep's timer, the end of
    // a device's turn.
    struct State
    {
        std::mutex mutex;
        std::map<std::string, Entry> entries;
        // Keys whose device another entry's controller serves: a serial port
        // back under another device number, or reached through a path that
        // led to nothing when its stream opened. Each leads to an entry in
        // being, and goes with it.
        std::map<std::string, std::string> aliases;
        std::size_t maxControllers = 0;
        // Each device's record of lost links, handed from one controller of
        // the device to the next; it outlives the device's entry.
        std::map<std::string, std::shared_ptr<LostLinks>> lostLinks;
    };

    // With the mutex held: a controller to follow the entry's newest, or
    // null with the reason; it opens opened, or address when that is empty.
    // *previous is the turn it follows; it waits for start().
    std::shared_ptr<Controller> make(const std::string &address, const std::string &opened, Entry &entry,
                                     std::string *refusal, std::shared_ptr<DeviceTurn> *previous) const;
    // Without the mutex, for a controller that make() gave: starts it once
    // previous has ended, and has its address forgotten once it lets the
    // device go. What waits for the end of a turn may run at once, on the
    // calling thread, and takes the mutex.
    void start(const std::string &address, const std::shared_ptr<Controller> &made,
               const std::shared_ptr<DeviceTurn> &previous) const;
    // With the mutex held: drops the entry when it keeps nothing any more.
    static void forgetIfUnused(State &state, std::map<std::string, Entry>::iterator it);
    // With the mutex held: when *key has no controller in being (or is
    // except), and another entry whose key is a device's has one that
    // opened the same serial path, *key becomes that entry's key (and, but
    // for except, leads there from now on): that controller has held the
    // port, whatever device it came back as.
    static void keepToThePath(State &state, std::string *key, const std::string &opened,
                              const std::string &except = {});
    // With the mutex held: the key of the entry that serves key.
    static std::string resolve(const State &state, const std::string &key);
    // With the mutex held: key, and every key that led to it, lead to the
    // entry of to from now on.
    static void alias(State &state, const std::string &key, const std::string &to);
    // With the mutex held: the entry from, whose controller gives way to
    // owner, becomes part of the entry of to (owner's): its streams count
    // there and its key leads there. Its controller is moved to leaving, to
    // be released after the lock.
    static void merge(State &state, std::map<std::string, Entry>::iterator from, const std::string &to,
                      const std::shared_ptr<Controller> &owner, std::shared_ptr<Controller> *leaving);
    // On claimer's thread, for the entry own that made it: whether it may
    // take the device of key. One port has one controller, whatever device
    // number it comes back with: a controller that another already serves
    // the device for gives way to it; otherwise it takes the device, and any
    // other whose path now leads there gives way to it.
    static bool claim(const std::weak_ptr<State> &state, const std::string &own, Controller &claimer,
                      const std::string &key);
    // In loser's turn: its subscribers move to owner and it lets its device
    // go, as a controller replaced for a lost link does.
    static void giveWay(Controller &loser, const std::shared_ptr<Controller> &owner);
    // With the mutex held: the record of lost links of the device.
    static std::shared_ptr<LostLinks> lostLinksOf(State &state, const std::string &key);
    static void sweep(const std::weak_ptr<State> &state, const std::string &address, int pass);
    void replaceIfNotConnected(const std::string &address, const std::string &opened, Controller *checked,
                               bool connected, std::function<void()> ready);

    const std::shared_ptr<State> m_state = std::make_shared<State>();
    const std::function<void(Controller &)> m_afterMaking;
    const std::function<void(Controller &)> m_whileMaking;
};
