#pragma once

#include "controller.h"
#include "openstreams.h"
#include "queuedwritereactor.h"
#include "tazro.grpc.pb.h"

#include <QByteArray>
#include <QList>
#include <QMetaObject>

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class Connection;

// One UnsolicitedData stream: the kinds of unsolicited data that the client
// asked for, as the controller's connection reports them, one write at a
// time. The connection stays subscribed to the union of the kinds of all
// streams on the controller.
//
// Subscribing, delivering and the stream's end all run on the controller's
// thread: the subscription and the end as queued operations, in that order,
// so the reactor is deleted only after everything that could touch it
// there has returned. A subscription that its client cancels before its
// turn is withdrawn from the queue, and the reactor goes at once.
//
// A controller replaced by a new one for the same device hands the stream
// over: it lets go of the old controller on that one's thread, and its
// subscription is made again on the new one, in its turn. Where that cannot
// be, the stream ends and says why.
class UnsolicitedDataReactor : public QueuedWriteReactor<Rpc::UnsolicitedDataResponse>,
                               public OpenStreams::Stream,
                               public Controller::Subscriber
{
public:
    // peer names the client, for the record that IsSubscribed answers from.
    UnsolicitedDataReactor(OpenStreams *streams, std::shared_ptr<Controller> controller, int32_t type,
                           std::string peer);

    void OnDone() override;
    void OnCancel() override;
    void endForStop(const grpc::Status &status) override;
    void moveTo(const std::shared_ptr<Controller> &successor) override;

private:
    // What a stream ends with when its controller was replaced and its
    // subscription could not follow.
    static grpc::Status replacedStatus();
    void subscribe(Connection *connection);
    // Stops the deliveries and uncounts the kinds; true when they were counted.
    bool release();
    void unsubscribe();
    void enqueue(int type, const QByteArray &bytes);

    grpc::Status failedWriteStatus() const override;
    grpc::Status overflowStatus() const override;

    OpenStreams *m_streams;
    int32_t m_type;
    std::string m_peer;
    // Touched only on the thread of the controller that serves the stream.
    QList<QMetaObject::Connection> m_connections;
    bool m_counted = false;
    bool m_streaming = false;

    // Guards where the stream is served, which a move changes on a
    // controller's thread while OnCancel and OnDone read it on gRPC threads.
    std::mutex m_placeMutex;
    // Changed only by a move, under the lock, on the thread of the
    // controller it leaves; read there, and on the new one's, without it.
    std::shared_ptr<Controller> m_controller;
    // Where the subscription waits.
    Controller::Ticket m_ticket;
    // Whether the controller holds or has run work of this stream, so that
    // its end must go there too. Cleared by a withdrawal, in OnCancel.
    bool m_onController = false;
    // OnDone has come: the stream's end is queued where it is served, and a
    // move leaves it there.
    bool m_done = false;
};
