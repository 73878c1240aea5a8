#include "tazroservice.h"

#include "clientlistener.h"
#include "commandreactor.h"
#include "controller.h"
#include "dhcpserver.h"
#include "environmentsetting.h"
#include "filelimit.h"
#include "mdns.h"
#include "progressreactor.h"
#include "unsoliciteddatareactor.h"

#include <QSettings>
#include <QtDebug>

#include <grpc/grpc.h>
#include <grpcpp/health_check_service_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace {
const std::uint16_t listenPort = 23;
// How long a new client connection may take to start HTTP/2 (the client's
// preface and settings) before it is dropped.
const int handshakeTimeoutMs = 5000;
const char version[] = "2.4.1";
// Calls and streams open at once on one client connection: room for the
// three streams of each of hundreds of controllers, or for a thousand calls
// queued on one. Each call open costs memory in gRPC threads' heaps, which
// keep it; twice this let 20,000 calls opened at once on a busy machine grow
// the server by some 150 MB.
const int maxCallsPerConnection = 1100;

// Every client connection is pinged once a second and dropped when a ping
// goes a second unanswered, so a vanished client releases its streams and
// controllers at once. An operator whose clients or network are too slow
// for that can lengthen either in the environment, in milliseconds.
int keepaliveMs(const char *name)
{
    const int standard = 1000;
    bool invalid = false;
    const int value = EnvironmentSetting::milliseconds(name, standard, &invalid);
    if (invalid)
        qWarning("%s is not a positive number of milliseconds; using %d", name, standard);
    return value;
}

// A stop gives the calls under way and the controllers' goodbyes this long,
// then cuts their waits short, and gives up on the controllers a little
// later: a controller or a client that does not answer holds the stop a
// few seconds at most. A test seam lengthens the grace, so that a test can
// act while a stop is under way on a busy machine.
constexpr int stopGraceMs = 2000;
constexpr std::chrono::milliseconds goodbyeBound{1500};
// The service's thread has this long after that to finish the stop itself.
// A test seam widens it, so that a sanitizer build on a loaded machine
// still finishes a stop in order before the last resort ends it.
constexpr int giveUpMarginMs = 500;
// How long the answers to the main thread's calls have to go out once the
// grace has ended; only a client that reads nothing takes that long.
constexpr std::chrono::milliseconds answersSentBound{500};
} // namespace

TazroService::TazroService(DhcpServer *dhcpServer, Mdns *mdns)
    : m_mainThreadCalls(this)
    , m_stopGrace(EnvironmentSetting::milliseconds("TAZRO_TEST_STOP_GRACE_MS", stopGraceMs))
    , m_giveUpMargin(EnvironmentSetting::milliseconds("TAZRO_TEST_STOP_MARGIN_MS", giveUpMarginMs))
    , m_dhcpServer(dhcpServer)
    , m_mdns(mdns)
{
}

TazroService::~TazroService()
{
    stop();
    wait();
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_tornDown = true;
    }
    m_stopAsked.notify_all();
    if (m_lastResort.joinable())
        m_lastResort.join();
    m_server.reset();
}

bool TazroService::failedToStart() const
{
    return m_failedToStart;
}

