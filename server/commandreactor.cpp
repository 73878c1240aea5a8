#include "commandreactor.h"

#include "tazroservice.h"

CommandReactor::CommandReactor(TazroService *service, grpc::CallbackServerContext *context, std::string address)
    : m_service(service)
    , m_context(context)
{
    // Keyed once: its opening, look-ups and end name one device even if the
    // machine's port listing or the serial folder's links change meanwhile.
    std::string opened;
    m_address = ControllerRegistry::deviceKey(address, &opened);
    if (m_address.empty())
        return;
    if (!m_service->streams().add(this)) {
        Finish(OpenStreams::stopping());
        return;
    }
    // Reading starts on the controller's thread: opening never waits for a
    // link here.
    const std::uint64_t work = nextWork();
    std::string refusal;
    const Controller::Ticket ticket =
        m_service->registry().openStream(m_address, [this] { startReading(); }, &refusal, opened);
    if (ticket.id == 0) {
        Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, refusal));
        return;
    }
    m_counted = true;
    if (track(work, ticket, false))
        abandon(ticket, false);
}

CommandReactor::~CommandReactor()
{
    if (m_counted)
        m_service->registry().endStream(m_address);
}

void CommandReactor::OnDone()
{
    m_service->streams().remove(this);
    delete this;
}

void CommandReactor::OnCancel()
{
    Controller::Ticket ticket;
    bool interruptible = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
        ticket = m_ticket;
        interruptible = m_interruptible;
    }
    abandon(ticket, interruptible);
}

std::uint64_t CommandReactor::nextWork()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return ++m_work;
}

bool CommandReactor::track(std::uint64_t work, const Controller::Ticket &ticket, bool interruptible)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (work != m_work)
        return false;
    m_ticket = ticket;
    m_interruptible = interruptible;
    return m_cancelled || m_stopping;
}

void CommandReactor::abandon(const Controller::Ticket &ticket, bool interruptible)
{
    // Withdrawn, the work never runs: nothing of the stream is in flight,
    // and it ends here. Otherwise the work has run or runs now, and the
    // stream ends by its usual way: its next read or write failing, or,
    // when the server stops, its next step.
    if (Controller::withdraw(ticket))
        Finish(abandonedStatus());
    else if (interruptible)
        Controller::interrupt(ticket);
}

grpc::Status CommandReactor::abandonedStatus()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping && !m_cancelled ? OpenStreams::stopping() : grpc::Status::CANCELLED;
}

void CommandReactor::endForStop(const grpc::Status &status)
{
    Controller::Ticket ticket;
    bool interruptible = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        if (m_reading) {
            // The read ends only when the client sends or leaves; the stream
            // ends now, and the read finds it over.
            m_finishedWhileReading = true;
            Finish(status);
            return;
        }
        ticket = m_ticket;
        interruptible = m_interruptible;
    }
    abandon(ticket, interruptible);
}

void CommandReactor::startReading()
{
    // Under the lock, so that a stop finds the read either not yet started
    // or under way. gRPC calls back on a thread of its own.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) {
        Finish(OpenStreams::stopping());
        return;
    }
    m_reading = true;
    StartRead(&m_request);
}

void CommandReactor::OnReadDone(bool ok)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reading = false;
        if (m_finishedWhileReading)
            return;
    }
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
    if (const auto controller = m_service->registry().findKey(m_address)) {
        const std::uint64_t work = nextWork();
        const std::uint64_t id = controller->post(
            m_context, [this](Connection *connection) { execute(connection); },
            // A client that has gone or given up meanwhile gets no command
            // sent on its behalf.
            [this] { Finish(grpc::Status::CANCELLED); });
        if (id != 0) {
            const Controller::Ticket ticket{controller, id};
            if (track(work, ticket, true))
                abandon(ticket, true);
            return;
        }
    }
    // No controller, or no room on it: the reply of a failed command.
    m_response.Clear();
    StartWrite(&m_response);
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
    {
        // A command that the stop interrupted has no reply worth writing.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            Finish(OpenStreams::stopping());
            return;
        }
    }
    StartWrite(&m_response);
}

void CommandReactor::OnWriteDone(bool ok)
{
    if (!ok) {
        Finish(grpc::Status::CANCELLED);
        return;
    }
    startReading();
}
