/*
 * Builds the SCHD_TASKS dump record. Each scheduled task becomes a JSON object with its actions
 * and trigger names, and the list is wrapped under "info" together with file information. Trigger
 * codes are named through a table, and codes outside it get "Unknown". Unlike the package, process
 * and service records, this one carries no params summary and no version.
 */
#include "agent/dumps/schdtaskrecords/schdtaskrecords.h"

#include <Poco/JSON/Array.h>

#include "agent/dumps/dumprecords/dumprecords.h"
#include "agent/dumps/dumprecords/dumptypes.h"
#include "agent/dumps/recordfields/recordfields.h"

namespace Qel::Dumps {

// Covers codes 0 to 12. Code 12 and any code not listed both come out as "Unknown".
const std::map<std::int32_t, std::string> TaskTriggerTypeNames = {
    {0, "Event"},
    {1, "Time"},
    {2, "Daily"},
    {3, "Weekly"},
    {4, "Monthly"},
    {5, "Monthly (Days of Week)"},
    {6, "Idle"},
    {7, "Registration"},
    {8, "Boot"},
    {9, "Logon"},
    {10, "Session State Change"},
    {11, "Custom"},
    {12, "Unknown"},
};

namespace {

using Framework::HostSchdTasks::ScheduledTaskInfo;
using Poco::JSON::Array;
using Poco::JSON::Object;

Object::Ptr TaskToJson(const ScheduledTaskInfo& task,
                       Framework::Crypto::ICryptoOpsInterface& cryptoOps) {
    Object::Ptr object = new Object;
    // name, path, author, state and createdTime are always written, even when empty or zero.
    object->set("name", task.name);
    object->set("path", task.path);
    object->set("author", task.author);
    SetTextIfNotEmpty(*object, "description", task.description);
    object->set("state", task.state);
    SetFlagIfTrue(*object, "disabled", task.disabled);
    SetFlagIfTrue(*object, "hidden", task.hidden);
    SetTextIfNotEmpty(*object, "source", task.source);
    object->set("createdTime", task.createdTime);
    // -1 marks a task with no last run. The last run message and code are written only alongside a
    // last run time.
    if (task.lastRunTime != -1) {
        object->set("lastRunTime", task.lastRunTime);
        SetTextIfNotEmpty(*object, "lastRunMsg", task.lastRunMessage);
        SetTextIfNotEmpty(*object, "lastRunCode", task.lastRunCode);
    }
    // A next run time of -1 leaves the member out.
    if (task.nextRunTime != -1) object->set("nextRunTime", task.nextRunTime);
    // An empty actions or triggers list leaves its member out instead of writing an empty array.
    if (!task.actions.empty()) {
        Array::Ptr actions = new Array;
        for (const auto& action : task.actions) {
            Object::Ptr entry = new Object;
            SetTextIfNotEmpty(*entry, "workingDir", action.workingDirectory);
            if (!action.commandLine.empty()) {
                // Only the command line is Base64-encoded; the working directory and binary path
                // go as plain text.
                entry->set("commandLine",
                           cryptoOps.EncodeText(Framework::Crypto::kTextEncodingBase64,
                                                action.commandLine));
            }
            SetTextIfNotEmpty(*entry, "binaryPath", action.binaryPath);
            actions->add(entry);
        }
        object->set("execActions", actions);
    }
    if (!task.triggers.empty()) {
        Array::Ptr triggers = new Array;
        for (const auto& trigger : task.triggers) {
            Object::Ptr entry = new Object;
            // Only the trigger's type name is written for each trigger.
            entry->set("type", TaskTriggerTypeToString(trigger.type));
            triggers->add(entry);
        }
        object->set("triggers", triggers);
    }
    return object;
}

}  // namespace

std::string TaskTriggerTypeToString(std::int32_t code) {
    const auto found = TaskTriggerTypeNames.find(code);
    // For example, code 4 gives "Monthly" and code 40 gives "Unknown".
    return found != TaskTriggerTypeNames.end() ? found->second : "Unknown";
}

void SchdTasksToJson(const std::list<ScheduledTaskInfo>& tasks, bool fpComputeSkipped,
                     const QelApp::FileReqs::FileInfoRecordMap& filesInfo,
                     Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                     Poco::JSON::Object& output) {
    Array::Ptr values = new Array;
    for (const auto& task : tasks) values->add(TaskToJson(task, cryptoOps));
    Object::Ptr info = new Object;
    info->set("schdTasks", ListToJson(values));
    // The file information is added to info after the task list; it is keyed by the actions'
    // binary paths.
    QelApp::FileReqs::FilesInfoToJson(fpComputeSkipped, filesInfo, *info);
    output.set("type", DumpTypeToString(kDumpSchdTasks));
    output.set("info", info);
}

}  // namespace Qel::Dumps
