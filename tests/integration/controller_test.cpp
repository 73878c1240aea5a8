// A client drives a simulated Ethernet controller through the server binary:
// Commands streams, the controller's life, and the controller methods.
#include "commandstream.h"
#include "ethernetcontrollersim.h"
#include "fixtures.h"
#include "netns.h"
#include "serverprocess.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <future>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

// simReceived is true once the simulator has logged the exact command text among the commands it
// received.
class Controller : public ControllerTest
{
protected:
    bool simReceived(const QByteArray &command) { return sim.commands().contains(command); }
};

TEST_F(Controller, TheFirstRequestIsAnsweredEmptyAndNotRun)
{
    // The first reply of every stream is empty, so the first "MG 1" sent is expected never to
    // reach the simulator.
    sim.setReply("MG 1", " 1\r\n:");
    sim.setReply("MG 2", " 2\r\n:");
    CommandStream stream(stub.get(), address);
    EXPECT_EQ(stream.send("MG 1").value_or("gone"), "");
    EXPECT_EQ(stream.send("MG 2").value_or("gone"), " 2\r\n:");
    EXPECT_EQ(stream.send("MG 1").value_or("gone"), " 1\r\n:");
    const auto commands = sim.commands();
    // "MG 2" sits right before the only "MG 1", so the first "MG 1" was never sent to the
    // controller.
    EXPECT_EQ(commands.indexOf("MG 2"), commands.indexOf("MG 1") - 1);
    EXPECT_EQ(commands.count("MG 1"), 1);
}

