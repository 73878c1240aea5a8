#pragma once

#include "controller.h"
#include "openstreams.h"
#include "queuedwritereactor.h"
#include "tazro.grpc.pb.h"

#include <QMetaObject>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

class Connection;

// One Progress stream: every progress notification of the controller's
// connection becomes one response, written one at a time. It only listens:
// it queues no operation of its own on the controller, save for listening
// on a controller still making its connection, and then its end too.
class ProgressReactor : public QueuedWriteReactor<Rpc::ProgressResponse>, public OpenStreams::Stream
{
public:
    ProgressReactor(OpenStreams *streams, grpc::CallbackServerContext *context,
                    std::shared_ptr<Controller> controller);

    void OnDone() override;
    void OnCancel() override;
    void endForStop(const grpc::Status &status) override;

private:
    // What a notification reaches: the reactor, until its end. Held by the
    // notifications, which run on the controller's thread; the lock keeps
    // the reactor from going while one of them is delivered, so the end
    // need not wait for the controller's turn, which a long download holds.
    struct Listener
    {
        std::mutex mutex;
        ProgressReactor *reactor = nullptr;
    };

    void listen(Connection *connection);
    // Runs on the controller's thread, where the connection emits.
    void onProgress(size_t current, size_t max);
    void stopListening();

    grpc::Status failedWriteStatus() const override;
    grpc::Status overflowStatus() const override;

    OpenStreams *m_streams;
    grpc::CallbackServerContext *m_context;
    std::shared_ptr<Controller> m_controller;
    std::shared_ptr<Listener> m_listener;
    QMetaObject::Connection m_connection;
    // Where listening waits for the controller's turn; set before the call
    // is bound.
    Controller::Ticket m_ticket;
    // Whether that listening is queued or has run, so that the end must
    // follow it there. Cleared by a withdrawal, in OnCancel, before OnDone
    // reads it.
    std::atomic<bool> m_queued{false};
};
