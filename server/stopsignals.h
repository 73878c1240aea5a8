#pragma once

#include <QObject>

class QSocketNotifier;

// The way a service manager, a container runtime or Ctrl+C asks the server
// to stop: SIGTERM or SIGINT. The first one is handed to the event loop of
// the thread that made this object as received(); the handler itself only
// wakes that loop. A second one, while the stop is under way, ends the
// process at once.
class StopSignals : public QObject
{
    Q_OBJECT

public:
    // Blocks the two signals in the calling thread, and so in every thread
    // it makes from now on, until a StopSignals object takes them: one that
    // comes meanwhile waits, pending, rather than end the process. Called
    // first thing in main, before any thread is made.
    static void holdUntilTaken();

    // Installs the handler, then unblocks the signals in the calling
    // thread, where one that came meanwhile is handled at once.
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

signals:
    void received();

private:
    void take();

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
};
