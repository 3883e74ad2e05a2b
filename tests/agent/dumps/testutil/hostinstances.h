#pragma once

// Process-dump instances read straight from the host, in place of the process manager's tree.

#include <cstdint>
#include <exception>
#include <memory>

#include "agent/process/processinfo/processexinstance.h"
#include "framework/process/iprocopsinterface.h"

namespace DumpTest {

// One listed process: pid, parent, image, command line, handle and owner (none when the
// owner cannot be read).
inline std::shared_ptr<QelApp::ProcessDumps::ProcessExInstance> HostInstance(
    std::int64_t pid, const Framework::HostProcess::RunningProcessEntry& entry,
    Framework::HostProcess::IProcOpsInterface& procOps) {
    auto instance = std::make_shared<QelApp::ProcessDumps::ProcessExInstance>();
    instance->pid = pid;
    instance->reportedParentPid = entry.parentPid;
    instance->path = entry.path;
    instance->pathValid = entry.pathFound;
    instance->commandLine = entry.commandLine;
    instance->processInfo = entry.processInfo;
    if (entry.processInfo) {
        try {
            instance->owner = std::make_shared<Framework::Platfrom::UserInfo>(
                procOps.GetProcessOwnerByInfo(*entry.processInfo));
        } catch (const std::exception&) {
        }
    }
    return instance;
}

}  // namespace DumpTest
