#include "framework/windows/schdtaskops/winschdtaskops.h"

#include <boost/filesystem.hpp>
#include <cstdio>
#include <stdexcept>

#include "framework/windows/ntpath/ntpath.h"
#include "framework/windows/winutils/winutils.h"
#include "framework/windows/wmi/comptr.h"
#include "framework/windows/wmi/comstartup.h"
#include "winapi/formatmessage.h"
#include "winapi/handles.h"
#include "winapi/paths.h"

namespace Framework::HostSchdTasksWin {

using namespace WinApi;
using Framework::HostSchdTasks::ScheduledTaskInfo;
using Framework::HostSchdTasks::TaskActionInfo;
using Framework::HostSchdTasks::TaskTriggerInfo;
using Framework::WinUtils::ComPtr;
using Framework::WinUtils::WideToUtf8;

namespace {

// Owns a BSTR handed out by a COM call.
class BstrHolder {
public:
    BstrHolder() = default;
    explicit BstrHolder(const std::u16string& text)
        : m_text(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~BstrHolder() { SysFreeString(m_text); }
    BstrHolder(const BstrHolder&) = delete;
    BstrHolder& operator=(const BstrHolder&) = delete;

    BSTR* Put() {
        SysFreeString(m_text);
        m_text = nullptr;
        return &m_text;
    }
    BSTR Get() const { return m_text; }
    // Bounded by the BSTR's own length.
    std::u16string Text() const {
        return m_text == nullptr ? std::u16string() : std::u16string(m_text, SysStringLen(m_text));
    }

private:
    BSTR m_text = nullptr;
};

// The text a getter gives; empty when the call fails.
template <class Object, class Getter>
std::u16string ReadText(Object* object, Getter getter) {
    BstrHolder text;
    if (FAILED((object->*getter)(text.Put()))) return {};
    return text.Text();
}

const char* const kStateNames[] = {"Unknown", "Disabled", "Queued", "Ready", "Running"};

// Appends the triggers that can be fetched and read; a failing collection leaves none.
void ReadTriggers(ITaskDefinition* definition, std::list<TaskTriggerInfo>& triggers) {
    ComPtr<ITriggerCollection> collection;
    if (FAILED(definition->get_Triggers(collection.Put())) || !collection) return;
    LONG count = 0;
    if (FAILED(collection->get_Count(&count))) return;
    for (LONG i = 1; i <= count; ++i) {
        ComPtr<ITrigger> trigger;
        if (FAILED(collection->get_Item(i, trigger.Put())) || !trigger) continue;
        VARIANT_BOOL enabled = VARIANT_FALSE;
        TASK_TRIGGER_TYPE2 type = 0;
        if (FAILED(trigger->get_Enabled(&enabled)) || FAILED(trigger->get_Type(&type))) continue;
        triggers.push_back(TaskTriggerInfo{MapTriggerType(type)});
    }
}

// The executable actions; false when the collection cannot be had.
bool ReadActions(const Framework::HostFileWin::WinFileOps& fileOps, ITaskDefinition* definition,
                 std::list<TaskActionInfo>& actions) {
    ComPtr<IActionCollection> collection;
    if (FAILED(definition->get_Actions(collection.Put())) || !collection) return false;
    LONG count = 0;
    if (FAILED(collection->get_Count(&count))) count = 0;
    for (LONG i = 1; i <= count; ++i) {
        ComPtr<IAction> action;
        if (FAILED(collection->get_Item(i, action.Put())) || !action) continue;
        ComPtr<IExecAction> exec;
        if (FAILED(action->QueryInterface(IID_IExecAction, exec.PutVoid())) || !exec) continue;
        const std::u16string path = ReadText(exec.Get(), &IExecAction::get_Path);
        const std::u16string arguments = ReadText(exec.Get(), &IExecAction::get_Arguments);
        TaskActionInfo info;
        info.workingDirectory =
            WideToUtf8(ReadText(exec.Get(), &IExecAction::get_WorkingDirectory));
        if (!path.empty())
            info.binaryPath =
                WideToUtf8(Framework::HostFileWin::NormalizeNtPath(fileOps, path, true));
        std::u16string commandLine = path;
        if (!arguments.empty()) {
            if (!path.empty()) commandLine += u' ';
            commandLine += arguments;
        }
        info.commandLine = WideToUtf8(commandLine);
        actions.push_back(std::move(info));
    }
    return true;
}

// Fills one record from a registered task; false when the task is to be left out.
bool ReadTask(const Framework::HostFileWin::WinFileOps& fileOps, IRegisteredTask* task,
              ScheduledTaskInfo& info) {
    info.name = WideToUtf8(ReadText(task, &IRegisteredTask::get_Name));

    VARIANT_BOOL enabled = VARIANT_FALSE;
    if (FAILED(task->get_Enabled(&enabled))) return false;
    info.disabled = enabled == VARIANT_FALSE;
    TASK_STATE state = TASK_STATE_UNKNOWN;
    if (FAILED(task->get_State(&state))) return false;
    info.state = TaskStateName(state);

    info.path = WideToUtf8(ReadText(task, &IRegisteredTask::get_Path));

    LONG result = E_FAIL;
    if (FAILED(task->get_LastTaskResult(&result))) result = E_FAIL;
    info.lastRunMessage = ComErrorMessage(result);
    info.lastRunCode = std::to_string(static_cast<std::int32_t>(result));

    DATE date = 0;
    if (SUCCEEDED(task->get_LastRunTime(&date))) info.lastRunTime = LocalDateToUnixSeconds(date);
    date = 0;
    if (SUCCEEDED(task->get_NextRunTime(&date))) info.nextRunTime = LocalDateToUnixSeconds(date);

    ComPtr<ITaskDefinition> definition;
    if (FAILED(task->get_Definition(definition.Put())) || !definition) return false;
    ComPtr<IRegistrationInfo> registration;
    if (FAILED(definition->get_RegistrationInfo(registration.Put())) || !registration) return false;
    info.author = WideToUtf8(ReadText(registration.Get(), &IRegistrationInfo::get_Author));
    info.description =
        WideToUtf8(ReadText(registration.Get(), &IRegistrationInfo::get_Description));
    info.source = WideToUtf8(ReadText(registration.Get(), &IRegistrationInfo::get_Source));

    ComPtr<ITaskSettings> settings;
    if (FAILED(definition->get_Settings(settings.Put())) || !settings) return false;
    VARIANT_BOOL hidden = VARIANT_FALSE;
    if (SUCCEEDED(settings->get_Hidden(&hidden))) info.hidden = hidden == VARIANT_TRUE;

    ReadTriggers(definition.Get(), info.triggers);
    return ReadActions(fileOps, definition.Get(), info.actions);
}

}  // namespace

std::int32_t MapTriggerType(TASK_TRIGGER_TYPE2 type) {
    if (type >= TASK_TRIGGER_EVENT && type <= TASK_TRIGGER_LOGON) return type;
    if (type == TASK_TRIGGER_SESSION_STATE_CHANGE) return 10;
    return 12;
}

std::string TaskStateName(int state) {
    if (state < 0 || state >= static_cast<int>(std::size(kStateNames))) return kStateNames[0];
    return kStateNames[state];
}

std::string ComErrorMessage(HRESULT hr) {
    WCHAR* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (length > 0 && buffer != nullptr) {
        std::u16string text(buffer, length);
        LocalFree(buffer);
        if (text.size() >= 2 && text[text.size() - 2] == u'\r' && text.back() == u'\n')
            text.resize(text.size() - 2);
        return WideToUtf8(text);
    }
    if (buffer != nullptr) LocalFree(buffer);
    // The fallbacks: codes of the dispatch range by their number, others in hexadecimal.
    const auto code = static_cast<std::uint32_t>(hr);
    char text[64];
    if (code >= 0x80040200u && code <= 0x8004FFFFu) {
        std::snprintf(text, sizeof text, "IDispatch error #%u", code - 0x80040200u);
    } else {
        std::snprintf(text, sizeof text, "Unknown error 0x%X", code);
    }
    return text;
}

std::int64_t LocalDateToUnixSeconds(DATE date) {
    if (date == 0) return -1;
    SYSTEMTIME local{};
    if (!VariantTimeToSystemTime(date, &local)) return -1;
    // The bias of that date, not today's: a summer time read in winter stays right.
    SYSTEMTIME utc{};
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc)) return -1;
    FILETIME fileTime{};
    if (!SystemTimeToFileTime(&utc, &fileTime)) return -1;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
    if (ticks == 0) return -1;
    return static_cast<std::int64_t>(ticks / 10000000u) - 11644473600LL;
}

