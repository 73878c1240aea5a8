// A serial controller through the server binary: commands, unsolicited
// messages and firmware with its progress; and firmware to an Ethernet
// controller with its progress.
#include "commandstream.h"
#include "fixtures.h"
#include "progresswatch.h"
#include "serialcontrollersim.h"
#include "serverprocess.h"
#include "unarycall.h"
#include "unsolicitedstream.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

using SerialServer = SerialControllerTest;
using Stub = Rpc::Tazro::Stub;
using Progress = ProgressWatch::Items;

// The kinds of unsolicited data as the service numbers them.
constexpr int message = 1;
// The number for the interrupt kind of unsolicited data, which the serial server refuses in
// OnlyMessagesCanBeSubscribed.
constexpr int interrupt = 2;

TEST_F(SerialServer, CommandsStreamReachesTheController)
{
    sim.setReply("MG 1", " 1.0000\r\n:");
    sim.setReply("XQ", "?");
    CommandStream stream(stub.get(), address);
    ASSERT_TRUE(stream.open());
    // The echo is switched off on the way and cut from the reply.
    EXPECT_EQ(stream.send("MG 1").value_or("ended"), " 1.0000\r\n:");
    EXPECT_EQ(stream.send("XQ").value_or("ended"), "?");
    // EO0 sits between the two commands, so the echo is switched off after the first command has
    // gone out, not when the stream opens.
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"MG 1", "EO0", "XQ"}));

    // The Type call is checked for the value 2 here, on this serial fixture.
    EXPECT_EQ(call<Rpc::TypeResponse>(stub.get(), &Stub::Type, address, google::protobuf::Empty()).type(), 2);
    EXPECT_TRUE(
        call<Rpc::ConnectedResponse>(stub.get(), &Stub::Connected, address, google::protobuf::Empty()).connected());
    Rpc::SetBaudRequest baud;
    baud.set_baudrate(57600);
    EXPECT_TRUE(call<Rpc::SetBaudResponse>(stub.get(), &Stub::SetBaud, address, baud).success());
    EXPECT_EQ(sim.baudRate(), 57600);
    // The stream has not ended from the server's side, so finishing it from the client ends it
    // with CANCELLED.
    EXPECT_EQ(stream.finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(SerialServer, UnsolicitedDataStreamReceivesTheMessages)
{
    // With the echo off, the controller's command log holds only what the server sends itself,
    // which is what the check of CW1 and CFS below relies on.
    sim.setEcho(false);
    CommandStream commands(stub.get(), address);
    ASSERT_TRUE(commands.open());

    UnsolicitedStream unsolicited(stub.get(), address, message);
    ASSERT_TRUE(waitFor([&] { return isSubscribed(stub.get(), address, message); }));
    EXPECT_EQ(sim.commands(), (QList<QByteArray>{"CW1", "CFS"}));

    // This message goes out before the MG 2 reply is set up, so the stream must yield Hello before
    // World.
    sim.send(SerialControllerSim::message("Hello"));
    // A message inside a reply reaches the stream; the reply stays clean.
    sim.setReply("MG 2", " 2" + SerialControllerSim::message("World") + "\r\n:");
    EXPECT_EQ(commands.send("MG 2").value_or("ended"), " 2\r\n:");

    for (const char *expected : {"Hello", "World"}) {
        Rpc::UnsolicitedDataResponse item;
        ASSERT_TRUE(unsolicited.read(&item));
        EXPECT_EQ(item.type(), message);
        EXPECT_EQ(item.bytes(), expected);
    }
    unsolicited.cancel();
}

// A firmware download that the controller's loader never answers fails;
// the open stream goes on receiving the controller's messages, and replies
// stay clean of them.
TEST_F(SerialServer, MessagesStillFlowAfterAFailedFirmwareDownload)
{
    sim.setEcho(false);
    SerialControllerSim::BinaryLoader noLoader;
    noLoader.present = false;
    sim.setBinaryLoader(noLoader);
    CommandStream commands(stub.get(), address);
    ASSERT_TRUE(commands.open());
    // The last argument gives this stream 30 s, room for the failed download to end before the
    // reads below.
    UnsolicitedStream unsolicited(stub.get(), address, message, 30s);
    ASSERT_TRUE(waitFor([&] { return isSubscribed(stub.get(), address, message); }));

    // The loader is marked absent, so the download reports false rather than hanging, and the
    // subscription must still be there afterwards.
    EXPECT_FALSE(downloadFirmware(stub.get(), address, "image", true));
    EXPECT_TRUE(isSubscribed(stub.get(), address, message));

    sim.send(SerialControllerSim::message("Hello"));
    // The reply comes in two pieces: the message at once, then the reply text 50 later. The server
    // must pick the message out of a reply that arrives over time.
    sim.setReply("MG 2", SerialControllerSim::Reply{{SerialControllerSim::message("World"), 0}, {" 100\r\n:", 50}});
    EXPECT_EQ(commands.send("MG 2").value_or("ended"), " 100\r\n:");
    for (const char *expected : {"Hello", "World"}) {
        Rpc::UnsolicitedDataResponse item;
        ASSERT_TRUE(unsolicited.read(&item));
        EXPECT_EQ(item.bytes(), expected);
    }
    unsolicited.cancel();
}

TEST_F(SerialServer, OnlyMessagesCanBeSubscribed)
{
    CommandStream commands(stub.get(), address);
    ASSERT_TRUE(commands.open());
    // Asking for the interrupt kind makes the first read fail and the status FAILED_PRECONDITION;
    // the Error call then returns the reason text.
    UnsolicitedStream unsolicited(stub.get(), address, interrupt);
    Rpc::UnsolicitedDataResponse item;
    EXPECT_FALSE(unsolicited.read(&item));
    const grpc::Status status = unsolicited.finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(call<Rpc::ErrorResponse>(stub.get(), &Stub::Error, address, google::protobuf::Empty()).error(),
              "Only messages are supported on serial connections!");
}

// A controller that answers the routing of its messages with '?' sends
// none: the stream is refused, and IsSubscribed says so.
TEST_F(SerialServer, ASubscriptionWhoseRoutingIsRefusedFails)
{
    sim.setReply("CFS", "?");
    CommandStream commands(stub.get(), address);
    ASSERT_TRUE(commands.open());
    UnsolicitedStream unsolicited(stub.get(), address, message);
    // next returns an empty string when the stream ends without data; it does not wait the whole
    // 20 s.
    EXPECT_EQ(unsolicited.next(20s), "");
    const grpc::Status status = unsolicited.finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "Couldn't subscribe to unsolicited data!");
    EXPECT_FALSE(isSubscribed(stub.get(), address, message));
}

