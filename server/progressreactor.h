#pragma once

#include "controller.h"
#include "openstreams.h"
#include "queuedwritereactor.h"
#include "tazro.grpc.pb.h"

#include <QMetaObject>

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <memory>
#include <mutex>

class Connection;

// One Progress stream: every progress notification of the controller's
// connection becomes one response, written one at a time.
//
// It listens at once, so that a download running as it opens is reported,
// and joins the controller's record in the controller's turn; its end goes
// there too, unless that joining is withdrawn before its turn. Listening
// on a controller still making its connection waits for that turn as well.
//
// A controller replaced by a new one for the same device hands the stream
// over: it stops listening on the old controller, on that one's thread, and
// listens on the new one from its turn on, reporting the downloads there.
// Where that cannot be, the stream ends and says why.
class ProgressReactor : public QueuedWriteReactor<Rpc::ProgressResponse>,
                        public OpenStreams::Stream,
                        public Controller::Subscriber
{
public:
    ProgressReactor(OpenStreams *streams, grpc::CallbackServerContext *context,
                    std::shared_ptr<Controller> controller);

    void OnDone() override;
    void OnCancel() override;
    void endForStop(const grpc::Status &status) override;
    void moveTo(const std::shared_ptr<Controller> &successor) override;

private:
    // What a notification reaches: the reactor, until its end. Held by the
    // notifications, which run on the controller's thread; the lock keeps
    // the reactor from going while one of them is delivered.
    struct Listener
    {
        std::mutex mutex;
        ProgressReactor *reactor = nullptr;
    };

    // What a stream ends with when its controller was replaced and it could
    // not follow.
    static grpc::Status replacedStatus();
    // In the controller's turn: listens, if it does not yet, and goes on the
    // controller's record.
    void join(Connection *connection);
    void listen(Connection *connection);
    // Runs on the controller's thread, where the connection emits.
    void onProgress(size_t current, size_t max);
    void stopListening();

    grpc::Status failedWriteStatus() const override;
    grpc::Status overflowStatus() const override;

    OpenStreams *m_streams;
    grpc::CallbackServerContext *m_context;
    std::shared_ptr<Listener> m_listener;
    // Touched where the stream is served: on that controller's thread, or
    // before anything of the stream is queued there.
    QMetaObject::Connection m_connection;
    // The connection listened to, only to tell whether it is; none once
    // the stream stops listening.
    const Connection *m_listenedTo = nullptr;
    // On the record of the controller that serves the stream.
    bool m_listed = false;

    // Guards where the stream is served, which a move changes on a
    // controller's thread while OnCancel and OnDone read it on gRPC threads.
    std::mutex m_placeMutex;
    // Changed only by a move, under the lock, on the thread of the
    // controller it leaves; read there, and on the new one's, without it.
    std::shared_ptr<Controller> m_controller;
    // Where the joining waits.
    Controller::Ticket m_ticket;
    // Whether the controller holds or has run work of this stream, so that
    // its end must go there too. Cleared by a withdrawal, in OnCancel.
    bool m_onController = false;
    // OnDone has come: the stream's end is queued where it is served, and a
    // move leaves it there.
    bool m_done = false;
};
