/*
 * Tests the Task Scheduler COM classes against a tasks.json written to the state directory. The
 * fixture initializes COM for each test; Connected creates and connects a service, Folder opens a
 * folder by path, and TaskNames lists a folder's tasks by 1-based index. Calls run from service to
 * folder, task collection and registered task, then to its definition with registration info,
 * triggers and actions. A folder opens only after Connect succeeds.
 */
#include "winapi/taskschd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../testutil/tempdir.h"
#include "../wmi/comref.h"
#include "winapi/faults.h"
#include "winapi/sysinfo.h"
#include "winapi/utf.h"

using namespace WinApi;
using TestUtil::ComRef;

namespace {

// The root folder mixes three valid tasks with entries that must be skipped: a bare number, a
// hidden flag given as a string, a trigger type given as a string, and a date on 30 February. The
// others are a result of 2^32 that fits no 32-bit value, a name holding a path, and a task with no
// name. The folder list ends with a path that climbs out and a path that is a number. Each doubled
// backslash is one backslash after JSON decoding.
const char* const kTasks = R"({"folders": [
  {"path": "\\", "tasks": [
    {"name": "Backup", "author": "ann", "description": "nightly", "source": "tools",
     "lastRunTime": "2026-07-15T02:30:00", "nextRunTime": "2026-07-16T02:30:00",
     "lastTaskResult": 2147942402,
     "triggers": [{"id": "t1", "type": 2}, {"id": "t2", "type": 11, "enabled": false}],
     "actions": [{"id": "a1", "path": "C:\\tools\\backup.exe", "arguments": "/all",
                  "workingDirectory": "C:\\tools"},
                 {"id": "a2", "type": 5}]},
    {"name": "Secret", "hidden": true},
    {"name": "Off", "enabled": false},
    7,
    {"name": "BadType", "hidden": "yes"},
    {"name": "BadTrigger", "triggers": [{"type": "daily"}]},
    {"name": "BadTime", "lastRunTime": "2026-02-30T00:00:00"},
    {"name": "BadResult", "lastTaskResult": 4294967296},
    {"name": "..\\escape"},
    {"author": "no name"}
  ]},
  {"path": "\\Vendor\\Updates", "tasks": [{"name": "Check", "state": 4}]},
  {"path": "\\..\\..\\outside"},
  {"path": 7}
]})";

class TaskSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Faults::Clear();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        Faults::Clear();
    }

    ComRef<ITaskService> Connected() {
        // Connect gets four empty VARIANTs: no server, user, domain or password.
        ComRef<ITaskService> service;
        EXPECT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ITaskService, service.PutVoid()),
                  S_OK);
        VARIANT empty;
        VariantInit(&empty);
        // Connect is attempted only when creation succeeded, so a failed creation shows as one
        // failed expectation rather than a null call.
        if (service.Get() != nullptr) {
            EXPECT_EQ(service->Connect(empty, empty, empty, empty), S_OK);
        }
        return service;
    }

    static HRESULT Folder(ITaskService* service, const std::u16string& path,
                          ComRef<ITaskFolder>& folder) {
        // GetFolder takes a BSTR, so the path is copied into one and freed after the call.
        BSTR text = SysAllocString(path.c_str());
        const HRESULT hr = service->GetFolder(text, folder.Put());
        SysFreeString(text);
        return hr;
    }

    static std::u16string Take(BSTR text) {
        // Copies the BSTR by its length and frees it; a null BSTR gives an empty string.
        std::u16string out(text == nullptr ? u"" : text, SysStringLen(text));
        SysFreeString(text);
        return out;
    }

    static std::vector<std::u16string> TaskNames(ITaskFolder* folder, LONG flags) {
        ComRef<IRegisteredTaskCollection> tasks;
        EXPECT_EQ(folder->GetTasks(flags, tasks.Put()), S_OK);
        LONG count = 0;
        EXPECT_EQ(tasks->get_Count(&count), S_OK);
        std::vector<std::u16string> names;
        // Collection indices start at 1 and are passed as a VT_I4 VARIANT.
        for (LONG i = 1; i <= count; ++i) {
            VARIANT index;
            VariantInit(&index);
            index.vt = VT_I4;
            index.lVal = i;
            ComRef<IRegisteredTask> task;
            EXPECT_EQ(tasks->get_Item(index, task.Put()), S_OK);
            BSTR name = nullptr;
            EXPECT_EQ(task->get_Name(&name), S_OK);
            names.push_back(Take(name));
        }
        return names;
    }

    TestUtil::TempDir state_{true};
};