TEST_F(SerialServer, FirmwareDownloadReportsItsProgress)
{
    CommandStream commands(stub.get(), address);
    ASSERT_TRUE(commands.open());
    ProgressWatch progress(stub.get(), address, 3);

    // Each byte is i*13 truncated to a char, so the loader's copy matches only if every byte
    // arrives in order. Progress moves in steps of 384 against a total of 1004: 384, 768, then
    // 1000.
    std::string image(1000, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = char(i * 13);
    EXPECT_TRUE(downloadFirmware(stub.get(), address, image, true));
    EXPECT_EQ(progress.items(), (Progress{{384, 1004}, {768, 1004}, {1000, 1004}}));
    EXPECT_EQ(sim.loaderData(), QByteArray::fromStdString(image));
}

TEST_F(SerialServer, LineFirmwareReportsItsProgress)
{
    // The last line gets a plain ':' reply. Progress counts bytes including each newline: "A\n"
    // gives 2, "BB\n" gives 5, "CCC\n" gives 9, out of 9.
    sim.setReply("CCC", ":");
    CommandStream commands(stub.get(), address);
    ASSERT_TRUE(commands.open());
    ProgressWatch progress(stub.get(), address, 3);
    EXPECT_TRUE(downloadFirmware(stub.get(), address, "A\nBB\nCCC\n", false));
    EXPECT_EQ(progress.items(), (Progress{{2, 9}, {5, 9}, {9, 9}}));
    EXPECT_EQ(sim.firmwareLines(), (QList<QByteArray>{"A", "BB", "CCC"}));
}

using EthernetServer = ControllerTest;

TEST_F(EthernetServer, FirmwareDownloadReportsItsProgress)
{
    // The last line's reply comes as ':' at once and "\r\n:" 200 later. Only two progress items
    // are watched, 2 and 4 of the 6 bytes, after "A\n" and "B\n".
    sim.setReply("C", EthernetControllerSim::Reply{{":", 0}, {"\r\n:", 200}});
    CommandStream commands(stub.get(), address);
    ASSERT_TRUE(commands.open());
    ProgressWatch progress(stub.get(), address, 2);
    EXPECT_TRUE(downloadFirmware(stub.get(), address, "A\nB\nC\n", true));
    EXPECT_EQ(progress.items(), (Progress{{2, 6}, {4, 6}}));
    QList<QByteArray> lines;
    // The Ethernet simulator's firmware lines are records, so only their text is gathered for the
    // comparison.
    for (const auto &line : sim.firmwareLines())
        lines.append(line.text);
    EXPECT_EQ(lines, (QList<QByteArray>{"A", "B", "C"}));
}

} // namespace
