// The controller registry on its own: what it keeps, and for how long.
#include "controllerregistry.h"
#include "ethernetcontrollersim.h"
#include "netns.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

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
    if (registry.openStream(address, [&ready] { ready.set_value(); }).id == 0)
        return false;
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

TEST(Registry, PastItsBoundItRefusesAndSaysWhyUntilControllersHaveGone)
{
    ASSERT_TRUE(waitFor([] { return Controller::liveCount() == 0; }, 10s));
    ControllerRegistry registry(2);
    ASSERT_TRUE(openAndWait(registry, unroutable(1)));
    ASSERT_TRUE(openAndWait(registry, unroutable(2)));
    // The bound counts controllers, not streams: another stream to an
    // address already served needs none.
    ASSERT_TRUE(openAndWait(registry, unroutable(2)));

    std::string refusal;
    std::atomic<bool> ran{false};
    EXPECT_EQ(registry.openStream(unroutable(3), [&ran] { ran = true; }, &refusal).id, 0u);
    EXPECT_EQ(refusal, "Too many controllers: the server's open-file limit allows 2 at once");
    EXPECT_EQ(registry.find(unroutable(3)), nullptr);
    EXPECT_EQ(registry.keptAddresses(), 2u);

    // Once a controller has ended, its place is free again.
    registry.endStream(unroutable(1));
    EXPECT_TRUE(waitFor([] { return Controller::liveCount() == 1; }, 10s));
    EXPECT_TRUE(openAndWait(registry, unroutable(3)));
    EXPECT_FALSE(ran);
}

TEST(Registry, TheBoundLeavesFilesForEverythingElse)
{
    for (const std::size_t files : {0ul, 64ul, 128ul, 256ul, 1024ul, 20000ul, 1048576ul}) {
        const std::size_t bound = ControllerRegistry::controllerBound(files);
        // Controllers at their bound leave at least an eighth of the limit
        // for client connections and the server's own files.
        EXPECT_LE(bound * Controller::filesPerController, files - files / 8) << files;
        // Even a small limit leaves room for a good number of controllers.
        if (files >= 256) {
            EXPECT_GE(bound, 16u) << files;
        }
    }
}

