#pragma once

#include "queuedwritereactor.h"
#include "tazro.grpc.pb.h"

#include <QMetaObject>

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <memory>

class Controller;

// One Progress stream: every progress notification of the controller's
// connection becomes one response, written one at a time. It only listens:
// it takes no controller lock and never calls the connection.
class ProgressReactor : public QueuedWriteReactor<Rpc::ProgressResponse>
{
public:
    explicit ProgressReactor(std::shared_ptr<Controller> controller);

    void OnDone() override;
    void OnCancel() override;
    void OnWriteDone(bool ok) override;

    // Runs on the controller's thread, where the connection emits.
    void onProgress(size_t current, size_t max);

private:
    // Appends an item; starts its write when nothing else is being written.
    void enqueue(quint32 current, quint32 max);

    std::shared_ptr<Controller> m_controller;
    QMetaObject::Connection m_connection;
    bool m_cancelled = false;
};
