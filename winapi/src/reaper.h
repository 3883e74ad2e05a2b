#pragma once

// The reaper of the layer's own children, and the clean-up that has to wait for
// processes to let go: delete-on-close files that children inherited and the
// cgroups of closed jobs.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "processobject.h"

namespace WinApi::Reaper {

// Reaps the child once it ends (waitpid on that pid only, never -1) and stores its exit
// code in `exit` (a code already there is kept), which it holds until then. The pidfd is
// the caller's; the reaper works on a duplicate. False (errno set) when it cannot watch:
// the caller must then reap the child itself.
bool Watch(pid_t pid, int pidfd, std::shared_ptr<ChildExit> exit);

// Takes the agent's last descriptor of a delete-on-close file that children inherited
// (closing it) and removes the file once no other process holds it open: every
// inherited description carries a shared flock, so an exclusive lock on a fresh
// description succeeds only when they are all closed.
void DeleteWhenReleased(const std::string& hostPath, int fd);

// Removes the path only while it names the file open on `fd` (same device and inode).
void UnlinkIfOpened(const std::string& hostPath, int fd);

// Delete-on-close files the process holds open, by their handle object. When the process
// exits (as when it returns from main or calls exit), every tracked file and every file
// still waiting in DeleteWhenReleased is removed: Windows closes a process's handles when
// it ends, and the children that share such a file die with the agent's jobs.
void TrackDeleteOnClose(const void* owner, const std::string& hostPath, int fd);
void ForgetDeleteOnClose(const void* owner);

// Removes a job's cgroup once its killed processes are gone.
void RemoveCgroupWhenEmpty(const std::string& path);

}  // namespace WinApi::Reaper