TEST(Registry, WithFewFilesLeftBeforeTheBoundItRefusesRatherThanAborts)
{
    ControllerRegistry registry(100);
    ASSERT_TRUE(openAndWait(registry, unroutable(1)));

    // Other parts of the process have taken every file: a thread started
    // now could not get its wake-up descriptor, which would end the process.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> taken;
    for (int fd; (fd = eventfd(0, EFD_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    std::string refusal;
    std::promise<void> ready;
    auto settled = ready.get_future();
    const bool opened = registry.openStream(unroutable(2), [&ready] { ready.set_value(); }, &refusal).id != 0;
    // Had a controller been made, its thread starts meanwhile.
    if (opened)
        settled.wait_for(10s);
    // A stream to an address already served still opens: its controller
    // stays, though it could not be made afresh.
    const bool served = openAndWait(registry, unroutable(1));
    for (const int fd : taken)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_FALSE(opened);
    EXPECT_EQ(refusal, "Too few files left to open another controller");
    EXPECT_TRUE(served);
    EXPECT_TRUE(openAndWait(registry, unroutable(2)));
}

TEST(Registry, OpeningsThatGiveUpBehindABusyControllerLeaveOneWaitingThatNeverOpensTheDevice)
{
    PeerHost host;
    ASSERT_TRUE(host.isValid());
    EthernetControllerSim sim{host};
    ASSERT_TRUE(sim.start());
    const std::string address = host.peerAddress();
    ControllerRegistry registry;
    ASSERT_TRUE(openAndWait(registry, address));
    ASSERT_TRUE(waitFor([&] { return sim.linkPorts().size() == 1; }));

    // The controller's thread stays busy after the registry has let it go,
    // as it does in a long goodbye; the device is its own until then.
    std::promise<void> finish;
    const std::shared_future<void> busy = finish.get_future().share();
    registry.find(address)->postAlways([busy](Connection *) { busy.wait_for(30s); });
    registry.endStream(address);
    ASSERT_TRUE(waitFor([&] { return registry.find(address) == nullptr; }));

    // Openings whose clients give up before that, each after the one
    // before has left the registry.
    for (int n = 0; n < 12; ++n) {
        const Controller::Ticket ticket = registry.openStream(address, [] {});
        ASSERT_NE(ticket.id, 0u);
        ASSERT_TRUE(Controller::withdraw(ticket));
        registry.endStream(address);
        ASSERT_TRUE(waitFor([&] { return registry.find(address) == nullptr; }));
    }
    // The busy one, and one waiting for its turn that every opening used.
    EXPECT_EQ(Controller::liveCount(), 2u);

    finish.set_value();
    EXPECT_TRUE(waitFor([&] { return Controller::liveCount() == 0 && registry.keptAddresses() == 0; }, 20s))
        << Controller::liveCount() << " controllers";
    // Nobody wanted the waiting one when its turn came: it passed the turn
    // on without opening the device.
    EXPECT_EQ(sim.linkPorts().size(), 1);
}

TEST(Registry, AnOpeningWhoseNewControllerFilledUpMeanwhileIsRefusedAndNotCounted)
{
    std::promise<void> finish;
    const std::shared_future<void> busy = finish.get_future().share();
    // Between the registry's unlock and the opening's post, calls that found
    // the new controller fill its queue, behind work that holds its thread.
    ControllerRegistry registry(ControllerRegistry::controllerBound(FileLimit::current()),
                                [busy](Controller &made) {
                                    made.postAlways([busy](Connection *) { busy.wait_for(30s); });
                                    for (std::size_t n = 0; n < Controller::maxQueued; ++n)
                                        made.post(nullptr, [](Connection *) {}, {});
                                });
    const std::string address = unroutable(11);
    std::string refusal;
    std::atomic<bool> ran{false};
    const Controller::Ticket ticket = registry.openStream(address, [&ran] { ran = true; }, &refusal);
    finish.set_value();

    EXPECT_EQ(ticket.id, 0u);
    EXPECT_EQ(refusal, Controller::busyText);
    // Nothing is counted for it: the address and its controller go.
    EXPECT_TRUE(waitFor([&] { return registry.keptAddresses() == 0; }, 10s)) << registry.keptAddresses();
    EXPECT_TRUE(registry.find(address) == nullptr);
    EXPECT_FALSE(ran);
}

TEST(Registry, AControllerWhoseTurnEndsAsItIsMadeLeavesTheRegistryFree)
{
    // A controller's turn may end as soon as it is made: a stop's cut-short
    // closes its device from its own thread. What waits for that end takes
    // the registry's lock, so it must not run where that lock is held.
    auto *registry = new ControllerRegistry(ControllerRegistry::controllerBound(FileLimit::current()), {},
                                            [](Controller &made) { made.turn()->end(); });
    const std::string address = unroutable(13);
    auto opened = std::make_shared<std::promise<bool>>();
    auto done = opened->get_future();
    std::thread opener([registry, address, opened] { opened->set_value(openAndWait(*registry, address)); });
    if (done.wait_for(10s) != std::future_status::ready) {
        // It holds the lock for good: the registry and the thread stay.
        opener.detach();
        FAIL() << "the opening never returned: it waits for the registry's lock that it holds";
    }
    opener.join();
    EXPECT_TRUE(done.get());
    // The lock is free for the next opening, and the address keeps its
    // controller.
    EXPECT_NE(registry->find(address), nullptr);
    EXPECT_TRUE(openAndWait(*registry, unroutable(14)));
    registry->endStream(address);
    registry->endStream(unroutable(14));
    delete registry;
}
