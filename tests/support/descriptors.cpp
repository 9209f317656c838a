/*
 * Walks a process's fd folder under /proc once and hands each entry's number and link target to a
 * callback; the counting and the describing functions differ mainly in that callback. Nothing is
 * kept between calls. A folder that cannot be opened gives -1 as a count but an empty text as a
 * description.
 */
#include "support/descriptors.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {
namespace {

// Calls `each` with the number and target of every open descriptor of
// `pid`; false when the process cannot be looked at.
bool ForEachDescriptor(pid_t pid, bool wantTarget, const std::function<void(int, const std::string&)>& each)
{
    const bool self = pid == 0 || pid == getpid();
    const std::string folder = self ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    // Listing the folder opens a descriptor of its own; in this process it would show up in the
    // list and is left out, while another process's list does not hold it.
    const int own = self ? dirfd(dir) : -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int number = std::atoi(entry->d_name);
        if (number == own) continue;
        std::string target;
        if (wantTarget) {
            char link[256] = {};
            // readlink adds no terminating zero, so the length it returns is used; a target past
            // 255 bytes is cut.
            ssize_t length = readlink((folder + "/" + entry->d_name).c_str(), link, sizeof link - 1);
            if (length > 0) target.assign(link, static_cast<size_t>(length));
        }
        each(number, target);
    }
    closedir(dir);
    return true;
}

} // namespace

int CountDescriptors(pid_t pid, const std::function<bool(const std::string&)>& counts)
{
    int n = 0;
    bool seen = ForEachDescriptor(pid, static_cast<bool>(counts), [&](int, const std::string& target) {
        if (!counts || counts(target)) ++n;
    });
    return seen ? n : -1;
}

int OpenDescriptorCount()
{
    return CountDescriptors();
}

bool IsSocket(const std::string& target)
{
    return target.rfind("socket:", 0) == 0;
}

std::string DescribeDescriptors(pid_t pid)
{
    std::string text;
    ForEachDescriptor(pid, true, [&](int number, const std::string& target) {
        if (!target.empty()) text += " " + std::to_string(number) + "->" + target;
    });
    return text;
}

} // namespace testsupport
