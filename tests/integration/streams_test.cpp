// Progress and UnsolicitedData streams through the server binary, where no
// controller link is needed to show the behaviour.
#include "commandstream.h"
#include "fixtures.h"
#include "netns.h"
#include "serverprocess.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

// The reserved .invalid domain never resolves, so a controller at this address can have a Commands
// stream but never a link.
const char unknownAddress[] = "no-such-controller.invalid";

using Streams = ServerTest;

TEST_F(Streams, WithoutACommandsStreamBothAreRefused)
{
    // A plausible address and an empty one must both be refused the same way; streaming "<<
    // address" shows which of the two failed.
    for (const std::string address : {"10.200.1.2", ""}) {
        {
            // Each stream gets its own context because a ClientContext can serve only one call.
            auto context = contextFor(address, 5s);
            auto reader = stub->Progress(context.get(), {});
            Rpc::ProgressResponse item;
            EXPECT_FALSE(reader->Read(&item));
            const grpc::Status status = reader->Finish();
            EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << address;
            EXPECT_EQ(status.error_message(), "Controller not connected!");
        }
        {
            auto context = contextFor(address, 5s);
            Rpc::UnsolicitedDataRequest request;
            request.set_type(7);
            auto reader = stub->UnsolicitedData(context.get(), request);
            Rpc::UnsolicitedDataResponse item;
            EXPECT_FALSE(reader->Read(&item));
            const grpc::Status status = reader->Finish();
            EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << address;
            EXPECT_EQ(status.error_message(), "Controller not connected!");
        }
    }
}

TEST_F(Streams, OnAControllerWithoutLinkProgressIsSilentUntilCancelled)
{
    // Opening a Commands stream first moves Progress past the INVALID_ARGUMENT refusal of the
    // previous test, so any failure here comes from the missing link.
    CommandStream commands(stub.get(), unknownAddress);
    ASSERT_TRUE(commands.open());

    auto context = contextFor(unknownAddress, 10s);
    auto reader = stub->Progress(context.get(), {});
    // Read blocks until an item arrives or the call ends, so this cancel is the only way it
    // returns; false after about 200 ms means no item came.
    std::thread canceller([&] {
        // Time in which an item would show; nothing to wait for.
        std::this_thread::sleep_for(200ms);
        context->TryCancel();
    });
    Rpc::ProgressResponse item;
    EXPECT_FALSE(reader->Read(&item));
    canceller.join();
    // The client sees its own cancel; the server's side must have ended too,
    // which the controller's thread shows once the Commands stream is gone.
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(commands.finish().error_code(), grpc::StatusCode::CANCELLED);
    // waitFor polls, so a controller thread that takes a moment to stop still passes.
    EXPECT_TRUE(waitFor([&] { return server.threadsNamed("controller") == 0; }));
}

TEST_F(Streams, OnAControllerWithoutLinkUnsolicitedDataCannotSubscribe)
{
    CommandStream commands(stub.get(), unknownAddress);
    ASSERT_TRUE(commands.open());

    // Several type values, zero included, so that the refusal is shown not to depend on the
    // requested type.
    for (int type : {1, 7, 0}) {
        auto context = contextFor(unknownAddress, 5s);
        Rpc::UnsolicitedDataRequest request;
        request.set_type(type);
        auto reader = stub->UnsolicitedData(context.get(), request);
        Rpc::UnsolicitedDataResponse item;
        EXPECT_FALSE(reader->Read(&item));
        const grpc::Status status = reader->Finish();
        // FAILED_PRECONDITION rather than INVALID_ARGUMENT: the controller counts as connected,
        // and only the subscription fails.
        EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << type;
        EXPECT_EQ(status.error_message(), "Couldn't subscribe to unsolicited data!");
    }
    // The loop's failed subscriptions must leave the Commands stream open until this finish.
    EXPECT_EQ(commands.finish().error_code(), grpc::StatusCode::CANCELLED);
}

} // namespace
