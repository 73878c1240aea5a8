#include "housekeeping.h"

#include <QObject>
#include <QThread>

QObject *housekeeping()
{
    // Never destroyed: it serves until the process ends, and a running
    // QThread must not be destroyed at exit.
    static QObject *context = [] {
        auto *thread = new QThread;
        thread->setObjectName(QStringLiteral("housekeeping"));
        thread->start();
        auto *object = new QObject;
        object->moveToThread(thread);
        return object;
    }();
    return context;
}
