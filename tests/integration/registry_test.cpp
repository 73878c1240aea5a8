// The controller registry on its own: what it keeps, and for how long.
#include "controllerregistry.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

// An IPv4 address with no route from the test's namespace: its link fails
// at once, so each controller is quick to make and to end.
std::string unroutable(int n)
{
    return "10.250." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

bool openAndWait(ControllerRegistry &registry, const std::string &address)
{
    std::promise<void> ready;
    auto settled = ready.get_future();
    registry.openStream(address, [&ready] { ready.set_value(); });
    return settled.wait_for(10s) == std::future_status::ready;
}

} // namespace

TEST(Registry, AddressesWithoutStreamsLeaveNothingBehind)
{
    ControllerRegistry registry;
    for (int n = 0; n < 300; ++n) {
        const std::string address = unroutable(n);
        ASSERT_TRUE(openAndWait(registry, address));
        ASSERT_NE(registry.find(address), nullptr);
        registry.endStream(address);
    }
    EXPECT_TRUE(waitFor([&] { return registry.keptAddresses() == 0; }, 10s)) << registry.keptAddresses();
}

TEST(Registry, OneControllerPerAddressWhileStreamsOverlap)
{
    ControllerRegistry registry;
    const std::string address = unroutable(7);
    ASSERT_TRUE(openAndWait(registry, address));
    const auto first = registry.find(address);
    // Not connected: the next opening makes it afresh, once.
    ASSERT_TRUE(openAndWait(registry, address));
    const auto second = registry.find(address);
    EXPECT_NE(first, second);
    EXPECT_EQ(registry.keptAddresses(), 1u);

    registry.endStream(address);
    // One stream is still open: the controller stays.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(registry.find(address), second);
    registry.endStream(address);
    EXPECT_TRUE(waitFor([&] { return registry.find(address) == nullptr; }, 5s));
}

TEST(Registry, AHolderKeepsTheControllerForAtMostTenTurns)
{
    ControllerRegistry registry;
    const std::string address = unroutable(9);
    ASSERT_TRUE(openAndWait(registry, address));
    auto held = registry.find(address);
    const auto start = std::chrono::steady_clock::now();
    registry.endStream(address);
    ASSERT_TRUE(waitFor([&] { return registry.find(address) == nullptr; }, 5s));
    // Ten turns of 10 ms, then it leaves the registry with the holder still on it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    std::atomic<bool> ran{false};
    held->postAlways([&ran](Connection *) { ran = true; });
    EXPECT_TRUE(waitFor([&] { return ran.load(); }));
    held.reset();
}
