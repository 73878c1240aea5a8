// The main() of every test that opens sockets: the whole test process moves
// into a network namespace of its own before anything else runs, so tests
// run in parallel on the server's real ports and nothing reaches the
// machine's own interfaces.
#include "netns.h"
#include "serialportdirectory.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            listing = true;

    if (!listing) {
        std::string error;
        if (!tazro::test::enterPrivateNetwork(&error)) {
            std::fprintf(stderr, "cannot make a private network namespace: %s\n", error.c_str());
            return 1;
        }
        // The folder of simulated serial ports is named in the environment
        // now, before any thread could read the environment meanwhile.
        tazro::test::serialPortDirectory();
    }
    // The server pings every connection and drops one whose ping goes
    // unanswered (ServerProcess slows both down for tests, but a test may
    // ask for the server's own second). A synchronous client reads its
    // connection only inside a call, so between calls it is polled here.
    setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "200", 0);
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
