#include "filelimit.h"

#include <limits>
#include <vector>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

std::size_t asSize(rlim_t value)
{
    if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max())
        return std::numeric_limits<std::size_t>::max();
    return std::size_t(value);
}

} // namespace

std::size_t FileLimit::raise()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return current();
    if (files.rlim_cur != files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max;
        // An unlimited hard limit is not a value the system takes for files;
        // the soft limit then stays as it is.
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    return current();
}

std::size_t FileLimit::current()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 0;
    return asSize(files.rlim_cur);
}

bool FileLimit::hasRoom(int count)
{
    // Asking is opening: only that shows what other threads have left.
    std::vector<int> taken;
    taken.reserve(std::size_t(count > 0 ? count : 0));
    bool room = true;
    for (int i = 0; i < count; ++i) {
        const int fd = ::eventfd(0, EFD_CLOEXEC);
        if (fd < 0) {
            room = false;
            break;
        }
        taken.push_back(fd);
    }
    for (const int fd : taken)
        ::close(fd);
    return room;
}
