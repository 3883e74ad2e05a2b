#pragma once

// The process that created each process, as the kernel's process-event connector told of its
// fork. Windows keeps a process's parent id, its creator's pid, for the life of the process;
// /proc names whichever process took it over once its parent ended. Kept per process (pid
// and start time, so a later holder of the pid inherits nothing), for its life, bounded.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace WinApi::Creators {

// The connector told that `parent` forked the process (child, startTicks).
void NoteFork(pid_t child, std::uint64_t startTicks, pid_t parent);
// The connector told of the end of the process that holds pid: its record goes. The start
// time the record had, if any.
std::optional<std::uint64_t> NoteExit(pid_t pid);
// The parent a process reports: its creator where a fork report told of it, else
// `procParent`, its parent as /proc shows it.
std::int64_t ParentOf(pid_t pid, std::uint64_t startTicks, std::int64_t procParent);
// A full listing of the running processes, each with its start time, taken after every record
// it is to judge was made: the records of processes it does not hold have ended.
void DropEnded(const std::unordered_map<std::uint32_t, std::uint64_t>& running);

}  // namespace WinApi::Creators
