/*
 * Counts a process's threads named exactly name, from the first line of each task's comm file
 * under /proc.
 */
#include "threads.h"

#include <dirent.h>
#include <fstream>

namespace tazro::test {

int threadsNamed(pid_t pid, const std::string &name)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
        return -1;
    int count = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        std::string line;
        // Linux keeps at most 15 characters of a thread name in comm, so a longer name never
        // matches.
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    closedir(dir);
    return count;
}

} // namespace tazro::test
