#pragma once

#include <avahi-common/watch.h>

#include <QObject>

// The main-loop adapter that the mDNS stack runs on: its sockets are watched
// by socket notifiers and its timeouts are timers of the thread that made
// this object, so every callback of the stack arrives on that thread's Qt
// event loop and nothing of it needs a thread of its own.
class MdnsPoll
{
public:
    MdnsPoll();
    ~MdnsPoll();
    MdnsPoll(const MdnsPoll &) = delete;
    MdnsPoll &operator=(const MdnsPoll &) = delete;

    const AvahiPoll *api() const { return &m_api; }

private:
    AvahiPoll m_api;
    // Parent of every notifier and timer handed out, so that whatever the
    // stack leaves behind goes with this object.
    QObject m_context;
};
