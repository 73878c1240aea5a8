// Commands streams and the controller methods through the server binary.
#include "commandstream.h"
#include "fixtures.h"
#include "netns.h"
#include "serverprocess.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

// An address of no known kind: not a serial or PCI name, not an IPv4 text,
// and no name lookup can succeed in a namespace without a resolver.
const char unknownAddress[] = "no-such-controller.invalid";

// Adds to the server fixture a wait on how many threads the server names "controller". That count
// changes on the server's own time, after the stream call that causes it has returned.
class Commands : public ServerTest
{
protected:
    // Waits until the server runs n controller threads.
    bool waitForControllerThreads(int n)
    {
        // The lambda captures by reference, so each try of waitFor reads the server's thread count
        // afresh instead of reusing one value.
        return waitFor([&] { return server.threadsNamed("controller") == n; });
    }
};

TEST_F(Commands, WithoutAddressTheStreamIsRefused)
{
    CommandStream stream(stub.get());
    // The result of the send is ignored. The test judges the refusal only by the status that
    // finish returns and by the server's log.
    stream.send("MG 1");
    const grpc::Status status = stream.finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "Address not found in metadata!");
    EXPECT_TRUE(server.waitForLog("] No address in context!", 10s));
    // This is read once, not waited for: a refused stream must never have started a controller
    // thread at all.
    EXPECT_EQ(server.threadsNamed("controller"), 0);
}

// An address that names no serial, PCI or Ethernet controller still gets a working stream. Every
// command on it is answered with an empty reply, and the controller methods report a controller
// that is not connected and has type 0.
TEST_F(Commands, AnAddressOfNoKnownKindOpensAStreamThatAnswersEmpty)
{
    CommandStream stream(stub.get(), unknownAddress);
    ASSERT_TRUE(stream.open());
    for (const char *command : {"MG 1", "TP"}) {
        const auto reply = stream.send(command);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, "");
    }

    // A fresh context is made for each call, since a gRPC ClientContext serves only one call.
    auto context = contextFor(unknownAddress);
    Rpc::ConnectedResponse connected;
    ASSERT_TRUE(stub->Connected(context.get(), {}, &connected).ok());
    EXPECT_FALSE(connected.connected());

    context = contextFor(unknownAddress);
    Rpc::TypeResponse type;
    ASSERT_TRUE(stub->Type(context.get(), {}, &type).ok());
    EXPECT_EQ(type.type(), 0);

    // CANCELLED is how a stream's end is reported here even when nothing failed, as the controller
    // tests also expect.
    EXPECT_EQ(stream.finish().error_code(), grpc::StatusCode::CANCELLED);
}

using Stub = Rpc::Tazro::Stub;
// Calls one method for an address; returns whether the status was OK and
// the response's one field as text.
using Call = std::function<std::pair<grpc::Status, std::string>(Stub *, const std::string &)>;

// Request and Response must be named explicitly, while Method and Field are deduced. The returned
// Call makes its own context with a 10 s deadline on each run, fills the request when fill is set,
// calls the stub method through the member pointer, and pairs the status with the field turned
// into text.
template <typename Request, typename Response, typename Method, typename Field>
Call unary(Method method, Field field, std::function<void(Request &)> fill = {})
{
    return [=](Stub *stub, const std::string &address) {
        auto context = contextFor(address, 10s);
        Request request;
        // An empty fill leaves the request default-built, which for Empty requests is all there
        // is.
        if (fill)
            fill(request);
        Response response;
        const grpc::Status status = (stub->*method)(context.get(), request, &response);
        return std::make_pair(status, field(response));
    };
}

// Booleans become "true" or "false", so every method's answer can be compared as text in one
// table.
std::string text(bool value) { return value ? "true" : "false"; }

// Each case has a name used only in failure messages, a Call for one method, and the text that
// method must answer when no stream holds a controller for the address.
struct MethodCase {
    const char *name;
    Call call;
    const char *withoutController;
};

