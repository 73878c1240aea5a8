#pragma once

#include "queuedwritereactor.h"
#include "tazro.grpc.pb.h"

#include <QByteArray>
#include <QList>
#include <QMetaObject>

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <string>

class Controller;

// One UnsolicitedData stream: the kinds of unsolicited data that the client
// asked for, as the controller's connection reports them, one write at a
// time. The connection stays subscribed to the union of the kinds of all
// streams on the controller.
class UnsolicitedDataReactor : public QueuedWriteReactor<Rpc::UnsolicitedDataResponse>
{
public:
    // peer names the client, for the record that IsSubscribed answers from.
    UnsolicitedDataReactor(std::shared_ptr<Controller> controller, int32_t type, std::string peer);

    void OnDone() override;
    void OnCancel() override;
    void OnWriteDone(bool ok) override;

    void enqueue(int type, const QByteArray &bytes);

    void onMessageReceived(const QByteArray &bytes);
    void onInterruptReceived(uint8_t status);
    void onDataRecordReceived(const QByteArray &bytes);

private:
    // Subscribes and connects the signals, off gRPC's threads.
    void start();

    std::shared_ptr<Controller> m_controller;
    int32_t m_type;
    QList<QMetaObject::Connection> m_connections;
    std::string m_peer;
    bool m_streaming = false;
    // Guarded by m_mutex: whether the subscription step has run, and a
    // cancel that came before it had.
    bool m_started = false;
    bool m_cancelPending = false;
};
