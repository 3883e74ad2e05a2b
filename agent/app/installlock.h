#pragma once

#include <string>

// One agent per install: the agent holds an exclusive lock on "qel-agent.lock" in its
// configuration directory (Windows form) from before its log is opened until the process
// ends; the file holds the holder's pid. A process that holds it already returns at once.
// Throws when another process holds it ("Another agent runs on this install ...", naming
// the directory and the holder's pid) or when the file cannot be opened or locked.
void LockInstall(const std::string& configDirectory);

// The lock file's name inside the configuration directory.
inline constexpr const char* kInstallLockFileName = "qel-agent.lock";
