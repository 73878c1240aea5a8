// A controller on the PCI card through the server binary: commands,
// unsolicited messages, interrupts and data records, firmware with its
// progress, and the driver's thread gone with the last stream.
#include "commandstream.h"
#include "fixtures.h"
#include "pcicardsim.h"
#include "progresswatch.h"
#include "serverprocess.h"
#include "unarycall.h"
#include "unsolicitedstream.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

using PciServer = PciCardTest;
using Stub = Rpc::Tazro::Stub;
using Progress = ProgressWatch::Items;

constexpr int allKinds = 1 | 2 | 4;

TEST_F(PciServer, CommandsStreamReachesTheController)
{
    card.setReply("MG 1", " 1.0000\r\n:");
    card.setReply("XQ", "?");
    CommandStream stream(stub.get(), address);
    ASSERT_TRUE(stream.open());
    EXPECT_EQ(stream.send("MG 1").value_or("ended"), " 1.0000\r\n:");
    EXPECT_EQ(stream.send("XQ").value_or("ended"), "?");
    EXPECT_EQ(card.commands(), (QList<QByteArray>{"", "CW,,1", "DU1", "MG 1", "XQ"}));

    EXPECT_EQ(call<Rpc::TypeResponse>(stub.get(), &Stub::Type, address, google::protobuf::Empty()).type(), 3);
    EXPECT_TRUE(
        call<Rpc::ConnectedResponse>(stub.get(), &Stub::Connected, address, google::protobuf::Empty()).connected());
    EXPECT_EQ(stream.finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(PciServer, UnsolicitedDataStreamReceivesMessagesInterruptsAndRecords)
{
    CommandStream commands(stub.get(), address);
    ASSERT_TRUE(commands.open());

    UnsolicitedStream unsolicited(stub.get(), address, allKinds);
    ASSERT_TRUE(waitFor([&] { return isSubscribed(stub.get(), address, allKinds); }));
    EXPECT_TRUE(card.commands().contains("CW1"));

    const QByteArray record = PciCardSim::dataRecord(64, 'r');
    card.sendMessage("Hello");
    card.sendStatus(0xF0);
    card.sendRecord(record);
    // A message inside a reply reaches the stream; the reply stays clean.
    card.setReply("MG 2", " 2" + PciCardSim::message("World") + "\r\n:");
    EXPECT_EQ(commands.send("MG 2").value_or("ended"), " 2\r\n:");

    // Each kind comes in order; between kinds the card's status path and
    // the connection's own reads of the stream set no order.
    std::map<int, std::vector<std::string>> items;
    for (int i = 0; i < 4; ++i) {
        Rpc::UnsolicitedDataResponse item;
        ASSERT_TRUE(unsolicited.read(&item));
        items[item.type()].push_back(item.bytes());
    }
    EXPECT_EQ(items, (std::map<int, std::vector<std::string>>{
                         {1, {"Hello", "World"}}, {2, {"\xF0"}}, {4, {record.toStdString()}}}));
    unsolicited.cancel();
}

TEST_F(PciServer, WhatTheCardReportsWhileACommandWaitsReachesTheStream)
{
    CommandStream commands(stub.get(), address);
    ASSERT_TRUE(commands.open());
    UnsolicitedStream unsolicited(stub.get(), address, allKinds);
    ASSERT_TRUE(waitFor([&] { return isSubscribed(stub.get(), address, allKinds); }));

    // The controller keeps the command waiting until the test answers it.
    card.setSilent(true);
    auto waiting = std::async(std::launch::async, [&] { return commands.send("WT", "\r", 60000); });
    ASSERT_TRUE(waitFor([&] { return card.commands().contains("WT"); }));
    card.sendMessage("during");
    card.sendStatus(0xF2);
    for (const std::string expected : {"1:during", "2:\xF2"}) {
        Rpc::UnsolicitedDataResponse item;
        ASSERT_TRUE(unsolicited.read(&item));
        EXPECT_EQ(std::to_string(item.type()) + ":" + item.bytes(), expected);
    }
    // Both came while the command still waited.
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
    card.sendOutput(":");
    EXPECT_EQ(waiting.get().value_or("ended"), ":");
    unsolicited.cancel();
}

TEST_F(PciServer, FirmwareDownloadReportsItsProgress)
{
    CommandStream commands(stub.get(), address);
    ASSERT_TRUE(commands.open());
    ProgressWatch progress(stub.get(), address, 2);

    std::string image(1200, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = char(i * 13);
    card.expectFirmware(qsizetype(image.size()));
    EXPECT_TRUE(downloadFirmware(stub.get(), address, image, false));
    EXPECT_EQ(progress.items(), (Progress{{512, 1200}, {1024, 1200}}));
    EXPECT_EQ(card.firmware(), QByteArray::fromStdString(image));
}

TEST_F(PciServer, AMissingDeviceSaysWhy)
{
    const std::string missing = "QUARNPCI2";
    CommandStream commands(stub.get(), missing);
    ASSERT_TRUE(commands.open());
    EXPECT_FALSE(
        call<Rpc::ConnectedResponse>(stub.get(), &Stub::Connected, missing, google::protobuf::Empty()).connected());
    EXPECT_EQ(call<Rpc::ErrorResponse>(stub.get(), &Stub::Error, missing, google::protobuf::Empty()).error(),
              "Couldn't open pci card: " + std::to_string(ENOENT));
    EXPECT_EQ(server.threadsNamed("pcidriver"), 0);
}

// With the card's endpoint gone every request fails at once; a command
// that polls it until its timeout must not spin a core meanwhile.
TEST_F(PciServer, ACommandToACardThatIsGoneBurnsNoCore)
{
    CommandStream commands(stub.get(), address);
    ASSERT_TRUE(commands.open());
    ASSERT_EQ(commands.send("MG 1").value_or("ended"), ":");
    card.stop();

    const double before = server.cpuSeconds();
    ASSERT_GE(before, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(commands.send("MG 2", "\r", 5000).value_or("ended"), "");
    const auto took = std::chrono::steady_clock::now() - start;
    const double used = server.cpuSeconds() - before;
    // The bounds are the point: the command fails within its timeout (wide
    // for a busy machine), and its five seconds cost well under a second
    // of the server's time. A spinning poll cost nearly all five.
    EXPECT_LT(took, 15s);
    EXPECT_LT(used, 1.5);
}

TEST_F(PciServer, NoThreadIsLeftBehindAfterTheLastStreamEnds)
{
    {
        CommandStream commands(stub.get(), address);
        ASSERT_TRUE(commands.open());
        UnsolicitedStream unsolicited(stub.get(), address, allKinds);
        ASSERT_TRUE(waitFor([&] { return isSubscribed(stub.get(), address, allKinds); }));
        EXPECT_TRUE(waitFor([&] { return server.threadsNamed("pcidriver") == 1; }));
        EXPECT_TRUE(waitFor([&] { return card.waiting(PciCardSim::ReadInterrupt) == 1; }));

        unsolicited.cancel();
        EXPECT_EQ(commands.finish().error_code(), grpc::StatusCode::CANCELLED);
    }
    EXPECT_TRUE(waitFor([&] { return server.threadsNamed("pcidriver") == 0; }));
    EXPECT_TRUE(waitFor([&] { return server.threadsNamed("controller") == 0; }));
    // The driver let go of the card: no request of it waits any more.
    EXPECT_TRUE(waitFor([&] { return card.waiting(PciCardSim::ReadInterrupt) == 0; }));
    EXPECT_TRUE(card.received().endsWith("CW,,1\r\r"));
}

} // namespace