void TazroService::run()
{
    {
        // Asked to stop before it served: nothing to start, nor to stop.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        if (m_stopRequested)
            return;
    }
    grpc::EnableDefaultHealthCheckService(true);

    // Client connections come through a listener of our own: gRPC's stops
    // for good when it runs out of files, and holds no bound of its own.
    ClientListener listener(ControllerRegistry::clientBound(FileLimit::current()));
    if (!listener.listen(listenPort)) {
        m_failedToStart = true;
        qCritical("Failed to start server!");
        return;
    }

    grpc::ServerBuilder builder;
    std::shared_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor =
        builder.experimental().AddExternalConnectionAcceptor(
            grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
            grpc::InsecureServerCredentials());
    builder.RegisterService(this);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counters;
    // The streams count themselves, from their opening to their OnDone. A
    // health Watch never ends by itself, and would hold every stop for the
    // whole grace: at a stop it is told that the server no longer serves,
    // and ends with the idle connections.
    counters.push_back(m_calls.counter({"/Rpc.Tazro/Commands", "/Rpc.Tazro/Progress", "/Rpc.Tazro/UnsolicitedData",
                                        "/grpc.health.v1.Health/Watch"}));
    builder.experimental().SetInterceptorCreators(std::move(counters));
    builder.AddChannelArgument("grpc.keepalive_time_ms", keepaliveMs("TAZRO_KEEPALIVE_TIME_MS"));
    builder.AddChannelArgument("grpc.keepalive_timeout_ms", keepaliveMs("TAZRO_KEEPALIVE_TIMEOUT_MS"));
    builder.AddChannelArgument("grpc.keepalive_permit_without_calls", 1);
    // A connection that never starts HTTP/2 would hold its file for two
    // minutes, gRPC's default.
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, handshakeTimeoutMs);
    // gRPC takes every call that a connection's client opens at once, and
    // holds some 12 KB for each until its handler has run, even one that
    // is refused at once: a client opening thousands at a time would cost
    // hundreds of megabytes. Its calls past this wait on its side.
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, maxCallsPerConnection);

    m_server = builder.BuildAndStart();
    const bool listening = m_server && listener.start([acceptor](int listenerFd, int fd) {
        grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
        connection.listener_fd = listenerFd;
        connection.fd = fd;
        acceptor->HandleNewConnection(&connection);
    });
    if (!listening) {
        m_server.reset();
        m_failedToStart = true;
        qCritical("Failed to start server!");
        return;
    }

    m_server->GetHealthCheckService()->SetServingStatus(true);
    // The listener closes before the shutdown begins: gRPC leaves open a
    // connection handed to it after that.
    stopWhenAsked([&listener] { listener.close(); });
}

void TazroService::stop()
{
    std::lock_guard<std::mutex> lock(m_stopMutex);
    if (m_stopRequested)
        return;
    m_stopRequested = true;
    m_stopStarted = std::chrono::steady_clock::now();
    m_stopAsked.notify_all();
    // The last resort, on a thread of its own: the service's may be held
    // in the gRPC shutdown by a call that never ends, and the main thread
    // by work that runs there. Made now, with the lock held, so that the
    // destructor finds it.
    const auto deadline = m_stopStarted + m_stopGrace + goodbyeBound + m_giveUpMargin;
    try {
        m_lastResort = std::thread([this, deadline] {
            std::unique_lock<std::mutex> lock(m_stopMutex);
            if (m_stopAsked.wait_until(lock, deadline, [this] { return m_tornDown; }))
                return;
            qWarning("Stopped while a call still held the server");
            std::fflush(stdout);
            _exit(0);
        });
    } catch (const std::system_error &) {
        qWarning("The stop has no last resort: no thread could be made for it");
    }
}