TEST_F(Controller, OfTwoAddressesInTheMetadataTheFirstCounts)
{
    sim.setReply("MG 1", " 1\r\n:");
    grpc::ClientContext context;
    context.AddMetadata("address", address);
    // The second address value is ignored: the stream goes to the simulator, which the reply and
    // simReceived show.
    context.AddMetadata("address", "no-such-controller.invalid");
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    auto stream = stub->Commands(&context);
    Rpc::CommandRequest request;
    // This first request has only a terminator and a timeout. Its reply is the empty one that
    // every stream's first request gets, and it is read and thrown away.
    request.set_terminator("\r");
    request.set_timeout(2000);
    Rpc::CommandResponse response;
    ASSERT_TRUE(stream->Write(request) && stream->Read(&response));
    request.set_command("MG 1");
    ASSERT_TRUE(stream->Write(request) && stream->Read(&response));
    EXPECT_EQ(response.response(), " 1\r\n:");
    EXPECT_TRUE(simReceived("MG 1"));
    stream->WritesDone();
    // Even after a clean WritesDone, the stream's end is reported as CANCELLED.
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(Controller, TwoStreamsShareOneLinkAndEachGetsItsOwnReplies)
{
    for (const char *c : {"A1", "A2", "B1", "B2"})
        sim.setReply(c, QByteArray(c) + " done:");
    CommandStream a(stub.get(), address);
    CommandStream b(stub.get(), address);
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    EXPECT_EQ(a.send("A1").value_or(""), "A1 done:");
    EXPECT_EQ(b.send("B1").value_or(""), "B1 done:");
    EXPECT_EQ(a.send("A2").value_or(""), "A2 done:");
    EXPECT_EQ(b.send("B2").value_or(""), "B2 done:");
    // One link port on the simulator means that both streams used a single connection, served by
    // one controller thread.
    EXPECT_EQ(sim.linkPorts().size(), 1);
    EXPECT_EQ(server.threadsNamed("controller"), 1);

    EXPECT_EQ(a.finish().error_code(), grpc::StatusCode::CANCELLED);
    // The controller stays while b is open.
    EXPECT_EQ(b.send("B1").value_or(""), "B1 done:");
    // The link is still open after a finished, so finishing one stream leaves the shared
    // controller in place.
    EXPECT_EQ(sim.openLinks(), 1);
    EXPECT_EQ(server.threadsNamed("controller"), 1);

    EXPECT_EQ(b.finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(waitFor([&] { return server.threadsNamed("controller") == 0; }));
    EXPECT_TRUE(waitFor([&] { return sim.openLinks() == 0; }));
    // Still a single port: the link was closed, and no new one was opened along the way.
    EXPECT_EQ(sim.linkPorts().size(), 1);
}

TEST_F(Controller, AHalfCloseAfterTheLastRequestGetsItsReplyThenCancelled)
{
    sim.setReply("MG 7", " 7\r\n:");
    grpc::ClientContext context;
    context.AddMetadata("address", address);
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    auto stream = stub->Commands(&context);
    Rpc::CommandRequest request;
    request.set_terminator("\r");
    request.set_timeout(2000);
    // Both requests and the half-close are written before anything is read. The server must still
    // answer each request before it ends the stream.
    ASSERT_TRUE(stream->Write(request));
    request.set_command("MG 7");
    ASSERT_TRUE(stream->Write(request));
    ASSERT_TRUE(stream->WritesDone());

    Rpc::CommandResponse response;
    ASSERT_TRUE(stream->Read(&response));
    // This first read is the empty reply to the setup request. The reply to "MG 7" comes only
    // after it.
    EXPECT_EQ(response.response(), "");
    ASSERT_TRUE(stream->Read(&response));
    EXPECT_EQ(response.response(), " 7\r\n:");
    EXPECT_FALSE(stream->Read(&response));
    const grpc::Status status = stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(status.error_message(), "");
}

TEST_F(Controller, ADroppedLinkIsReplacedByTheNextStream)
{
    sim.setReply("MG 1", " 1\r\n:");
    CommandStream first(stub.get(), address);
    ASSERT_TRUE(first.open());
    ASSERT_EQ(first.send("MG 1").value_or(""), " 1\r\n:");

    sim.dropLinks(false);
    auto connected = [&] {
        auto context = contextFor(address);
        Rpc::ConnectedResponse response;
        return stub->Connected(context.get(), {}, &response).ok() && response.connected();
    };
    // The test waits until Connected reports false, so the server has seen the drop before the
    // second stream asks for a controller.
    ASSERT_TRUE(waitFor([&] { return !connected(); }));

    CommandStream second(stub.get(), address);
    ASSERT_TRUE(second.open());
    // Two links in all means that the second stream made a new connection instead of reusing the
    // dropped one.
    EXPECT_TRUE(sim.waitForLinks(2, 5000));
    EXPECT_TRUE(connected());
    EXPECT_EQ(second.send("MG 1").value_or(""), " 1\r\n:");
    // The older stream uses the fresh controller from its next command on.
    EXPECT_EQ(first.send("MG 1").value_or(""), " 1\r\n:");
    // The replaced controller's thread ends after its last call.
    EXPECT_TRUE(waitFor([&] { return server.threadsNamed("controller") == 1; }));
}

// Calls a unary method for the test's address and returns the response.
template <typename Response, typename Request, typename Method>
Response call(Rpc::Tazro::Stub *stub, Method method, const std::string &address, const Request &request)
{
    // The 20 s deadline leaves room for calls that wait behind a long download on the same
    // controller.
    auto context = contextFor(address, 20s);
    Response response;
    const grpc::Status status = (stub->*method)(context.get(), request, &response);
    // This uses EXPECT rather than ASSERT, so a failed call still returns a default response and
    // the caller's own check on its field fails too.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
}

TEST_F(Controller, ControllerMethodsWhileAStreamIsOpen)
{
    using Stub = Rpc::Tazro::Stub;
    using google::protobuf::Empty;
    CommandStream stream(stub.get(), address);
    ASSERT_TRUE(stream.open());

    EXPECT_EQ(call<Rpc::TypeResponse>(stub.get(), &Stub::Type, address, Empty()).type(), 1);
    EXPECT_TRUE(call<Rpc::ConnectedResponse>(stub.get(), &Stub::Connected, address, Empty()).connected());
    // Before any command has failed, Error reports the text "Unknown error".
    EXPECT_EQ(call<Rpc::ErrorResponse>(stub.get(), &Stub::Error, address, Empty()).error(), "Unknown error");

    // A command that gets no answer fails, and Error tells why.
    sim.setSilent("MG 9");
    // The 200 ms timeout makes the silent command fail quickly with an empty reply, without
    // waiting for the stream's default timeout.
    EXPECT_EQ(stream.send("MG 9", "\r", 200).value_or("gone"), "");
    const std::string failure = call<Rpc::ErrorResponse>(stub.get(), &Stub::Error, address, Empty()).error();
    EXPECT_NE(failure, "Unknown error");
    EXPECT_FALSE(failure.empty());

    Rpc::SetTimeoutRequest timeout;
    timeout.set_timeout(2500);
    EXPECT_TRUE(call<Rpc::SetTimeoutResponse>(stub.get(), &Stub::SetTimeout, address, timeout).success());
    Rpc::SetBaudRequest baud;
    baud.set_baudrate(115200);
    // On this Ethernet controller, SetBaud answers false.
    EXPECT_FALSE(call<Rpc::SetBaudResponse>(stub.get(), &Stub::SetBaud, address, baud).success());
    Rpc::FirmwareDownloadRequest firmware;
    firmware.set_firmware(std::string("\x00\x01\x02", 3));
    // The controller's loader takes the image as one command and answers.
    EXPECT_TRUE(call<Rpc::FirmwareDownloadResponse>(stub.get(), &Stub::FirmwareDownload, address, firmware).success());
}

TEST_F(Controller, ProgramAndArrayBytesArriveExactly)
{
    using Stub = Rpc::Tazro::Stub;
    CommandStream stream(stub.get(), address);
    ASSERT_TRUE(stream.open());

    sim.clearReceived();
    Rpc::SetProgramRequest program;
    program.set_command("DL");
    // The 8 bytes hold a \n line end, a NUL byte and a \r\n line end. The insert field is set only
    // to show that it never reaches the controller.
    program.set_program(std::string("A\nB\0b\r\nC", 8));
    program.set_insert("ignored");
    EXPECT_TRUE(call<Rpc::SetProgramResponse>(stub.get(), &Stub::SetProgram, address, program).success());
    // Traced, "DL" then \r, then A\r, then B, NUL, b, \r, then C\r, then a backslash, 12 bytes in
    // all. Both \n and \r\n became a single \r, and the NUL went through unchanged.
    EXPECT_EQ(sim.received(), QByteArray("DL\rA\rB\0b\rC\r\\", 12));

    sim.clearReceived();
    Rpc::SetArrayRequest array;
    array.set_name("speeds");
    array.set_array(std::string("1,\0,3", 5));
    EXPECT_TRUE(call<Rpc::SetArrayResponse>(stub.get(), &Stub::SetArray, address, array).success());
    // With no start and no end set, the header reads "[],0," followed by \r, then the 5 data bytes
    // with their NUL, then \r and a backslash, 21 bytes in all.
    EXPECT_EQ(sim.received(), QByteArray("QDspeeds[],0,\r1,\0,3\r\\", 21));

    sim.clearReceived();
    array.set_start(5);
    array.set_end(9);
    EXPECT_TRUE(call<Rpc::SetArrayResponse>(stub.get(), &Stub::SetArray, address, array).success());
    // Start 5 and end 9 replace the "0," with "5,9", which adds one byte for 22.
    EXPECT_EQ(sim.received(), QByteArray("QDspeeds[],5,9\r1,\0,3\r\\", 22));
}

TEST_F(Controller, AProgramWaitsForALongDownloadOnTheSameController)
{
    using Stub = Rpc::Tazro::Stub;
    CommandStream stream(stub.get(), address);
    ASSERT_TRUE(stream.open());

    // The simulator stops reading, so the array download cannot get its
    // answer until it reads again.
    sim.setReading(false);
    Rpc::SetArrayRequest array;
    array.set_name("big");
    array.set_array(std::string(1 << 20, '7'));
    auto download = std::async(std::launch::async, [&] {
        return call<Rpc::SetArrayResponse>(stub.get(), &Stub::SetArray, address, array).success();
    });
    // The download holds the controller once its first bytes are there.
    ASSERT_TRUE(waitFor([&] { return sim.unreadBytes() > 0; }, 20s));
    Rpc::SetProgramRequest program;
    program.set_command("DL");
    program.set_program("MG 1\n");
    auto later = std::async(std::launch::async, [&] {
        return call<Rpc::SetProgramResponse>(stub.get(), &Stub::SetProgram, address, program).success();
    });
    // Half a second with no answer shows that the program is queued behind the download and was
    // not sent in between.
    EXPECT_EQ(later.wait_for(500ms), std::future_status::timeout) << "the program did not wait";

    sim.setReading(true);
    EXPECT_TRUE(download.get());
    EXPECT_TRUE(later.get());
    const auto commands = sim.commands();
    const auto dl = commands.indexOf("DL");
    ASSERT_GE(dl, 1);
    // The command right before "DL" starts with the array's data, so the program followed the
    // whole download.
    EXPECT_TRUE(commands.at(dl - 1).startsWith("777")) << "the array's data came last before the program";
}

TEST_F(Controller, SlowCommandsHoldUpNeitherOtherCallsNorTheClientsLink)
{
    // Commands on one controller run one at a time, so these keep many calls
    // waiting at once for several seconds.
    sim.setReply("SLOW", EthernetControllerSim::Reply{{":", 400}});
    const int count = 12;
    std::vector<std::unique_ptr<CommandStream>> streams;
    for (int i = 0; i < count; ++i) {
        streams.push_back(std::make_unique<CommandStream>(stub.get(), address));
        ASSERT_TRUE(streams.back()->open());
    }
    std::vector<std::future<std::string>> replies;
    for (auto &stream : streams)
        replies.push_back(std::async(std::launch::async, [&stream] {
            // The 20 s timeout for each send is well above the 4.8 s the whole queue takes, so
            // every call is expected to get its ":".
            return stream->send("SLOW", "\r", 20000).value_or("stream ended");
        }));
    // The controller works through them, 400 ms each, from the first on.
    ASSERT_TRUE(waitFor([&] { return simReceived("SLOW"); }, 20s));

    // A call held up behind the queue would wait for seconds: the bound is
    // the point, wide for a busy machine and well below what is queued.
    const auto start = std::chrono::steady_clock::now();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 4s);
    Rpc::VersionResponse version;
    const grpc::Status status = stub->Version(&context, {}, &version);
    EXPECT_TRUE(status.ok()) << status.error_message();
    // The call has a 4 s deadline, but it must be answered within 2 s, well short of the seconds
    // still queued.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    for (auto &reply : replies)
        EXPECT_EQ(reply.get(), ":");
}

} // namespace
