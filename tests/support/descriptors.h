// The open descriptors of a process as /proc lists them: counted, so a
// test can tell that what a session or query held was given back, and
// described for a failure's message.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

// Open descriptors of process `pid` (0: this one, leaving out the one
// this count reads with) whose target `counts` accepts, all when none is
// given; -1 when the process cannot be looked at. A target is what /proc
// shows: "socket:[123]", "anon_inode:[eventfd]", a path.
int CountDescriptors(pid_t pid = 0, const std::function<bool(const std::string& target)>& counts = {});
// Open descriptors of this process.
int OpenDescriptorCount();
bool IsSocket(const std::string& target);

// " 3->socket:[123] 4->/dev/null ..." for process `pid` (0: this one).
std::string DescribeDescriptors(pid_t pid = 0);

} // namespace testsupport
