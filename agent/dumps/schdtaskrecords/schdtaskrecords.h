#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "agent/commands/fileinfo/fileinfo.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/schdtasks/ischdtasksopsinterface.h"

namespace Qel::Dumps {

// Names of the own trigger codes of TaskTriggerInfo.
extern const std::map<std::int32_t, std::string> TaskTriggerTypeNames;

// The trigger's name; "Unknown" for a code without one.
std::string TaskTriggerTypeToString(std::int32_t code);

// The SCHD_TASKS record: adds "info" and "type" to output; command lines travel in Base64.
// filesInfo is keyed by the actions' binary paths.
void SchdTasksToJson(const std::list<Framework::HostSchdTasks::ScheduledTaskInfo>& tasks,
                     bool fpComputeSkipped, const QelApp::FileReqs::FileInfoRecordMap& filesInfo,
                     Framework::Crypto::ICryptoOpsInterface& cryptoOps, Poco::JSON::Object& output);

}  // namespace Qel::Dumps
