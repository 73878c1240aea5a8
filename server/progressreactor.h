#pragma once

#include "queuedwritereactor.h"
#include "tazro.grpc.pb.h"

#include <QMetaObject>

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <memory>

class Connection;
class Controller;

// One Progress stream: every progress notification of the controller's
// connection becomes one response, written one at a time. It only listens:
// it queues no operation of its own on the controller but its end.
class ProgressReactor : public QueuedWriteReactor<Rpc::ProgressResponse>
{
public:
    ProgressReactor(grpc::CallbackServerContext *context, std::shared_ptr<Controller> controller);

    void OnDone() override;
    void OnCancel() override;

private:
    void listen(Connection *connection);
    // Runs on the controller's thread, where the connection emits.
    void onProgress(size_t current, size_t max);

    grpc::Status failedWriteStatus() const override;
    grpc::Status overflowStatus() const override;

    grpc::CallbackServerContext *m_context;
    std::shared_ptr<Controller> m_controller;
    QMetaObject::Connection m_connection;
};