TEST_F(TaskSchedulerTest, FoldersAndTasksComeFromTheStateFileSkippingMalformedEntries) {
    state_.Write("tasks.json", kTasks);
    auto service = Connected();
    ComRef<ITaskFolder> root;
    ASSERT_EQ(Folder(service.Get(), u"\\", root), S_OK);
    // Without TASK_ENUM_HIDDEN, Secret is left out while the disabled Off stays, and the tasks
    // keep file order.
    EXPECT_EQ(TaskNames(root.Get(), 0), (std::vector<std::u16string>{u"Backup", u"Off"}));
    EXPECT_EQ(TaskNames(root.Get(), TASK_ENUM_HIDDEN),
              (std::vector<std::u16string>{u"Backup", u"Secret", u"Off"}));

    // Folders compare case-insensitively; a folder's parents exist too.
    ComRef<ITaskFolder> folder;
    // Lookup ignores case, yet the path comes back in the file's spelling.
    ASSERT_EQ(Folder(service.Get(), u"\\vendor\\UPDATES", folder), S_OK);
    BSTR path = nullptr;
    ASSERT_EQ(folder->get_Path(&path), S_OK);
    EXPECT_EQ(Take(path), u"\\Vendor\\Updates");
    EXPECT_EQ(TaskNames(folder.Get(), 0), (std::vector<std::u16string>{u"Check"}));
    // \Vendor has no entry of its own but opens as the parent of \Vendor\Updates.
    EXPECT_EQ(Folder(service.Get(), u"\\Vendor", folder), S_OK);
    EXPECT_EQ(Folder(service.Get(), u"\\Missing", folder),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // A path that climbs out with .. is refused with ERROR_INVALID_NAME.
    EXPECT_EQ(Folder(service.Get(), u"\\..\\..\\outside", folder),
              HRESULT_FROM_WIN32(ERROR_INVALID_NAME));

    // The folders are directories of System32\Tasks, and nothing was made outside it.
    WCHAR buffer[1024];
    ASSERT_GT(GetSystemDirectoryW(buffer, 1024), 0u);
    // Each folder appears as a directory under System32/Tasks in the Windows tree on the host.
    const std::string tasks = WindowsDirectoryHostPath() + "/System32/Tasks";
    EXPECT_TRUE(std::filesystem::is_directory(tasks + "/Vendor/Updates"));
    // The escaping folder created no directory beside the state files or the Windows tree.
    EXPECT_FALSE(std::filesystem::exists(state_ / "outside"));
    EXPECT_FALSE(std::filesystem::exists(WindowsDirectoryHostPath() + "/outside"));
}

TEST_F(TaskSchedulerTest, ARegisteredTaskDescribesItsDefinitionTriggersAndActions) {
    state_.Write("tasks.json", kTasks);
    auto service = Connected();
    ComRef<ITaskFolder> root;
    ASSERT_EQ(Folder(service.Get(), u"\\", root), S_OK);
    ComRef<IRegisteredTaskCollection> tasks;
    ASSERT_EQ(root->GetTasks(TASK_ENUM_HIDDEN, tasks.Put()), S_OK);
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    // Index 1, with hidden tasks included, is Backup, the first entry in the file.
    index.lVal = 1;
    ComRef<IRegisteredTask> task;
    ASSERT_EQ(tasks->get_Item(index, task.Put()), S_OK);

    BSTR text = nullptr;
    ASSERT_EQ(task->get_Path(&text), S_OK);
    EXPECT_EQ(Take(text), u"\\Backup");
    TASK_STATE state = TASK_STATE_UNKNOWN;
    ASSERT_EQ(task->get_State(&state), S_OK);
    // Backup gives no state in the file and reads as ready.
    EXPECT_EQ(state, TASK_STATE_READY);
    LONG result = 0;
    ASSERT_EQ(task->get_LastTaskResult(&result), S_OK);
    // 2147942402 is stored unsigned in the file and read back as the LONG
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
    EXPECT_EQ(result, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    DATE last = 0;
    ASSERT_EQ(task->get_LastRunTime(&last), S_OK);
    SYSTEMTIME st{};
    // The DATE from '2026-07-15T02:30:00' converts back to the same calendar minute.
    ASSERT_TRUE(VariantTimeToSystemTime(last, &st));
    EXPECT_EQ(std::vector<int>({st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute}),
              std::vector<int>({2026, 7, 15, 2, 30}));

    ComRef<ITaskDefinition> definition;
    ASSERT_EQ(task->get_Definition(definition.Put()), S_OK);
    ComRef<IRegistrationInfo> info;
    ASSERT_EQ(definition->get_RegistrationInfo(info.Put()), S_OK);
    ASSERT_EQ(info->get_Author(&text), S_OK);
    EXPECT_EQ(Take(text), u"ann");

    ComRef<ITriggerCollection> triggers;
    ASSERT_EQ(definition->get_Triggers(triggers.Put()), S_OK);
    LONG count = 0;
    ASSERT_EQ(triggers->get_Count(&count), S_OK);
    ASSERT_EQ(count, 2);
    ComRef<ITrigger> trigger;
    // The second trigger, type 11 with enabled false, reads as TASK_TRIGGER_SESSION_STATE_CHANGE
    // and VARIANT_FALSE.
    ASSERT_EQ(triggers->get_Item(2, trigger.Put()), S_OK);
    TASK_TRIGGER_TYPE2 type = 0;
    VARIANT_BOOL enabled = VARIANT_TRUE;
    ASSERT_EQ(trigger->get_Type(&type), S_OK);
    ASSERT_EQ(trigger->get_Enabled(&enabled), S_OK);
    EXPECT_EQ(type, TASK_TRIGGER_SESSION_STATE_CHANGE);
    EXPECT_EQ(enabled, VARIANT_FALSE);
    // Index 3 is past the two triggers and fails with E_INVALIDARG.
    EXPECT_EQ(triggers->get_Item(3, trigger.Put()), E_INVALIDARG);

    // Only the executable action answers IExecAction.
    ComRef<IActionCollection> actions;
    ASSERT_EQ(definition->get_Actions(actions.Put()), S_OK);
    ComRef<IAction> action;
    ComRef<IExecAction> exec;
    // a1 has a path and arguments and answers IExecAction; a2 has only type 5.
    ASSERT_EQ(actions->get_Item(1, action.Put()), S_OK);
    ASSERT_EQ(action->QueryInterface(IID_IExecAction, exec.PutVoid()), S_OK);
    ASSERT_EQ(exec->get_Arguments(&text), S_OK);
    EXPECT_EQ(Take(text), u"/all");
    ASSERT_EQ(actions->get_Item(2, action.Put()), S_OK);
    EXPECT_EQ(action->QueryInterface(IID_IExecAction, exec.PutVoid()), E_NOINTERFACE);
}

TEST_F(TaskSchedulerTest, MissingLibraryUnconnectedServiceAndInjectedFaults) {
    state_.Write("tasks.json", kTasks);
    // The class needs its library.
    state_.Write("libraries.json", R"({"absent": ["TaskSchd.dll"]})");
    ComRef<ITaskService> service;
    // Listing TaskSchd.dll as absent makes creation fail with REGDB_E_CLASSNOTREG; writing an
    // empty object afterwards lets the class be created again.
    EXPECT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                               service.PutVoid()),
              REGDB_E_CLASSNOTREG);
    state_.Write("libraries.json", "{}");

    ASSERT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                               service.PutVoid()),
              S_OK);
    ComRef<ITaskFolder> folder;
    // Before Connect, GetFolder fails with ERROR_ONLY_IF_CONNECTED.
    EXPECT_EQ(Folder(service.Get(), u"\\", folder), HRESULT_FROM_WIN32(ERROR_ONLY_IF_CONNECTED));
    VARIANT empty;
    VariantInit(&empty);
    VARIANT server;
    VariantInit(&server);
    server.vt = VT_BSTR;
    server.bstrVal = SysAllocString(u"otherhost");
    // Naming another server fails with ERROR_BAD_NETPATH.
    EXPECT_EQ(service->Connect(server, empty, empty, empty), HRESULT_FROM_WIN32(ERROR_BAD_NETPATH));
    VariantClear(&server);

    // The injected 0x80070005 comes back from Connect as E_ACCESSDENIED, and after clearing the
    // fault the same Connect succeeds.
    Faults::Inject("ITaskService::Connect", "", 0x80070005u);
    EXPECT_EQ(service->Connect(empty, empty, empty, empty), E_ACCESSDENIED);
    Faults::Clear();
    ASSERT_EQ(service->Connect(empty, empty, empty, empty), S_OK);
    // The fault is keyed to \Vendor\Updates, so the root still lists its two tasks and only that
    // folder's GetTasks returns E_FAIL.
    Faults::Inject("ITaskFolder::GetTasks", "\\Vendor\\Updates", 0x80004005u);
    ASSERT_EQ(Folder(service.Get(), u"\\", folder), S_OK);
    EXPECT_EQ(TaskNames(folder.Get(), 0).size(), 2u);
    ASSERT_EQ(Folder(service.Get(), u"\\Vendor\\Updates", folder), S_OK);
    ComRef<IRegisteredTaskCollection> tasks;
    EXPECT_EQ(folder->GetTasks(0, tasks.Put()), E_FAIL);
}

}  // namespace
