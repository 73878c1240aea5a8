#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <optional>
#include <type_traits>
#include <utility>

// Runs work on the thread that owns target and hands its result back.
//
// On the target's own thread the work runs directly; from any other thread it
// is queued there and the caller blocks until it has run. This is the one way
// the service touches objects of another thread: calling directly from the
// owning thread is what keeps that thread from waiting on itself.
template <typename Work>
auto callOnThread(QObject *target, Work &&work) -> std::invoke_result_t<Work>
{
    using Result = std::invoke_result_t<Work>;
    if (QThread::currentThread() == target->thread())
        return std::forward<Work>(work)();

    if constexpr (std::is_void_v<Result>) {
        QMetaObject::invokeMethod(target, std::forward<Work>(work), Qt::BlockingQueuedConnection);
    } else {
        std::optional<Result> result;
        QMetaObject::invokeMethod(
            target, [&result, &work] { result.emplace(work()); }, Qt::BlockingQueuedConnection);
        if (result)
            return std::move(*result);
        return Result{};
    }
}

// Queues work on the thread that owns target and returns at once. For a
// caller that must not wait, such as a gRPC thread: the work itself answers
// the call when it has run. Work that outlives target is dropped with it.
template <typename Work>
void postOnThread(QObject *target, Work &&work)
{
    QMetaObject::invokeMethod(target, std::forward<Work>(work), Qt::QueuedConnection);
}
