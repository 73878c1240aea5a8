#pragma once

#include <QMetaObject>
#include <QObject>

#include <utility>

// Queues work on the thread that owns target and returns at once. For a
// caller that must not wait, such as a gRPC thread: the work itself answers
// the call when it has run. Work that outlives target is dropped with it.
template <typename Work>
void postOnThread(QObject *target, Work &&work)
{
    QMetaObject::invokeMethod(target, std::forward<Work>(work), Qt::QueuedConnection);
}
