// A web proxy named in the server's environment, as many machines have one:
// the server's links to a controller and its other sockets to devices on the
// network still go straight to them, never through the proxy.
#include "commandstream.h"
#include "fixtures.h"
#include "unarycall.h"
#include "unsolicitedstream.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t proxyPort = 3128;
const std::string httpProxy = "http://127.0.0.1:3128";
const std::string socksProxy = "socks5://127.0.0.1:3128";

// Stands where the proxy would be and counts the connections it is offered,
// closing each at once, so a link that went there fails without delay.
class ProxyPort
{
public:
    ~ProxyPort()
    {
        m_stopping = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }

    bool listen()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_fd < 0)
            return false;
        const int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(proxyPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(m_fd, 16) != 0)
            return false;
        m_thread = std::thread([this] { run(); });
        return true;
    }

    int connections() const { return m_connections; }

private:
    void run()
    {
        while (!m_stopping) {
            pollfd entry{m_fd, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0)
                continue;
            const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            ++m_connections;
            close(client);
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

struct ProxyCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> variables;
};

// Qt's reading through libproxy takes http_proxy (either case) for TCP
// links, and a SOCKS proxy there for UDP sockets too; Qt's own reader,
// where it is built without libproxy, also takes all_proxy.
const ProxyCase proxyCases[] = {
    {"HttpProxy", {{"http_proxy", httpProxy}}},
    {"HttpProxyUpperCase", {{"HTTP_PROXY", httpProxy}}},
    {"SocksInHttpProxy", {{"http_proxy", socksProxy}}},
    {"HttpsAndAllProxy",
     {{"https_proxy", httpProxy}, {"HTTPS_PROXY", httpProxy}, {"all_proxy", socksProxy}, {"ALL_PROXY", socksProxy}}},
    {"Every",
     {{"http_proxy", httpProxy},
      {"HTTP_PROXY", httpProxy},
      {"https_proxy", httpProxy},
      {"HTTPS_PROXY", httpProxy},
      {"all_proxy", socksProxy},
      {"ALL_PROXY", socksProxy}}},
};

void PrintTo(const ProxyCase &proxyCase, std::ostream *out)
{
    *out << proxyCase.name;
}

class ProxyEnvironment : public ControllerTest, public testing::WithParamInterface<ProxyCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(proxy.listen());
        for (const auto &[name, value] : GetParam().variables)
            server.setEnvironment(name, value);
        ControllerTest::SetUp();
    }

    // Whatever the test got through, the server made every socket it would
    // by the time it has stopped.
    void TearDown() override
    {
        ControllerTest::TearDown();
        EXPECT_EQ(proxy.connections(), 0) << "connections offered to the proxy";
        // The DHCP service binds its sockets at start.
        for (const auto &line : server.logLines())
            EXPECT_EQ(line.find("Couldn't bind"), std::string::npos) << line;
    }

    ProxyPort proxy;
};

TEST_P(ProxyEnvironment, ControllerLinksGoStraightToTheController)
{
    sim.setReply("MG 1", " 1\r\n:");
    CommandStream commands(stub.get(), address);
    ASSERT_TRUE(commands.open());
    EXPECT_EQ(commands.send("MG 1").value_or(""), " 1\r\n:");

    auto context = contextFor(address);
    Rpc::ConnectedResponse connected;
    ASSERT_TRUE(stub->Connected(context.get(), {}, &connected).ok());
    EXPECT_TRUE(connected.connected());

    UnsolicitedStream messages(stub.get(), address, 1);
    ASSERT_TRUE(waitFor([&] { return reportsSubscribed(stub.get(), address, 1); }));
    const char handle = sim.udpHandle();
    ASSERT_NE(handle, 0);
    ASSERT_TRUE(sim.sendDatagram(handle, "straight"));
    EXPECT_EQ(messages.next(), "1:straight");
}

INSTANTIATE_TEST_SUITE_P(Variables, ProxyEnvironment, testing::ValuesIn(proxyCases),
                         [](const testing::TestParamInfo<ProxyCase> &info) { return std::string(info.param.name); });

} // namespace
