#pragma once

#include "ethernetcontrollersim.h"
#include "netns.h"
#include "pcicardsim.h"
#include "serialcontrollersim.h"
#include "serverprocess.h"
#include "simulatedcontroller.h"
#include "unarycall.h"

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

// The server binary with one simulated controller of a transport, picked by
// the test, and two clients, each on a connection of its own.
class TransportTest : public testing::Test
{
protected:
    void start(Transport transport)
    {
        controller = std::make_unique<SimulatedController>(transport);
        ASSERT_TRUE(controller->start());
        ASSERT_TRUE(inPrivateNetwork());
        ASSERT_TRUE(server.start()) << "server did not come up";
        address = controller->address();
        stub = server.stub();
        otherStub = Rpc::Tazro::NewStub(makeChannel(server.target()));
    }
    // The server goes before the controller it talks to.
    void TearDown() override { server.stop(); }

    // Whether the server keeps a connected controller for the address.
    bool connected()
    {
        return call<Rpc::ConnectedResponse>(stub.get(), &Rpc::Tazro::Stub::Connected, address,
                                            google::protobuf::Empty())
            .connected();
    }

    std::unique_ptr<SimulatedController> controller;
    ServerProcess server;
    std::unique_ptr<Rpc::Tazro::Stub> stub;
    std::unique_ptr<Rpc::Tazro::Stub> otherStub;
    std::string address;
};

} // namespace tazro::test