// There is one entry per controller method, nine in all. Each setter gets a filled-in request so
// that its failure comes from having no controller, not from an empty request.
std::vector<MethodCase> controllerMethods()
{
    using google::protobuf::Empty;
    return {
        {"Type", unary<Empty, Rpc::TypeResponse>(&Stub::Type, [](auto &r) { return std::to_string(r.type()); }),
         "0"},
        {"Connected",
         unary<Empty, Rpc::ConnectedResponse>(&Stub::Connected, [](auto &r) { return text(r.connected()); }),
         "false"},
        {"Error", unary<Empty, Rpc::ErrorResponse>(&Stub::Error, [](auto &r) { return r.error(); }), ""},
        {"SetBaud",
         unary<Rpc::SetBaudRequest, Rpc::SetBaudResponse>(
             &Stub::SetBaud, [](auto &r) { return text(r.success()); },
             [](auto &q) { q.set_baudrate(115200); }),
         "false"},
        {"SetTimeout",
         unary<Rpc::SetTimeoutRequest, Rpc::SetTimeoutResponse>(
             &Stub::SetTimeout, [](auto &r) { return text(r.success()); },
             [](auto &q) { q.set_timeout(2500); }),
         "false"},
        {"SetProgram",
         unary<Rpc::SetProgramRequest, Rpc::SetProgramResponse>(
             &Stub::SetProgram, [](auto &r) { return text(r.success()); },
             [](auto &q) { q.set_program("MG 1\n"); }),
         "false"},
        {"SetArray",
         unary<Rpc::SetArrayRequest, Rpc::SetArrayResponse>(
             &Stub::SetArray, [](auto &r) { return text(r.success()); },
             [](auto &q) {
                 q.set_name("A");
                 q.set_array("1,2");
             }),
         "false"},
        {"FirmwareDownload",
         unary<Rpc::FirmwareDownloadRequest, Rpc::FirmwareDownloadResponse>(
             &Stub::FirmwareDownload, [](auto &r) { return text(r.success()); },
             [](auto &q) { q.set_firmware(std::string("\0\1", 2)); }),
         "false"},
        {"IsSubscribed",
         unary<Rpc::IsSubscribedRequest, Rpc::IsSubscribedResponse>(
             &Stub::IsSubscribed, [](auto &r) { return text(r.subscribed()); },
             [](auto &q) { q.set_type(0); }),
         "false"},
    };
}

// Nine methods times three addresses make 27 calls. Every one must finish with an OK status
// carrying its failure value, not a gRPC error.
TEST_F(Commands, ControllerMethodsWithoutAStreamAnswerTheirFailureValue)
{
    for (const auto &m : controllerMethods()) {
        // The three addresses are an IPv4 text that no stream in this test has opened, the empty
        // address, and an address of no known kind.
        for (const std::string address : {"10.200.1.2", "", unknownAddress}) {
            const auto [status, value] = m.call(stub.get(), address);
            EXPECT_TRUE(status.ok()) << m.name << " " << address << ": " << status.error_message();
            EXPECT_EQ(value, m.withoutController) << m.name << " " << address;
        }
    }
    // None of the 27 calls left a controller thread behind, so these methods never create a
    // controller by themselves.
    EXPECT_EQ(server.threadsNamed("controller"), 0);
}

TEST_F(Commands, TheControllerThreadEndsWithTheLastStream)
{
    // The test starts from a known count of zero before any stream opens.
    ASSERT_TRUE(waitForControllerThreads(0));
    {
        CommandStream first(stub.get(), unknownAddress);
        ASSERT_TRUE(first.open());
        ASSERT_TRUE(waitForControllerThreads(1));
        // A controller without connection is replaced by the next stream.
        CommandStream second(stub.get(), unknownAddress);
        ASSERT_TRUE(second.open());
        // The count stays at one: the second stream's controller takes the place of the first one
        // rather than being added beside it.
        ASSERT_TRUE(waitForControllerThreads(1));
        EXPECT_EQ(first.finish().error_code(), grpc::StatusCode::CANCELLED);
        // value_or("gone") tells an ended stream apart from the empty reply that an unconnected
        // controller gives.
        EXPECT_EQ(second.send("MG 1").value_or("gone"), "");
        ASSERT_TRUE(waitForControllerThreads(1));
        EXPECT_EQ(second.finish().error_code(), grpc::StatusCode::CANCELLED);
    }
    // The thread ends only once the last stream has finished, and only a wait can see that.
    EXPECT_TRUE(waitForControllerThreads(0));
}

} // namespace