void TazroService::stopWhenAsked(const std::function<void()> &takeNoMoreClients)
{
    std::chrono::steady_clock::time_point started;
    {
        std::unique_lock<std::mutex> lock(m_stopMutex);
        m_stopAsked.wait(lock, [this] { return m_stopRequested; });
        started = m_stopStarted;
    }
    const auto graceEnd = started + m_stopGrace;
    takeNoMoreClients();
    // The clients of the streams learn why they end, and the controllers
    // that only the streams held say their goodbyes.
    m_streams.endAll();
    // The health service's Watch streams learn that the server no longer
    // serves; they end with the connections.
    m_server->GetHealthCheckService()->Shutdown();
    // No new calls from here on. gRPC's shutdown sends every client
    // connection a GOAWAY with a ping, and lets the connection go only once
    // its client has answered that ping: a client that does not read its
    // idle connection (a synchronous one between calls, a busy GUI) would
    // hold the stop for the whole grace. So the shutdown begins here, and
    // the connections are let go as soon as no call needs them.
    grpc_completion_queue *shutdownDone = grpc_completion_queue_create_for_next(nullptr);
    grpc_server_shutdown_and_notify(m_server->c_server(), shutdownDone, nullptr);
    const bool callsEnded = m_calls.waitUntilNone(graceEnd) && m_streams.waitUntilNone(graceEnd);
    // The calls that wait for the main thread, or whose work runs there,
    // are answered now: what is still queued there is not run, and work
    // under way there holds up nothing here. Before the connections end,
    // and sent first: a call whose work has run is answered with what it
    // found, and one whose work runs is told that it may have run, rather
    // than cut off with the rest.
    m_mainThreadCalls.cancelAll();
    m_mainThreadCalls.waitUntilSent(std::chrono::steady_clock::now() + answersSentBound);
    // Ends every connection, and every call still under way with
    // UNAVAILABLE.
    grpc_server_cancel_all_calls(m_server->c_server());
    // Only after the cancel: a call whose controller's wait is cut short
    // would otherwise be answered with what the cut left it.
    if (!callsEnded)
        cutShort();
    // Returns once every call is over: those whose work runs on a
    // controller once the cut has ended their waits.
    m_server->Shutdown(std::chrono::system_clock::now());
    // The shutdown has been notified by now; the queue goes empty.
    grpc_completion_queue_shutdown(shutdownDone);
    while (grpc_completion_queue_next(shutdownDone, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr).type
           != GRPC_QUEUE_SHUTDOWN) {
    }
    grpc_completion_queue_destroy(shutdownDone);
    m_registry.releaseAll();
    // The controllers' goodbyes have what is left of the grace, then a
    // little more once their waits have been cut short.
    if (!Controller::waitUntilNoneLive(graceEnd))
        cutShort();
    if (!Controller::waitUntilNoneLive(graceEnd + goodbyeBound))
        qWarning("Stopped before %zu controllers had said goodbye", Controller::liveCount());
}

void TazroService::cutShort()
{
    if (!m_cutShort) {
        m_cutShort = true;
        Controller::cutShort();
    }
}

std::string TazroService::address(grpc::CallbackServerContext *context)
{
    const auto &metadata = context->client_metadata();
    // With the key sent more than once, the first value counts.
    const auto it = metadata.lower_bound("address");
    if (it != metadata.end() && it->first == "address" && !it->second.empty())
        return std::string(it->second.data(), it->second.size());

    qCritical("No address in context!");
    return {};
}

grpc::ServerUnaryReactor *TazroService::finish(grpc::CallbackServerContext *context,
                                               const grpc::Status &status)
{
    grpc::ServerUnaryReactor *reactor = context->DefaultReactor();
    reactor->Finish(status);
    return reactor;
}

grpc::ServerUnaryReactor *TazroService::Version(grpc::CallbackServerContext *context,
                                                const google::protobuf::Empty *,
                                                Rpc::VersionResponse *response)
{
    response->set_version(version);
    return finish(context, grpc::Status::OK);
}

grpc::ServerUnaryReactor *TazroService::Addresses(grpc::CallbackServerContext *context,
                                                  const google::protobuf::Empty *,
                                                  Rpc::AddressesResponse *response)
{
    return m_mainThreadCalls.answer(context, response, [](Rpc::AddressesResponse &response) {
        const QList<AddressInfo> entries = Connection::addresses();
        for (const AddressInfo &entry : entries) {
            Rpc::AddressInfo *info = response.add_addresses();
            info->set_address(entry.address.toStdString());
            info->set_model(entry.model.toStdString());
            info->set_serial(entry.serial);
            info->set_adaptername(entry.adapterName.toStdString());
            info->set_adapteraddress(entry.adapterAddress.toStdString());
            info->set_reachable(entry.reachable);
        }
    });
}

grpc::ServerUnaryReactor *TazroService::ListServers(grpc::CallbackServerContext *context,
                                                    const google::protobuf::Empty *,
                                                    Rpc::ListServersResponse *response)
{
    return m_mainThreadCalls.answer(context, response, [this](Rpc::ListServersResponse &response) {
        if (!m_mdns)
            return;
        const QMap<QString, QHostAddress> services = m_mdns->services();
        for (auto it = services.cbegin(); it != services.cend(); ++it) {
            Rpc::Server *server = response.add_servers();
            server->set_name(it.key().toStdString());
            server->set_address(it.value().isNull() ? std::string() : it.value().toString().toStdString());
        }
    });
}

