#include "commandreactor.h"

#include "blockingwork.h"
#include "controller.h"
#include "tazroservice.h"

CommandReactor::CommandReactor(TazroService *service, std::string address)
    : m_service(service)
    , m_address(std::move(address))
{
}

CommandReactor::~CommandReactor()
{
    m_service->endCommandStream(m_address);
}

void CommandReactor::OnDone()
{
    // The end of the last stream of an address may wait for other holders
    // and stop the controller's thread.
    runBlocking([this] { delete this; });
}

void CommandReactor::OnReadDone(bool ok)
{
    if (!ok) {
        Finish(grpc::Status::CANCELLED);
        return;
    }
    if (!m_firstRequestSeen) {
        m_firstRequestSeen = true;
        StartWrite(&m_response);
        return;
    }
    runBlocking([this] {
        execute();
        StartWrite(&m_response);
    });
}

void CommandReactor::execute()
{
    // The fields' full length: commands may hold NUL bytes.
    const QByteArray command(m_request.command().data(), int(m_request.command().size()));
    const QByteArray terminator(m_request.terminator().data(), int(m_request.terminator().size()));
    const int timeout = m_request.timeout();
    const QByteArray reply = m_service->onConnection(m_address, QByteArray(), [&](Connection *connection) {
        return connection->command(command, terminator, timeout);
    });
    m_response.set_response(reply.constData(), size_t(reply.size()));
}

void CommandReactor::OnWriteDone(bool ok)
{
    if (!ok) {
        Finish(grpc::Status::CANCELLED);
        return;
    }
    StartRead(&m_request);
}
