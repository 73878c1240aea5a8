#pragma once

#include "handlelisting.h"

#include <QList>

#include <mutex>

// The links to one device that its connections opened and lost while the
// device may still hold their handles. Each connection to the device takes
// the record as it starts, its first link closes what it can, and it leaves
// what is still open as it ends; so a link lost just before its connection
// ended costs no handle for good. Shared by the connections of one device,
// one after the other; any thread.
class LostLinks
{
public:
    QList<HandleListing::Link> take();
    void put(const QList<HandleListing::Link> &links);
    bool isEmpty() const;

private:
    mutable std::mutex m_mutex;
    QList<HandleListing::Link> m_links;
};
