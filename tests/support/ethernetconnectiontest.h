#pragma once

#include "ethernetconnection.h"
#include "ethernetcontrollersim.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <memory>

namespace tazro::test {

// A connection of the test's own, without the server, to a simulated
// Ethernet controller on a second host.
class EthernetConnectionTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(inPrivateNetwork());
        ASSERT_TRUE(host.isValid());
        ASSERT_TRUE(sim.start());
        connection = std::make_unique<EthernetConnection>(nullptr, sim.address());
        ASSERT_TRUE(connection->isConnected()) << connection->errorString().toStdString();
    }

    PeerHost host{1};
    EthernetControllerSim sim{host};
    std::unique_ptr<EthernetConnection> connection;
};

} // namespace tazro::test
