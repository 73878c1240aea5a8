#pragma once

#include "ethernetcontrollersim.h"
#include "netns.h"
#include "pcicardsim.h"
#include "serialcontrollersim.h"
#include "serverprocess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tazro::test {

// A test with the server binary running in the test's own namespace.
class ServerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(inPrivateNetwork());
        ASSERT_TRUE(server.start()) << "server did not come up";
        stub = server.stub();
    }

    ServerProcess server;
    std::unique_ptr<Rpc::Tazro::Stub> stub;
};

// The same, with a simulated Ethernet controller on a second host.
class ControllerTest : public ServerTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.isValid());
        ASSERT_TRUE(sim.start());
        ServerTest::SetUp();
        address = host.peerAddress();
    }
    // The server goes before the controller it talks to.
    void TearDown() override { server.stop(); }

    PeerHost host;
    EthernetControllerSim sim{host};
    std::string address;
};

// The same, with a simulated controller on a serial line (a
// pseudo-terminal); the address is the path of its port.
class SerialControllerTest : public ServerTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.start());
        ServerTest::SetUp();
        address = sim.portName().toStdString();
    }
    void TearDown() override { server.stop(); }

    SerialControllerSim sim;
    std::string address;
};

// The same, with a simulated PCI card in a device directory of the test's
// own, which the server finds through QUARNPCI_DIR.
class PciCardTest : public ServerTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(directory.isValid());
        ASSERT_TRUE(card.start());
        ServerTest::SetUp();
        address = card.deviceName().toStdString();
    }
    void TearDown() override { server.stop(); }

    PciDeviceDirectory directory;
    PciCardSim card{directory.path(), 1};
    std::string address;
};

} // namespace tazro::test
