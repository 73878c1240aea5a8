#pragma once

#include "controller.h"
#include "openstreams.h"
#include "tazro.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <mutex>
#include <string>

class Connection;
class TazroService;

// One Commands stream: reads a request, runs it on the controller, writes
// the reply, and reads the next, strictly in turn. The first request of a
// stream is answered empty and not run. At most one operation of a stream
// is ever in flight, and the call is finished by whichever step finds it
// over, so it ends exactly once.
//
// A client that goes takes its work back: an opening or a command still
// waiting in the controller's queue is withdrawn and the stream finished at
// once, and a command already running has its waits ended. A stop of the
// server does the same, and finishes a stream that waits for its client's
// next request at once.
class CommandReactor : public grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse>,
                       public OpenStreams::Stream
{
public:
    // With an address, counts the stream and starts reading once its
    // controller is settled, or refuses the stream when no controller can be
    // had for it; without one, the caller refuses the stream.
    CommandReactor(TazroService *service, grpc::CallbackServerContext *context, std::string address);
    ~CommandReactor() override;

    void OnDone() override;
    void OnCancel() override;
    void OnReadDone(bool ok) override;
    void OnWriteDone(bool ok) override;
    void endForStop(const grpc::Status &status) override;

private:
    // Reads the next request, unless the server stops.
    void startReading();
    // Runs the current request on the controller's thread and writes its reply.
    void execute(Connection *connection);
    // Numbers the work about to be posted.
    std::uint64_t nextWork();
    // Keeps where the stream's work waits, unless later work has taken its
    // place (the work ran before its poster got here); true when the client
    // has already gone or the server stops, and the caller abandons the work
    // at once.
    bool track(std::uint64_t work, const Controller::Ticket &ticket, bool interruptible);
    void abandon(const Controller::Ticket &ticket, bool interruptible);
    // What the stream ends with when it is abandoned.
    grpc::Status abandonedStatus();

    TazroService *m_service;
    grpc::CallbackServerContext *m_context;
    std::string m_address;
    Rpc::CommandRequest m_request;
    Rpc::CommandResponse m_response;
    bool m_firstRequestSeen = false;
    // Whether the registry counts this stream.
    bool m_counted = false;

    std::mutex m_mutex;
    std::uint64_t m_work = 0;
    Controller::Ticket m_ticket;
    // Only a command is interrupted; an opening that runs finishes itself.
    bool m_interruptible = false;
    bool m_cancelled = false;
    bool m_stopping = false;
    // A read is under way: only its client can end it.
    bool m_reading = false;
    // Finished by the stop while a read was under way.
    bool m_finishedWhileReading = false;
};
