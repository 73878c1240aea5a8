/*
 * Polls waitpid without blocking every 10 ms until the child ends or the timeout passes.
 */
#include "childexit.h"

#include <cerrno>
#include <sys/wait.h>
#include <thread>

namespace tazro::test {

int reapChild(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // An interrupted wait is retried; any other error, such as no such child, gives -1.
        if ((done < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= until)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace tazro::test
