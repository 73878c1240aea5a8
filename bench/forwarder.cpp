// The least a relay from a Commands stream to a controller's TCP link can
// do, as a reference for the server's own cost: each stream connects to the
// controller its "address" metadata names, writes a request to the link the
// moment it arrives, and completes it from the thread that sees the reply
// come in. No event loop of a framework, no queue, no hand-off but the one
// from the socket's reader back to gRPC.
//
//   bench_forwarder     -> prints "listening <port>" (on 127.0.0.1)
//
// Ends when its standard input closes.
#include "peerserver.h"
#include "tazro.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr int controllerPort = 23;

class Link;

// One thread waits on every link's socket and completes its request when the
// reply's end mark has come.
class Poller
{
public:
    Poller()
        : m_epoll(epoll_create1(EPOLL_CLOEXEC))
        , m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
        m_thread = std::thread([this] { run(); });
    }
    ~Poller()
    {
        m_stopping = true;
        const uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
        m_thread.join();
        close(m_wake);
        close(m_epoll);
    }

    bool add(Link *link, int fd);
    // After this returns the poller no longer touches the link.
    void remove(Link *link, int fd);

    std::mutex mutex;

private:
    void run();

    int m_epoll;
    int m_wake;
    std::atomic<bool> m_stopping{false};
    std::unordered_set<Link *> m_links;
    std::thread m_thread;
};

class Link : public grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse>
{
public:
    Link(Poller *poller, const std::string &address)
        : m_poller(poller)
    {
        m_fd = connectTo(address);
        if (m_fd < 0 || !m_poller->add(this, m_fd)) {
            m_registered = false;
            // A cancel that comes before the call's end must not finish it again.
            m_finished = true;
            Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "cannot reach the controller"));
            return;
        }
        m_registered = true;
        StartRead(&m_request);
    }

    void OnReadDone(bool ok) override
    {
        if (!ok) {
            end(grpc::Status::OK);
            return;
        }
        // The first request opens the stream and is answered empty.
        if (!m_opened) {
            m_opened = true;
            m_response.clear_response();
            StartWrite(&m_response);
            return;
        }
        const std::string out = m_request.command() + m_request.terminator();
        {
            std::lock_guard<std::mutex> lock(m_poller->mutex);
            m_reply.clear();
            m_waiting = true;
        }
        if (send(m_fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size()))
            end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "lost the controller"));
    }

    void OnWriteDone(bool ok) override
    {
        if (ok)
            StartRead(&m_request);
        else
            end(grpc::Status::CANCELLED);
    }

    // A request still waiting for its reply holds no read or write, so
    // nothing else would end the call.
    void OnCancel() override { end(grpc::Status::CANCELLED); }

    int fd() const { return m_fd; }

    void OnDone() override
    {
        if (m_fd >= 0)
            close(m_fd);
        delete this;
    }

    // On the poller's thread, under its lock: takes what came and answers
    // when the reply is complete. False when the link is gone; the call is
    // then the poller's to finish.
    bool readable()
    {
        char buffer[4096];
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            if (m_finished)
                return true;
            m_finished = true;
            m_waiting = false;
            return false;
        }
        if (n < 0 || !m_waiting)
            return true;
        m_reply.append(buffer, size_t(n));
        const char last = m_reply.back();
        if (last == ':' || last == '?') {
            m_waiting = false;
            m_response.set_response(m_reply);
            StartWrite(&m_response);
        }
        return true;
    }

private:
    static int connectTo(const std::string &address)
    {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(controllerPort);
        if (inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1)
            return -1;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        // Bounds the connect too.
        timeval timeout{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    void end(const grpc::Status &status)
    {
        {
            std::lock_guard<std::mutex> lock(m_poller->mutex);
            if (m_finished)
                return;
            m_finished = true;
            m_waiting = false;
        }
        if (m_registered)
            m_poller->remove(this, m_fd);
        Finish(status);
    }

    Poller *m_poller;
    int m_fd = -1;
    bool m_registered = false;
    bool m_opened = false;
    // Guarded by the poller's lock.
    bool m_waiting = false;
    bool m_finished = false;
    std::string m_reply;
    Rpc::CommandRequest m_request;
    Rpc::CommandResponse m_response;
};

bool Poller::add(Link *link, int fd)
{
    std::lock_guard<std::mutex> lock(mutex);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = link;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        return false;
    m_links.insert(link);
    return true;
}

void Poller::remove(Link *link, int fd)
{
    std::lock_guard<std::mutex> lock(mutex);
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_links.erase(link);
}

void Poller::run()
{
    epoll_event events[64];
    while (!m_stopping) {
        const int n = epoll_wait(m_epoll, events, 64, -1);
        std::vector<Link *> lost;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (int i = 0; i < n; ++i) {
                Link *link = static_cast<Link *>(events[i].data.ptr);
                // A link removed while its event was on the way is gone.
                if (!link || !m_links.count(link) || link->readable())
                    continue;
                epoll_ctl(m_epoll, EPOLL_CTL_DEL, link->fd(), nullptr);
                m_links.erase(link);
                lost.push_back(link);
            }
        }
        // Not under the lock: finishing may run the call's end at once.
        for (Link *link : lost)
            link->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "lost the controller"));
    }
}

class Forwarder : public Rpc::Tazro::CallbackService
{
public:
    grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse> *Commands(
        grpc::CallbackServerContext *context) override
    {
        const auto &metadata = context->client_metadata();
        const auto found = metadata.find("address");
        const std::string address =
            found == metadata.end() ? std::string() : std::string(found->second.data(), found->second.size());
        return new Link(&m_poller, address);
    }

private:
    Poller m_poller;
};

} // namespace

int main()
{
    Forwarder forwarder;
    return tazro::bench::servePeer(&forwarder);
}
