#include "blockingwork.h"

#include <QThreadPool>

namespace {

QThreadPool &pool()
{
    static QThreadPool *workers = [] {
        auto *p = new QThreadPool;
        // Work here waits rather than computes: a thread per waiting call,
        // so one slow controller cannot hold up the calls of another.
        p->setMaxThreadCount(512);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *workers;
}

} // namespace

void runBlocking(std::function<void()> work)
{
    pool().start(std::move(work));
}
