#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace Framework::HostSchdTasks {

// An executable action of a task. Texts are UTF-8.
struct TaskActionInfo {
    std::string workingDirectory;
    std::string binaryPath;   // the action's path as a drive path
    std::string commandLine;  // the path as written, then the arguments
};

struct TaskTriggerInfo {
    std::int32_t type = 0;  // the own trigger code
};

// One registered task. Texts are UTF-8; times are Unix seconds, -1 when not set.
struct ScheduledTaskInfo {
    std::string name;
    std::string author;
    std::string description;
    std::int64_t createdTime = -1;
    std::string source;
    bool disabled = false;
    std::string state;
    std::string path;
    bool hidden = false;
    std::string lastRunMessage;
    std::string lastRunCode;  // signed 32-bit decimal
    std::int64_t lastRunTime = -1;
    std::int64_t nextRunTime = -1;
    std::list<TaskActionInfo> actions;
    std::list<TaskTriggerInfo> triggers;
};

// The tasks registered with the host's task scheduler, hidden ones included.
class ISchdTasksOpsInterface {
public:
    virtual ~ISchdTasksOpsInterface() = default;
    virtual std::list<ScheduledTaskInfo> GetScheduledTasks() = 0;
};

}  // namespace Framework::HostSchdTasks
