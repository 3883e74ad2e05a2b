#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "agent/process/processinfo/processstaticinfo.h"

namespace QelApp::ProcessDumps {

// A copy of one tree node for the process dump, taken under the tree lock.
struct ProcessExInstance {
    std::string instanceId;
    std::int64_t pid = -1;
    std::int64_t reportedParentPid = -1;
    std::int64_t linkedParentPid = -1;
    QelApp::Process::ProcessStaticInfoPtr parentStaticInfo;
    std::string path;
    bool pathValid = false;
    std::int32_t sessionId = -1;
    std::shared_ptr<const std::string> commandLine;
    std::shared_ptr<const Framework::Platfrom::UserInfo> owner;
    std::shared_ptr<Framework::HostProcess::IProcessPlatformInfo> processInfo;
    // 0 while the process is in the tree, 1 once removed.
    std::int32_t status = 0;
    std::set<std::int64_t> children;
};

using ProcessExInstanceMap = std::map<std::int64_t, std::shared_ptr<ProcessExInstance>>;

}  // namespace QelApp::ProcessDumps
