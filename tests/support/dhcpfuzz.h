#pragma once

// What the DHCP server's fuzz targets share.
#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sched.h>

namespace tazro::test {

// Interfaces of the fuzzer's own namespace (only loopback, index 1) and
// indexes that name none.
inline uint fuzzInterfaceIndex(uint8_t selector)
{
    static const uint indexes[] = {0, 1, 2, 0xffffffffu};
    return indexes[selector % 4];
}

// The server binds ports 67 and 68 and probes the networks it sees: the
// fuzzer moves into a network namespace of its own first, and stops where
// it cannot. Then the application object the server needs.
inline void startDhcpFuzzer(int *argc, char ***argv)
{
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        std::abort();
    }
    new QCoreApplication(*argc, *argv);
}

} // namespace tazro::test
