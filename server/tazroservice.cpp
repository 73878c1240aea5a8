#include "tazroservice.h"

#include "blockingwork.h"
#include "commandreactor.h"
#include "controller.h"
#include "crossthread.h"
#include "mdns.h"
#include "progressreactor.h"
#include "unsoliciteddatareactor.h"

#include <QSettings>
#include <QtDebug>

#include <grpcpp/health_check_service_interface.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {
const char listenAddress[] = "0.0.0.0:23";
const char version[] = "2.4.1";
} // namespace

TazroService::TazroService(DhcpServer *dhcpServer, Mdns *mdns)
    : m_dhcpServer(dhcpServer)
    , m_mdns(mdns)
{
}

TazroService::~TazroService()
{
    wait();
    m_server.reset();
}

bool TazroService::isServing() const
{
    return m_server != nullptr;
}

void TazroService::run()
{
    grpc::EnableDefaultHealthCheckService(true);

    grpc::ServerBuilder builder;
    builder.AddListeningPort(listenAddress, grpc::InsecureServerCredentials());
    builder.RegisterService(this);
    builder.AddChannelArgument("grpc.keepalive_time_ms", 1000);
    builder.AddChannelArgument("grpc.keepalive_timeout_ms", 1000);
    builder.AddChannelArgument("grpc.keepalive_permit_without_calls", 1);
    // gRPC shares ports through SO_REUSEPORT by default, which would let a
    // second server start on a port that another already serves and split
    // the clients between them. A port in use must be a failure to start.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);

    m_server = builder.BuildAndStart();
    if (!m_server) {
        qCritical("Failed to start server!");
        return;
    }

    m_server->GetHealthCheckService()->SetServingStatus(true);
    m_server->Wait();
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

namespace {

// Answers a unary call once work has run on target's thread. The gRPC thread
// only queues the work and returns: the main thread can be busy for a while
// (the controller listing waits there), and no gRPC thread may wait on it.
template <typename Work>
grpc::ServerUnaryReactor *answerOnThreadOf(QObject *target, grpc::CallbackServerContext *context, Work work)
{
    grpc::ServerUnaryReactor *reactor = context->DefaultReactor();
    postOnThread(target, [reactor, work]() mutable {
        work();
        reactor->Finish(grpc::Status::OK);
    });
    return reactor;
}

} // namespace

QList<AddressInfo> TazroService::collectAddresses()
{
    return Connection::addresses();
}

void TazroService::collectServers(Rpc::ListServersResponse *response) const
{
    if (!m_mdns)
        return;
    const QMap<QString, QHostAddress> services = m_mdns->services();
    for (auto it = services.cbegin(); it != services.cend(); ++it) {
        Rpc::Server *server = response->add_servers();
        server->set_name(it.key().toStdString());
        server->set_address(it.value().isNull() ? std::string() : it.value().toString().toStdString());
    }
}

void TazroService::collectPublished(Rpc::PublishedResponse *response) const
{
    response->set_published(m_mdns && m_mdns->isPublished());
}

void TazroService::collectName(Rpc::NameResponse *response) const
{
    // A name from the settings may be any bytes; the field must be UTF-8.
    const QByteArray name = m_mdns ? m_mdns->name() : QByteArray();
    response->set_name(QString::fromUtf8(name).toStdString());
}

grpc::ServerUnaryReactor *TazroService::Addresses(grpc::CallbackServerContext *context,
                                                  const google::protobuf::Empty *,
                                                  Rpc::AddressesResponse *response)
{
    return answerOnThreadOf(this, context, [response] {
        const QList<AddressInfo> entries = collectAddresses();
        for (const AddressInfo &entry : entries) {
            Rpc::AddressInfo *info = response->add_addresses();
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
    return answerOnThreadOf(this, context, [this, response] { collectServers(response); });
}

grpc::ServerUnaryReactor *TazroService::SetPublished(grpc::CallbackServerContext *context,
                                                     const Rpc::SetPublishedRequest *request,
                                                     google::protobuf::Empty *)
{
    const bool published = request->published();
    // The name ends at its first NUL; an absent name is an empty one.
    const std::string &text = request->name();
    const QByteArray name(text.data(), qsizetype(std::min(text.find('\0'), text.size())));
    return answerOnThreadOf(this, context, [this, published, name] {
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
    return answerOnThreadOf(this, context, [this, response] { collectPublished(response); });
}

grpc::ServerUnaryReactor *TazroService::Name(grpc::CallbackServerContext *context,
                                             const google::protobuf::Empty *,
                                             Rpc::NameResponse *response)
{
    return answerOnThreadOf(this, context, [this, response] { collectName(response); });
}

std::shared_ptr<Controller> TazroService::controller(const std::string &address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_controllers.find(address);
    return it == m_controllers.end() ? nullptr : it->second;
}

grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse> *TazroService::Commands(
    grpc::CallbackServerContext *context)
{
    auto *reactor = new CommandReactor(this, address(context));
    if (reactor->m_address.empty()) {
        reactor->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Address not found in metadata!"));
        return reactor;
    }
    // Opening may wait for the service mutex and for a link to connect.
    runBlocking([this, reactor] { openCommandStream(reactor); });
    return reactor;
}

void TazroService::openCommandStream(CommandReactor *reactor)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string &key = reactor->m_address;
    auto it = m_controllers.find(key);
    if (it == m_controllers.end()) {
        m_controllers.emplace(key, std::make_shared<Controller>(key));
        m_streamCounts[key] = 0;
    } else if (!it->second->isConnected()) {
        // A link that has gone is made afresh; the streams still open to this
        // address use the new controller from their next command on.
        it->second = std::make_shared<Controller>(key);
    }
    ++m_streamCounts[key];
    reactor->StartRead(&reactor->m_request);
}

void TazroService::endCommandStream(const std::string &address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (address.empty())
        return;
    if (--m_streamCounts[address] != 0)
        return;

    // Give other holders (progress and unsolicited-data streams, calls in
    // progress) a moment to let go, so the controller ends here when it can.
    for (int pass = 0; pass < 10; ++pass) {
        const auto it = m_controllers.find(address);
        if (it == m_controllers.end() || !it->second || it->second.use_count() <= 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_controllers.erase(address);
}

template <typename Work>
grpc::ServerUnaryReactor *TazroService::answerLater(grpc::CallbackServerContext *context, Work work)
{
    // The context's reactor is made once: asking for it again would make it
    // afresh under the library's feet, so it is finished here directly.
    grpc::ServerUnaryReactor *reactor = context->DefaultReactor();
    runBlocking([reactor, work]() mutable {
        work();
        reactor->Finish(grpc::Status::OK);
    });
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
    return answerLater(context, [=] {
        int type = 0;
        if (const auto controller = this->controller(address(context))) {
            if (controller->isConnected()) {
                QMutexLocker lock(&controller->m_mutex);
                if (controller->m_connection)
                    type = controller->m_connection->type();
            }
        }
        response->set_type(type);
    });
}

grpc::ServerUnaryReactor *TazroService::Connected(grpc::CallbackServerContext *context,
                                                  const google::protobuf::Empty *,
                                                  Rpc::ConnectedResponse *response)
{
    return answerLater(context, [=] {
        response->set_connected(onConnection(address(context), false,
                                             [](Connection *connection) { return connection->isConnected(); }));
    });
}

grpc::ServerUnaryReactor *TazroService::SetBaud(grpc::CallbackServerContext *context,
                                                const Rpc::SetBaudRequest *request,
                                                Rpc::SetBaudResponse *response)
{
    return answerLater(context, [=] {
        const qulonglong baudRate = request->baudrate();
        response->set_success(onConnection(address(context), false, [=](Connection *connection) {
            return connection->setBaudRate(baudRate);
        }));
    });
}

grpc::ServerUnaryReactor *TazroService::SetTimeout(grpc::CallbackServerContext *context,
                                                   const Rpc::SetTimeoutRequest *request,
                                                   Rpc::SetTimeoutResponse *response)
{
    return answerLater(context, [=] {
        const qulonglong timeout = request->timeout();
        response->set_success(onConnection(address(context), false, [=](Connection *connection) {
            return connection->setTimeout(timeout);
        }));
    });
}

grpc::ServerUnaryReactor *TazroService::Error(grpc::CallbackServerContext *context,
                                              const google::protobuf::Empty *,
                                              Rpc::ErrorResponse *response)
{
    return answerLater(context, [=] {
        QString error;
        if (const auto controller = this->controller(address(context))) {
            // Read on this thread: the text is only written under the same mutex.
            QMutexLocker lock(&controller->m_mutex);
            if (controller->m_connection)
                error = controller->m_connection->errorString();
        }
        response->set_error(error.toStdString());
    });
}

grpc::ServerUnaryReactor *TazroService::SetProgram(grpc::CallbackServerContext *context,
                                                   const Rpc::SetProgramRequest *request,
                                                   Rpc::SetProgramResponse *response)
{
    return answerLater(context, [=] {
        const QByteArray command = bytes(request->command());
        const QByteArray program = bytes(request->program());
        const QByteArray insert = bytes(request->insert());
        response->set_success(onConnection(address(context), false, [&](Connection *connection) {
            return connection->downloadProgram(command, program, insert);
        }));
    });
}

grpc::ServerUnaryReactor *TazroService::SetArray(grpc::CallbackServerContext *context,
                                                 const Rpc::SetArrayRequest *request,
                                                 Rpc::SetArrayResponse *response)
{
    return answerLater(context, [=] {
        const QByteArray name = bytes(request->name());
        const QByteArray array = bytes(request->array());
        const qulonglong start = request->start();
        const qulonglong end = request->end();
        response->set_success(onConnection(address(context), false, [&](Connection *connection) {
            return connection->downloadArray(name, array, start, end);
        }));
    });
}

grpc::ServerUnaryReactor *TazroService::FirmwareDownload(grpc::CallbackServerContext *context,
                                                         const Rpc::FirmwareDownloadRequest *request,
                                                         Rpc::FirmwareDownloadResponse *response)
{
    return answerLater(context, [=] {
        const QByteArray firmware = bytes(request->firmware());
        const bool enhanced = request->enhanced();
        response->set_success(onConnection(address(context), false, [&](Connection *connection) {
            return connection->downloadFirmware(firmware, enhanced);
        }));
    });
}

grpc::ServerUnaryReactor *TazroService::IsSubscribed(grpc::CallbackServerContext *context,
                                                     const Rpc::IsSubscribedRequest *request,
                                                     Rpc::IsSubscribedResponse *response)
{
    return answerLater(context, [=] {
        bool subscribed = false;
        if (const auto controller = this->controller(address(context))) {
            QMutexLocker lock(&controller->m_mutex);
            subscribed = controller->m_peerSubscriptions[context->peer()] == request->type();
        }
        response->set_subscribed(subscribed);
    });
}

grpc::ServerWriteReactor<Rpc::ProgressResponse> *TazroService::Progress(grpc::CallbackServerContext *context,
                                                                        const google::protobuf::Empty *)
{
    return new ProgressReactor(controller(address(context)));
}

grpc::ServerWriteReactor<Rpc::UnsolicitedDataResponse> *TazroService::UnsolicitedData(
    grpc::CallbackServerContext *context, const Rpc::UnsolicitedDataRequest *request)
{
    return new UnsolicitedDataReactor(controller(address(context)), request->type(), context->peer());
}
