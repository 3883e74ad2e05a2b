#pragma once

// The reaper of the layer's own children, and the clean-up that has to wait for
// processes to let go: delete-on-close files that children inherited and the
// cgroups of closed jobs.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace WinApi::Reaper {

// Reaps the child once it ends (waitpid on that pid only, never -1) and keeps its exit
// code. The pidfd is the caller's; the reaper works on a duplicate. False (errno set)
// when it cannot watch: the caller must then reap the child itself.
bool Watch(pid_t pid, int pidfd, std::uint64_t startTicks);

// Takes the agent's last descriptor of a delete-on-close file that children inherited
// (closing it) and removes the file once no other process holds it open: every
// inherited description carries a shared flock, so an exclusive lock on a fresh
// description succeeds only when they are all closed.
void DeleteWhenReleased(const std::string& hostPath, int fd);

// Removes a job's cgroup once its killed processes are gone.
void RemoveCgroupWhenEmpty(const std::string& path);

}  // namespace WinApi::Reaper
