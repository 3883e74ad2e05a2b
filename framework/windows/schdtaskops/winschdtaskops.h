#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "framework/schdtasks/ischdtasksopsinterface.h"
#include "framework/windows/fileops/winfileops.h"
#include "winapi/datetime.h"
#include "winapi/taskschd.h"

namespace Framework::HostSchdTasksWin {

// Tasks of Task Scheduler 2.0: the root folder and every folder found below the system
// directory's "Tasks" folder.
class WinSchdTaskOps : public Framework::HostSchdTasks::ISchdTasksOpsInterface {
public:
    std::list<Framework::HostSchdTasks::ScheduledTaskInfo> GetScheduledTasks() override;

private:
    // Used only to turn action paths into drive paths.
    Framework::HostFileWin::WinFileOps m_fileOps;
};

std::shared_ptr<Framework::HostSchdTasks::ISchdTasksOpsInterface> MakeSchdTaskOps();

// Appends prefix + name for every sub-directory of directory (a path ending in "\"), in
// pre-order. Symbolic links are not followed. Throws when the directory cannot be listed.
void CollectTaskFolders(const std::u16string& directory, const std::u16string& prefix,
                        std::list<std::u16string>& folders);

// Appends the tasks of one task folder; throws std::runtime_error when the folder cannot
// be opened.
void ReadTaskFolder(const Framework::HostFileWin::WinFileOps& fileOps, const std::u16string& folder,
                    std::list<Framework::HostSchdTasks::ScheduledTaskInfo>& tasks);

// Task Scheduler trigger type -> own trigger code.
std::int32_t MapTriggerType(WinApi::TASK_TRIGGER_TYPE2 type);

// The name of a task state; "Unknown" for a state outside the table.
std::string TaskStateName(int state);

// The text of a COM result as the system gives it, without its trailing line break, or
// the fallback text when the system has none.
std::string ComErrorMessage(WinApi::HRESULT hr);

// A local DATE as Unix seconds (UTC), converted with the daylight-saving bias of that date;
// -1 for 0 or a date that does not convert.
std::int64_t LocalDateToUnixSeconds(WinApi::DATE date);

}  // namespace Framework::HostSchdTasksWin