void CollectTaskFolders(const std::u16string& directory, const std::u16string& prefix,
                        std::list<std::u16string>& folders) {
    const std::string host = ToHostPath(std::u16string_view(directory));
    if (host.empty()) throw std::runtime_error("Failed to resolve the task folder directory.");
    for (boost::filesystem::directory_iterator it{boost::filesystem::path(host)}, end; it != end;
         ++it) {
        // A link could lead back up the tree: only real directories are walked.
        if (!boost::filesystem::is_directory(it->symlink_status())) continue;
        const std::u16string name = Framework::WinUtils::Utf8ToWide(it->path().filename().string());
        folders.push_back(prefix + name);
        try {
            CollectTaskFolders(directory + name + u"\\", prefix + name + u"\\", folders);
        } catch (const std::exception&) {
        }
    }
}

void ReadTaskFolder(const Framework::HostFileWin::WinFileOps& fileOps, const std::u16string& folder,
                    std::list<ScheduledTaskInfo>& tasks) {
    ComPtr<ITaskService> service;
    if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ITaskService, service.PutVoid())) ||
        !service)
        throw std::runtime_error("Failed to create COM object for Task Scheduler.");
    VARIANT empty;
    VariantInit(&empty);
    if (FAILED(service->Connect(empty, empty, empty, empty)))
        throw std::runtime_error("Failed to connect to task service.");
    ComPtr<ITaskFolder> taskFolder;
    const BstrHolder path(folder);
    if (path.Get() == nullptr || FAILED(service->GetFolder(path.Get(), taskFolder.Put())) ||
        !taskFolder)
        throw std::runtime_error("Failed to connect to folder while fetching scheduled tasks.");
    ComPtr<IRegisteredTaskCollection> collection;
    if (FAILED(taskFolder->GetTasks(TASK_ENUM_HIDDEN, collection.Put())) || !collection)
        throw std::runtime_error("Failed to get tasks collection while fetching scheduled tasks.");

    LONG count = 0;
    if (FAILED(collection->get_Count(&count))) count = 0;
    for (LONG i = 1; i <= count; ++i) {
        VARIANT index;
        VariantInit(&index);
        index.vt = VT_I4;
        index.lVal = i;
        ComPtr<IRegisteredTask> task;
        if (FAILED(collection->get_Item(index, task.Put())) || !task) continue;
        ScheduledTaskInfo info;
        if (ReadTask(fileOps, task.Get(), info)) tasks.push_back(std::move(info));
    }
}

std::list<ScheduledTaskInfo> WinSchdTaskOps::GetScheduledTasks() {
    Framework::WinUtils::InitializeCom();
    std::list<std::u16string> folders{u"\\"};
    try {
        const std::u16string tasksDirectory =
            Framework::HostFileWin::GetSystemDirectoryPath() + u"Tasks\\";
        if (!tasksDirectory.empty()) CollectTaskFolders(tasksDirectory, u"\\", folders);
    } catch (const std::exception&) {
    }
    std::list<ScheduledTaskInfo> tasks;
    for (const auto& folder : folders) {
        try {
            ReadTaskFolder(m_fileOps, folder, tasks);
        } catch (const std::exception&) {
        }
    }
    return tasks;
}

std::shared_ptr<Framework::HostSchdTasks::ISchdTasksOpsInterface> MakeSchdTaskOps() {
    return std::make_shared<WinSchdTaskOps>();
}

}  // namespace Framework::HostSchdTasksWin
