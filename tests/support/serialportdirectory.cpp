/*
 * Makes one temporary folder per process for simulated serial ports and sets TAZRO_SERIAL_DIR to
 * it, so child processes inherit it. The creating process removes the folder when statics are
 * destroyed at exit.
 */
#include "serialportdirectory.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace tazro::test {

namespace {

class Folder
{
public:
    Folder()
        : m_owner(getpid())
    {
        char pattern[] = "/tmp/tazro-serial-XXXXXX";
        // If mkdtemp fails, the path stays empty, the variable is not set and nothing is removed
        // later.
        if (mkdtemp(pattern)) {
            m_path = pattern;
            setenv("TAZRO_SERIAL_DIR", m_path.c_str(), 1);
        }
    }
    ~Folder()
    {
        // Only the process that made it; a forked child that exits leaves it.
        if (!m_path.empty() && getpid() == m_owner) {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }

    const std::string &path() const { return m_path; }

private:
    const pid_t m_owner;
    std::string m_path;
};

} // namespace

const std::string &serialPortDirectory()
{
    // A function-local static, so the first call creates the folder, and C++ makes that first
    // initialisation happen once even across threads.
    static const Folder folder;
    return folder.path();
}

} // namespace tazro::test
