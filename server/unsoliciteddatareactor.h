#pragma once

#include "controller.h"
#include "openstreams.h"
#include "queuedwritereactor.h"
#include "tazro.grpc.pb.h"

#include <QByteArray>
#include <QList>
#include <QMetaObject>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <memory>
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
class UnsolicitedDataReactor : public QueuedWriteReactor<Rpc::UnsolicitedDataResponse>, public OpenStreams::Stream
{
public:
    // peer names the client, for the record that IsSubscribed answers from.
    UnsolicitedDataReactor(OpenStreams *streams, std::shared_ptr<Controller> controller, int32_t type,
                           std::string peer);

    void OnDone() override;
    void OnCancel() override;
    void endForStop(const grpc::Status &status) override;

private:
    void subscribe(Connection *connection);
    // Stops the deliveries and uncounts the kinds; true when they were counted.
    bool release();
    void unsubscribe();
    void enqueue(int type, const QByteArray &bytes);

    grpc::Status failedWriteStatus() const override;
    grpc::Status overflowStatus() const override;

    OpenStreams *m_streams;
    std::shared_ptr<Controller> m_controller;
    int32_t m_type;
    std::string m_peer;
    // Touched only on the controller's thread.
    QList<QMetaObject::Connection> m_connections;
    bool m_counted = false;
    bool m_streaming = false;
    // Where the subscription waits; set before the call is bound.
    Controller::Ticket m_ticket;
    // Whether the controller holds or has run work of this stream, so that
    // its end must go there too. Cleared by a withdrawal, in OnCancel,
    // before OnDone reads it.
    std::atomic<bool> m_onController{false};
};
