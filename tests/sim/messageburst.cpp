#include "messageburst.h"

#include "ethernetcontrollersim.h"

#include <QList>

#include <chrono>
#include <thread>

namespace tazro::test {

namespace {

// At most this many messages go in one hop to the simulator's thread, so a
// sender that fell behind catches up in steps rather than one long stall.
constexpr qint64 batchLimit = 256;

} // namespace

QByteArray MessageBurst::text(const QByteArray &tag, qint64 number)
{
    return tag + ' ' + QByteArray::number(number) + "\r\n";
}

MessageBurst::Result MessageBurst::send(EthernetControllerSim &sim, const QByteArray &tag, int rate, qint64 count,
                                        int limitMs)
{
    using Clock = std::chrono::steady_clock;
    Result result;
    if (rate <= 0 || count <= 0)
        return result;
    const auto start = Clock::now();
    const auto limit = start + std::chrono::milliseconds(limitMs);
    qint64 next = 0;
    while (next < count) {
        const auto now = Clock::now();
        if (now >= limit)
            break;
        const double elapsed = std::chrono::duration<double>(now - start).count();
        // Messages due by now; the first goes at once.
        const qint64 due = qMin(count, qint64(elapsed * rate) + 1);
        if (due > next) {
            QList<QByteArray> batch;
            const qint64 end = qMin(due, next + batchLimit);
            batch.reserve(end - next);
            for (qint64 i = next; i < end; ++i)
                batch.append(text(tag, i));
            const int sent = sim.sendMessages(batch);
            result.sent += sent;
            result.failed += batch.size() - sent;
            next = end;
            continue;
        }
        // Sleep until the next message is due, at most a millisecond.
        const auto dueAt = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(double(next) / rate));
        std::this_thread::sleep_until(qMin(dueAt, now + std::chrono::milliseconds(1)));
    }
    result.elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    return result;
}

} // namespace tazro::test