grpc::ServerUnaryReactor *TazroService::SetPublished(grpc::CallbackServerContext *context,
                                                     const Rpc::SetPublishedRequest *request,
                                                     google::protobuf::Empty *response)
{
    const bool published = request->published();
    // The name ends at its first NUL; an absent name is an empty one.
    const std::string &text = request->name();
    const QByteArray name(text.data(), qsizetype(std::min(text.find('\0'), text.size())));
    return m_mainThreadCalls.answer(context, response, [this, published, name](google::protobuf::Empty &) {
        if (m_mdns)
            m_mdns->setPublished(published, name);
        // Both keys on every call, through a settings object of the call's
        // own. Written here, right after the publication, so overlapping
        // calls leave the store as they leave the publication.
        QSettings settings;
        settings.setValue("published", published);
        settings.setValue("name", name);
    });
}

grpc::ServerUnaryReactor *TazroService::Published(grpc::CallbackServerContext *context,
                                                  const google::protobuf::Empty *,
                                                  Rpc::PublishedResponse *response)
{
    return m_mainThreadCalls.answer(context, response, [this](Rpc::PublishedResponse &response) {
        response.set_published(m_mdns && m_mdns->isPublished());
    });
}

grpc::ServerUnaryReactor *TazroService::Name(grpc::CallbackServerContext *context,
                                             const google::protobuf::Empty *,
                                             Rpc::NameResponse *response)
{
    return m_mainThreadCalls.answer(context, response, [this](Rpc::NameResponse &response) {
        // A name from the settings may be any bytes; the field must be UTF-8.
        const QByteArray name = m_mdns ? m_mdns->name() : QByteArray();
        response.set_name(QString::fromUtf8(name).toStdString());
    });
}

std::shared_ptr<Controller> TazroService::controller(const std::string &address)
{
    return m_registry.find(address);
}

grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse> *TazroService::Commands(
    grpc::CallbackServerContext *context)
{
    const std::string key = address(context);
    auto *reactor = new CommandReactor(this, context, key);
    if (key.empty())
        reactor->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Address not found in metadata!"));
    return reactor;
}

template <typename Work>
grpc::ServerUnaryReactor *TazroService::onController(grpc::CallbackServerContext *context, Work work)
{
    // The context's reactor is made once: asking for it again would make it
    // afresh under the library's feet, so it is finished here directly.
    grpc::ServerUnaryReactor *reactor = context->DefaultReactor();
    const auto controller = this->controller(address(context));
    Controller *target = controller.get();
    const bool queued = controller
        && controller->post(
            context,
            [reactor, target, work](Connection *connection) {
                work(*target, connection);
                reactor->Finish(grpc::Status::OK);
            },
            [reactor] { reactor->Finish(grpc::Status::CANCELLED); })
            != 0;
    if (!queued)
        reactor->Finish(grpc::Status::OK);
    return reactor;
}

namespace {

QByteArray bytes(const std::string &field)
{
    return QByteArray(field.data(), int(field.size()));
}

} // namespace

grpc::ServerUnaryReactor *TazroService::Type(grpc::CallbackServerContext *context,
                                             const google::protobuf::Empty *,
                                             Rpc::TypeResponse *response)
{
    return onController(context, [response](Controller &controller, Connection *connection) {
        response->set_type(controller.isConnected() ? connection->type() : 0);
    });
}

grpc::ServerUnaryReactor *TazroService::Connected(grpc::CallbackServerContext *context,
                                                  const google::protobuf::Empty *,
                                                  Rpc::ConnectedResponse *response)
{
    return onController(context, [response](Controller &controller, Connection *) {
        response->set_connected(controller.isConnected());
    });
}

grpc::ServerUnaryReactor *TazroService::SetBaud(grpc::CallbackServerContext *context,
                                                const Rpc::SetBaudRequest *request,
                                                Rpc::SetBaudResponse *response)
{
    return onController(context, [request, response](Controller &, Connection *connection) {
        response->set_success(connection && connection->setBaudRate(request->baudrate()));
    });
}

grpc::ServerUnaryReactor *TazroService::SetTimeout(grpc::CallbackServerContext *context,
                                                   const Rpc::SetTimeoutRequest *request,
                                                   Rpc::SetTimeoutResponse *response)
{
    return onController(context, [request, response](Controller &, Connection *connection) {
        response->set_success(connection && connection->setTimeout(request->timeout()));
    });
}

