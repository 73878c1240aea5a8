// The Ethernet simulator itself: a test that fails because the simulator
// misbehaves looks like the server breaking its promise.
#include "ethernetcontrollersim.h"
#include "netns.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

// A plain command link of the test's own; blocking, each read bounded.
class Link
{
public:
    explicit Link(const std::string &address)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        timeval bound{20, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(23);
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0;
    }
    ~Link() { close(); }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    bool isConnected() const { return m_connected; }
    bool send(const std::string &bytes)
    {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // What arrives until it ends with end, or the link ends or stays silent.
    std::string readUntil(const std::string &end)
    {
        std::string got;
        char buffer[256];
        while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, size_t(n));
        }
        return got;
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

class EthernetSim : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(inPrivateNetwork());
        ASSERT_TRUE(host.isValid());
        ASSERT_TRUE(sim.start());
    }

    PeerHost host{1};
    EthernetControllerSim sim{host};
};

// A link's delayed reply, its link closed meanwhile, goes nowhere: not on
// links accepted since, one of which may have been given the closed link's
// place in memory. Several rounds, since that place is only often reused.
TEST_F(EthernetSim, ALateReplyOfAClosedLinkReachesNoLaterLink)
{
    constexpr int rounds = 5;
    constexpr int later = 12;
    const std::string address = sim.address().toStdString();
    // Each "AFTER" is taken after "LATE" and waits as long, so its timer
    // fires after the late reply's: on every later link, whatever came
    // before its own reply came from elsewhere.
    sim.setReply("LATE", EthernetControllerSim::Reply{{"late\r\n:", 300}});
    sim.setReply("AFTER", EthernetControllerSim::Reply{{"after\r\n:", 300}});

    std::vector<std::string> wrong;
    int accepted = 0;
    for (int round = 0; round < rounds; ++round) {
        {
            Link closing(address);
            ASSERT_TRUE(closing.isConnected());
            ASSERT_TRUE(closing.send("LATE\r"));
            ASSERT_TRUE(waitFor([&] { return sim.commands().count("LATE") == round + 1; }, 20s));
        }
        ++accepted;
        ASSERT_TRUE(waitFor([&] { return sim.openLinks() == 0; }, 20s));

        std::vector<std::unique_ptr<Link>> links;
        for (int i = 0; i < later; ++i) {
            links.push_back(std::make_unique<Link>(address));
            ASSERT_TRUE(links.back()->isConnected());
        }
        accepted += later;
        ASSERT_TRUE(sim.waitForLinks(accepted, 20000));
        for (auto &link : links)
            ASSERT_TRUE(link->send("AFTER\r"));
        for (size_t i = 0; i < links.size(); ++i) {
            const std::string got = links[i]->readUntil("after\r\n:");
            if (got != "after\r\n:")
                wrong.push_back("round " + std::to_string(round) + " link " + std::to_string(i) + " got \"" + got
                                + "\"");
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
}

} // namespace
