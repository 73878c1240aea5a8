// The listener that takes client connections for the server, on real
// sockets in the test's namespace, handing its connections to a stand-in
// for gRPC that greets each with a byte.
#include "clientlistener.h"
#include "idleconnections.h"
#include "netns.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t port = 2300;

class ClientListenerTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(inPrivateNetwork()); }
    void TearDown() override
    {
        listener.reset();
        std::lock_guard<std::mutex> lock(mutex);
        for (const int fd : handed)
            close(fd);
    }

    void listen(std::size_t bound)
    {
        listener = std::make_unique<ClientListener>(bound);
        ASSERT_TRUE(listener->listen(port));
        ASSERT_TRUE(listener->start([this](int, int fd) {
            (void)!write(fd, "!", 1);
            std::lock_guard<std::mutex> lock(mutex);
            handed.push_back(fd);
        }));
    }

    // Whether one more connection is handed on, asking again until timeout.
    bool newConnectionTaken(std::chrono::milliseconds timeout)
    {
        return waitFor(
            [] {
                IdleConnections one;
                return one.open("127.0.0.1", port, 1) && one.waitAnswered(5s) && one.spoken() == 1;
            },
            timeout);
    }

    std::unique_ptr<ClientListener> listener;
    std::mutex mutex;
    std::vector<int> handed;
};

TEST_F(ClientListenerTest, ConnectionsPastTheBoundAreClosedAtOnceUntilRoomIsFreed)
{
    listen(3);
    IdleConnections flood;
    ASSERT_TRUE(flood.open("127.0.0.1", port, 10));
    ASSERT_TRUE(flood.waitAnswered(30s));
    EXPECT_EQ(flood.spoken(), 3);
    EXPECT_EQ(flood.closed(), 7);

    IdleConnections more;
    ASSERT_TRUE(more.open("127.0.0.1", port, 1));
    ASSERT_TRUE(more.waitAnswered(30s));
    EXPECT_EQ(more.closed(), 1);

    // The stand-in for gRPC lets one go: its room is taken again.
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(handed.size(), 3u);
        close(handed.front());
        handed.erase(handed.begin());
    }
    EXPECT_TRUE(newConnectionTaken(10s));
}

// Holds every file the process has left, the soft limit lowered so that
// this takes only a few.
class FilesUsedUp
{
public:
    FilesUsedUp()
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = 0;
        for (int fd = 0; fd < int(m_saved.rlim_cur) && fd < 4096; ++fd)
            if (fcntl(fd, F_GETFD) != -1)
                lowered.rlim_cur = rlim_t(fd + 1);
        lowered.rlim_cur += 32;
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = eventfd(0, EFD_CLOEXEC)) >= 0;)
            m_fds.push_back(fd);
    }
    ~FilesUsedUp() { release(); }

    void release()
    {
        for (const int fd : m_fds)
            close(fd);
        m_fds.clear();
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved{};
    std::vector<int> m_fds;
};

TEST_F(ClientListenerTest, NoFilesLeftAtAcceptNeverStopsIt)
{
    listen(100);
    // The clients' own sockets are made first; connecting takes no file.
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    FilesUsedUp usedUp;
    ASSERT_LT(eventfd(0, EFD_CLOEXEC), 0);
    for (const int fd : clients)
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Each is taken from the queue and closed, not left waiting there. The
    // clients stay open meanwhile: closing one would free a file.
    for (const int fd : clients) {
        pollfd ready{fd, POLLIN, 0};
        EXPECT_EQ(poll(&ready, 1, 30000), 1) << "still waiting";
        char byte;
        EXPECT_LE(recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "handed on with no file to spare";
    }
    usedUp.release();
    for (const int fd : clients)
        close(fd);

    EXPECT_TRUE(newConnectionTaken(10s));
}

TEST_F(ClientListenerTest, APortInUseIsRefusedAndCloseLetsItGo)
{
    ClientListener first(10);
    ASSERT_TRUE(first.listen(port));
    ClientListener second(10);
    EXPECT_FALSE(second.listen(port));
    first.close();
    EXPECT_TRUE(second.listen(port));
}

} // namespace
