// The address service through the server binary: IpRequests and AssignIp
// with a real DHCP client as the controller, and the server's start when
// the DHCP ports are taken.
#include "peerprogram.h"
#include "fixtures.h"
#include "netns.h"
#include "serverprocess.h"
#include "udpendpoint.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

Rpc::IpRequestsResponse ipRequests(Rpc::Tazro::Stub *stub)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    google::protobuf::Empty request;
    Rpc::IpRequestsResponse response;
    const grpc::Status status = stub->IpRequests(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
}

bool assignIp(Rpc::Tazro::Stub *stub, const std::string &mac, const std::string &ip)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    Rpc::AssignIpRequest request;
    request.set_mac(mac);
    request.set_ip(ip);
    Rpc::AssignIpResponse response;
    const grpc::Status status = stub->AssignIp(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.success();
}

std::string readFile(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A folder of the test's own, removed when it goes.
class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        char pattern[] = "/tmp/tazro-dhcp-XXXXXX";
        if (mkdtemp(pattern))
            m_path = pattern;
    }
    ~TemporaryFolder()
    {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

// busybox's DHCP client on a second host, as a ModelLima controller (product
// 88, serial 4660) with no address yet.
class RealClient : public ServerTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.isValid());
        ASSERT_FALSE(folder.path().empty());
        const std::string device = host.peerInterface();
        ASSERT_TRUE(host.ip("link set " + device + " down"));
        ASSERT_TRUE(host.ip("link set " + device + " address " + mac));
        ASSERT_TRUE(host.ip("-4 addr flush dev " + device));
        ASSERT_TRUE(host.ip("link set " + device + " up"));
        // Until the kernel activates the end again, what is sent on it is lost.
        ASSERT_TRUE(waitFor(
            [&] { return host.ip("-o link show dev " + device + " | grep 'state UP' | grep -qv 'qdisc noop'"); },
            20s));

        // The client's own script would rewrite the machine's resolver
        // settings: this one only configures the interface and notes the lease.
        script = folder.path() + "/script";
        lease = folder.path() + "/lease";
        std::ofstream file(script);
        file << "#!/bin/sh\n"
                "case \"$1\" in\n"
                "  deconfig) ip link set \"$interface\" up ;;\n"
                "  bound|renew)\n"
                "    ip addr add \"$ip/$mask\" brd + dev \"$interface\" || exit 1\n"
                "    echo \"$1 $ip $subnet $serverid $lease\" >> '"
             << lease
             << "' ;;\n"
                "esac\n"
                "exit 0\n";
        file.close();
        ASSERT_TRUE(run("chmod 755 " + script));

        // The server's test seam: its waits for the client's REQUEST and
        // for the ARP answer last long enough for a busy machine.
        setenv("TAZRO_TEST_DHCP_WAIT_MS", "15000", 1);
        ServerTest::SetUp();
        unsetenv("TAZRO_TEST_DHCP_WAIT_MS");
    }

    bool startClient()
    {
        return client.start(host.wrap({"udhcpc", "-f", "-q", "-n", "-i", host.peerInterface(), "-s", script,
                                       "-t", "10", "-T", "2"}));
    }

    const std::string mac = "02:54:5a:58:12:34";
    PeerHost host{12};
    TemporaryFolder folder;
    std::string script;
    std::string lease;
    PeerProgram client;
};

TEST_F(RealClient, ObtainsItsAddressThroughAssignIp)
{
    ASSERT_TRUE(startClient());

    Rpc::IpRequest listed;
    ASSERT_TRUE(waitFor(
        [&] {
            const Rpc::IpRequestsResponse response = ipRequests(stub.get());
            for (const Rpc::IpRequest &request : response.iprequests())
                if (request.mac() == mac) {
                    listed = request;
                    return true;
                }
            return false;
        },
        30s))
        << client.output();
    EXPECT_EQ(listed.product(), "ModelLima");
    EXPECT_EQ(listed.serial(), 4660u);
    EXPECT_EQ(listed.interfacename(), host.localInterface());
    EXPECT_EQ(listed.interfaceip(), host.localAddress());

    // OFFER, the client's REQUEST, ACK; then the client configures its
    // interface and answers the ARP check at its new address.
    EXPECT_TRUE(assignIp(stub.get(), mac, "10.200.12.50")) << client.output();
    EXPECT_EQ(client.waitForExit(30s), 0) << client.output();
    EXPECT_EQ(readFile(lease), "bound 10.200.12.50 255.255.255.0 10.200.12.1 86400\n");
    EXPECT_EQ(ipRequests(stub.get()).iprequests_size(), 0);
}

using DhcpService = ServerTest;

TEST_F(DhcpService, AssignIpOutsideEveryLocalSubnetAnswersFalse)
{
    EXPECT_FALSE(assignIp(stub.get(), "02:54:5a:04:00:01", "10.201.0.5"));
    EXPECT_FALSE(assignIp(stub.get(), "02:54:5a:04:00:01", "no address"));
    EXPECT_EQ(ipRequests(stub.get()).iprequests_size(), 0);
}

// Ports 67 and 68 held by sockets that share them with no one.
TEST(DhcpPorts, TakenPortsAreLoggedAndTheServerServesOn)
{
    ASSERT_TRUE(inPrivateNetwork());
    UdpEndpoint::Options exclusive;
    exclusive.reuse = false;
    UdpEndpoint port67(nullptr, 67, exclusive);
    UdpEndpoint port68(nullptr, 68, exclusive);
    ASSERT_TRUE(port67.isValid());
    ASSERT_TRUE(port68.isValid());

    ServerProcess server;
    ASSERT_TRUE(server.start());
    for (const char *port : {"67", "68"}) {
        const std::string line = std::string("Couldn't bind to port ") + port + "! \"";
        ASSERT_TRUE(server.waitForLog(line, 20s)) << port;
        for (const std::string &logged : server.logLines())
            if (logged.find(line) != std::string::npos) {
                EXPECT_GT(logged.size(), logged.find(line) + line.size() + 1) << logged;
                EXPECT_EQ(logged.back(), '"') << logged;
            }
    }

    auto stub = server.stub();
    EXPECT_EQ(ipRequests(stub.get()).iprequests_size(), 0);
    EXPECT_FALSE(assignIp(stub.get(), "02:54:5a:04:00:01", "10.201.0.5"));
    grpc::ClientContext context;
    google::protobuf::Empty request;
    Rpc::VersionResponse version;
    ASSERT_TRUE(stub->Version(&context, request, &version).ok());
    EXPECT_EQ(version.version(), "2.4.1");
}

} // namespace
