#pragma once

#include <string>

// One agent per install: the agent holds an exclusive lock on "qel-agent.lock" in its
// configuration directory (Windows form) from before its log is opened until it stops (see
// ReleaseInstall) or the process ends; the file holds the holder's pid. A process that holds
// it already returns at once. Throws when another process holds it ("Another agent runs on
// this install ...", naming the directory and the holder's pid) or when the file cannot be
// opened or locked.
void LockInstall(const std::string& configDirectory);

// Lets go of every install this process holds without taking any lock, so that another
// agent may start while this process still ends: a thread held in a file system that does
// not answer keeps a process, and its descriptors, past its end. First closes the effect
// gate and waits, bounded, for the configuration writes and kills under way: nothing of
// this agent writes or kills beside the next one. Async-signal-safe. A later LockInstall
// opens the gate again.
void ReleaseInstall();

// The lock file's name inside the configuration directory.
inline constexpr const char* kInstallLockFileName = "qel-agent.lock";