grpc::ServerUnaryReactor *TazroService::Error(grpc::CallbackServerContext *context,
                                              const google::protobuf::Empty *,
                                              Rpc::ErrorResponse *response)
{
    return onController(context, [response](Controller &, Connection *connection) {
        if (connection)
            response->set_error(connection->errorString().toStdString());
    });
}

grpc::ServerUnaryReactor *TazroService::SetProgram(grpc::CallbackServerContext *context,
                                                   const Rpc::SetProgramRequest *request,
                                                   Rpc::SetProgramResponse *response)
{
    return onController(context, [request, response](Controller &, Connection *connection) {
        response->set_success(connection
                              && connection->downloadProgram(bytes(request->command()), bytes(request->program()),
                                                             bytes(request->insert())));
    });
}

grpc::ServerUnaryReactor *TazroService::SetArray(grpc::CallbackServerContext *context,
                                                 const Rpc::SetArrayRequest *request,
                                                 Rpc::SetArrayResponse *response)
{
    return onController(context, [request, response](Controller &, Connection *connection) {
        response->set_success(connection
                              && connection->downloadArray(bytes(request->name()), bytes(request->array()),
                                                           request->start(), request->end()));
    });
}

grpc::ServerUnaryReactor *TazroService::FirmwareDownload(grpc::CallbackServerContext *context,
                                                         const Rpc::FirmwareDownloadRequest *request,
                                                         Rpc::FirmwareDownloadResponse *response)
{
    return onController(context, [request, response](Controller &, Connection *connection) {
        response->set_success(connection
                              && connection->downloadFirmware(bytes(request->firmware()), request->enhanced()));
    });
}

grpc::ServerUnaryReactor *TazroService::IsSubscribed(grpc::CallbackServerContext *context,
                                                     const Rpc::IsSubscribedRequest *request,
                                                     Rpc::IsSubscribedResponse *response)
{
    const std::string peer = context->peer();
    return onController(context, [request, response, peer](Controller &controller, Connection *) {
        response->set_subscribed(controller.peerSubscription(peer) == request->type());
    });
}

grpc::ServerWriteReactor<Rpc::ProgressResponse> *TazroService::Progress(grpc::CallbackServerContext *context,
                                                                        const google::protobuf::Empty *)
{
    return new ProgressReactor(&m_streams, context, controller(address(context)));
}

grpc::ServerWriteReactor<Rpc::UnsolicitedDataResponse> *TazroService::UnsolicitedData(
    grpc::CallbackServerContext *context, const Rpc::UnsolicitedDataRequest *request)
{
    return new UnsolicitedDataReactor(&m_streams, controller(address(context)), request->type(), context->peer());
}

grpc::ServerUnaryReactor *TazroService::IpRequests(grpc::CallbackServerContext *context,
                                                   const google::protobuf::Empty *,
                                                   Rpc::IpRequestsResponse *response)
{
    return m_mainThreadCalls.answer(context, response, [this](Rpc::IpRequestsResponse &response) {
        if (!m_dhcpServer)
            return;
        const QList<IpRequestInfo> requests = m_dhcpServer->ipRequests();
        for (const IpRequestInfo &info : requests) {
            Rpc::IpRequest *request = response.add_iprequests();
            request->set_mac(info.mac.toStdString());
            request->set_product(info.product.toStdString());
            request->set_serial(info.serial);
            request->set_interfacename(info.interfaceName.toStdString());
            request->set_interfaceip(info.interfaceIp.toStdString());
        }
    });
}

grpc::ServerUnaryReactor *TazroService::AssignIp(grpc::CallbackServerContext *context,
                                                 const Rpc::AssignIpRequest *request,
                                                 Rpc::AssignIpResponse *response)
{
    const QString mac = QString::fromStdString(request->mac());
    const QString ip = QString::fromStdString(request->ip());
    return m_mainThreadCalls.answer(context, response, [this, mac, ip](Rpc::AssignIpResponse &response) {
        response.set_success(m_dhcpServer && m_dhcpServer->assignIp(mac, ip));
    });
}
