#include "commandreactor.h"

#include "controller.h"
#include "tazroservice.h"

CommandReactor::CommandReactor(TazroService *service, grpc::CallbackServerContext *context, std::string address)
    : m_service(service)
    , m_context(context)
    , m_address(std::move(address))
{
    if (m_address.empty())
        return;
    // Reading starts on the controller's thread: opening never waits for a
    // link here.
    std::string refusal;
    m_counted = m_service->registry().openStream(m_address, [this] { StartRead(&m_request); }, &refusal);
    if (!m_counted)
        Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, refusal));
}

CommandReactor::~CommandReactor()
{
    if (m_counted)
        m_service->registry().endStream(m_address);
}

void CommandReactor::OnDone()
{
    delete this;
}

void CommandReactor::OnReadDone(bool ok)
{
    if (!ok) {
        Finish(grpc::Status::CANCELLED);
        return;
    }
    if (!m_firstRequestSeen) {
        m_firstRequestSeen = true;
        m_response.Clear();
        StartWrite(&m_response);
        return;
    }
    const auto controller = m_service->controller(m_address);
    const bool queued = controller
        && controller->post(
            m_context, [this](Connection *connection) { execute(connection); },
            // A client that has gone or given up meanwhile gets no command
            // sent on its behalf.
            [this] { Finish(grpc::Status::CANCELLED); });
    if (!queued) {
        // No room on that controller: the reply of a failed command.
        m_response.Clear();
        StartWrite(&m_response);
    }
}

void CommandReactor::execute(Connection *connection)
{
    QByteArray reply;
    if (connection) {
        // The fields' full length: commands may hold NUL bytes.
        const QByteArray command(m_request.command().data(), int(m_request.command().size()));
        const QByteArray terminator(m_request.terminator().data(), int(m_request.terminator().size()));
        reply = connection->command(command, terminator, m_request.timeout());
    }
    m_response.set_response(reply.constData(), size_t(reply.size()));
    StartWrite(&m_response);
}

void CommandReactor::OnWriteDone(bool ok)
{
    if (!ok) {
        Finish(grpc::Status::CANCELLED);
        return;
    }
    StartRead(&m_request);
}
