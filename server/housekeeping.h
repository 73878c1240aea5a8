#pragma once

class QObject;

// A context object on a thread of its own for the server's small chores:
// timers of the registry and the final wait for a controller's thread.
// None of them waits long, and none runs on gRPC's threads or on a
// controller's thread. The thread lives as long as the process.
QObject *housekeeping();
