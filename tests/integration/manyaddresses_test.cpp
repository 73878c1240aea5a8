// More distinct controller addresses than the server has files for: the
// server stays up, refuses the streams it has no room for and says why,
// keeps serving the others, and takes new addresses again once streams end.
#include "commandstream.h"
#include "fixtures.h"
#include "unarycall.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

constexpr rlim_t fileLimit = 256;
constexpr int addressCount = 300;

class ManyAddresses : public PciCardTest
{
protected:
    void SetUp() override
    {
        server.setFileLimit(fileLimit);
        PciCardTest::SetUp();
    }
};

TEST_F(ManyAddresses, StreamsPastTheBoundAreRefusedWhileTheOthersAreServed)
{
    // A real controller, opened first: it must be served throughout.
    card.setReply("MG 1", " 1.0000\r\n:");
    CommandStream real(stub.get(), address, 120s);
    ASSERT_TRUE(real.open());

    std::vector<std::unique_ptr<CommandStream>> open;
    int refused = 0;
    for (int n = 0; n < addressCount; ++n) {
        auto stream = std::make_unique<CommandStream>(stub.get(), "junkaddr-" + std::to_string(n), 120s);
        if (stream->open()) {
            // Refusals come only once the bound is reached, and then for
            // every further address.
            ASSERT_EQ(refused, 0) << "address " << n << " opened after a refusal";
            open.push_back(std::move(stream));
            continue;
        }
        const grpc::Status status = stream->finish();
        ASSERT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
            << "address " << n << ": " << status.error_message();
        EXPECT_NE(status.error_message().find("controllers"), std::string::npos) << status.error_message();
        ++refused;
        ASSERT_TRUE(server.isRunning()) << "address " << n;
    }
    ASSERT_TRUE(server.isRunning());
    EXPECT_GT(refused, 0);
    // The bound leaves room for a good number of controllers even here.
    EXPECT_GE(open.size(), 16u);

    // Everyone else is still served: the controller opened first, the
    // streams that were let in, and calls that need no controller.
    EXPECT_EQ(real.send("MG 1").value_or("ended"), " 1.0000\r\n:");
    EXPECT_EQ(open.front()->send("MG 1").value_or("ended"), "");
    EXPECT_EQ(open.back()->send("MG 1").value_or("ended"), "");
    EXPECT_TRUE(versionAnswers(stub.get()));

    for (auto &stream : open)
        EXPECT_EQ(stream->finish().error_code(), grpc::StatusCode::CANCELLED);
    open.clear();

    // Once their controllers have gone, new addresses are taken again.
    ASSERT_TRUE(waitFor([&] { return server.threadsNamed("controller") == 1; }, 30s));
    for (int n = 0; n < 16; ++n) {
        auto stream = std::make_unique<CommandStream>(stub.get(), "newaddr-" + std::to_string(n), 120s);
        ASSERT_TRUE(stream->open()) << "address " << n;
        open.push_back(std::move(stream));
    }
    EXPECT_EQ(real.send("MG 1").value_or("ended"), " 1.0000\r\n:");
    EXPECT_TRUE(server.isRunning());
}

} // namespace
