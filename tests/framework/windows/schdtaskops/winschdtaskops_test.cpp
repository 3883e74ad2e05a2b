/*
 * Tests the scheduled-task layer against a scheduler service whose folders and tasks come from
 * tasks.json in the state directory. ReadTaskFolder reads one folder into ScheduledTaskInfo
 * records, GetScheduledTasks walks the folder tree found on disk, and CollectTaskFolders lists
 * that tree. Helpers turn error codes, state numbers and local dates into text and Unix seconds.
 * Errors injected into named COM or WinApi calls, keyed by folder, task path, trigger id or action
 * id, show which failures abort a folder, drop one task or clear one field.
 */
#include "framework/windows/schdtaskops/winschdtaskops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "framework/windows/wmi/comstartup.h"
#include "tests/winapi/testutil/errorof.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/paths.h"
#include "winapi/sysinfo.h"

using Framework::HostSchdTasks::ScheduledTaskInfo;
using namespace Framework::HostSchdTasksWin;
using TestUtil::ErrorOf;

namespace {

// Backup carries four triggers and three actions. Secret, Off and Check each set one flag or
// state, Handler has only a type 5 action, and absent fields take the defaults the tests check.
const char* const kTasks = R"({"folders": [
  {"path": "\\", "tasks": [
    {"name": "Backup", "author": "ann", "description": "nightly", "source": "tools",
     "lastTaskResult": 2147942402,
     "triggers": [{"id": "t1", "type": 2}, {"id": "t2", "type": 11}, {"id": "t3", "type": 12},
                  {"id": "t4", "type": 13}],
     "actions": [{"id": "a1", "path": "%SystemDrive%\\tools\\backup.exe", "arguments": "/all",
                  "workingDirectory": "C:\\tools"},
                 {"id": "a2", "arguments": "-only-args"},
                 {"id": "a3", "type": 5}]},
    {"name": "Secret", "hidden": true},
    {"name": "Off", "enabled": false},
    {"name": "Handler", "actions": [{"type": 5}]}
  ]},
  {"path": "\\Vendor\\Updates", "tasks": [{"name": "Check", "state": 4}]}
]})";

class SchdTasks : public ::testing::Test {
protected:
    // COM is set up before any scheduler call, and tasks.json is written into each test's fresh
    // state directory.
    void SetUp() override {
        WinApi::Faults::Clear();
        Framework::WinUtils::InitializeCom();
        state_.Write("tasks.json", kTasks);
    }
    void TearDown() override { WinApi::Faults::Clear(); }

    // Indexes records by path. Tests then use operator[], which yields a default record for a
    // missing path instead of failing.
    static std::map<std::string, ScheduledTaskInfo> ByPath(
        const std::list<ScheduledTaskInfo>& tasks) {
        std::map<std::string, ScheduledTaskInfo> out;
        for (const auto& task : tasks) out[task.path] = task;
        return out;
    }

    // Reads only the root folder "\", not its subfolders.
    std::list<ScheduledTaskInfo> ReadRoot() {
        std::list<ScheduledTaskInfo> tasks;
        ReadTaskFolder(ops_, u"\\", tasks);
        return tasks;
    }

    TestUtil::TempDir state_{true};
    Framework::HostFileWin::WinFileOps ops_;
};

TEST_F(SchdTasks, EveryFolderOfTheTreeIsReadAndAStrayDirectoryFailsAlone) {
    auto ops = MakeSchdTaskOps();
    // Known folders exist on disk once anyone has looked at the system directory.
    const std::string tasksDir = WinApi::WindowsDirectoryHostPath() + "/System32/Tasks";
    // Stray exists on disk but not in the service, so reading it fails. The other folders still
    // appear: root tasks in file order, then Vendor\Updates\Check.
    std::filesystem::create_directories(tasksDir + "/Stray");
    const auto tasks = ops->GetScheduledTasks();
    std::vector<std::string> paths;
    for (const auto& task : tasks) paths.push_back(task.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"\\Backup", "\\Secret", "\\Off", "\\Handler",
                                               "\\Vendor\\Updates\\Check"}));
    auto byPath = ByPath(tasks);
    EXPECT_EQ(byPath["\\Vendor\\Updates\\Check"].state, "Running");

    // Without the Tasks directory only the root folder is read.
    std::filesystem::remove_all(tasksDir);
    EXPECT_EQ(ops->GetScheduledTasks().size(), 4u);
}

TEST_F(SchdTasks, RecordsCarryRegistrationStateTriggersAndExecutableActions) {
    auto tasks = ByPath(ReadRoot());
    const auto& backup = tasks["\\Backup"];
    EXPECT_EQ(backup.name, "Backup");
    EXPECT_EQ(backup.author, "ann");
    EXPECT_EQ(backup.description, "nightly");
    EXPECT_EQ(backup.source, "tools");
    EXPECT_EQ(backup.state, "Ready");
    EXPECT_FALSE(backup.disabled);
    EXPECT_FALSE(backup.hidden);
    EXPECT_EQ(backup.createdTime, -1);
    // lastTaskResult 2147942402 is shown as its signed 32-bit reading, 2147942402 − 4294967296 =
    // −2147024894, with that code's system message.
    EXPECT_EQ(backup.lastRunCode, "-2147024894");
    EXPECT_EQ(backup.lastRunMessage, "The system cannot find the file specified.");
    EXPECT_EQ(backup.lastRunTime, -1);
    EXPECT_EQ(backup.nextRunTime, -1);
    std::vector<int> triggers;
    for (const auto& t : backup.triggers) triggers.push_back(t.type);
    // Types 2 and 12 pass through, 11 is reported as 10, and 13 as 12.
    EXPECT_EQ(triggers, (std::vector<int>{2, 10, 12, 12}));
    // a3, of type 5, is dropped, as is Handler's only action. a2 has no path, so it keeps its
    // arguments as the command line with an empty binary path.
    ASSERT_EQ(backup.actions.size(), 2u);
    EXPECT_EQ(backup.actions.front().commandLine, "%SystemDrive%\\tools\\backup.exe /all");
    // binaryPath has %SystemDrive% expanded and is upper-cased, while commandLine keeps the text
    // as given.
    EXPECT_EQ(backup.actions.front().binaryPath, "C:\\TOOLS\\BACKUP.EXE");
    EXPECT_EQ(backup.actions.front().workingDirectory, "C:\\tools");
    EXPECT_EQ(backup.actions.back().commandLine, "-only-args");
    EXPECT_EQ(backup.actions.back().binaryPath, "");

    EXPECT_TRUE(tasks["\\Secret"].hidden);
    EXPECT_TRUE(tasks["\\Off"].disabled);
    EXPECT_EQ(tasks["\\Off"].state, "Disabled");
    EXPECT_EQ(tasks["\\Off"].lastRunMessage, "The task has not yet run.");
    // 267011 is 0x41303, the code the helper test maps to "The task has not yet run."
    EXPECT_EQ(tasks["\\Off"].lastRunCode, "267011");
    EXPECT_TRUE(tasks["\\Handler"].actions.empty());
}

TEST_F(SchdTasks, RunTimesUseTheDaylightSavingBiasOfTheirOwnDate) {
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    state_.Write("tasks.json", R"({"folders": [{"path": "\\", "tasks": [
        {"name": "A", "lastRunTime": "2026-07-15T12:00:00", "nextRunTime": "2027-01-15T12:00:00"},
        {"name": "B", "lastRunTime": "2027-01-15T12:00:00", "nextRunTime": "2026-07-15T12:00:00"}]}]})");
    // Conversion to Unix seconds happens inside ReadRoot, so TZ only needs to hold while reading.
    auto tasks = ByPath(ReadRoot());
    if (old != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    // 12:00 is 10:00 UTC in summer time and 11:00 UTC in winter.
    const std::int64_t july = 1784109600;     // 2026-07-15T10:00:00Z
    const std::int64_t january = 1800010800;  // 2027-01-15T11:00:00Z
    EXPECT_EQ(tasks["\\A"].lastRunTime, july);
    EXPECT_EQ(tasks["\\A"].nextRunTime, january);
    EXPECT_EQ(tasks["\\B"].lastRunTime, january);
    EXPECT_EQ(tasks["\\B"].nextRunTime, july);
    // A task without lastTaskResult reports "0".
    EXPECT_EQ(tasks["\\A"].lastRunCode, "0");
}

TEST_F(SchdTasks, FolderFailuresThrowTheirTexts) {
    struct Case {
        const char* function;
        const char* key;
        std::uint32_t error;
        const char* text;
    };
    // Each case fails one step of reaching the root folder with the given error and expects the
    // thrown text. The key names the folder where the call takes one.
    const Case cases[] = {
        {"CoCreateInstance", "", 0x80040154u, "Failed to create COM object for Task Scheduler."},
        {"ITaskService::Connect", "", 0x80070005u, "Failed to connect to task service."},
        {"ITaskService::GetFolder", "\\", 0x80070002u,
         "Failed to connect to folder while fetching scheduled tasks."},
        {"ITaskFolder::GetTasks", "\\", 0x80004005u,
         "Failed to get tasks collection while fetching scheduled tasks."},
    };
    for (const auto& c : cases) {
        WinApi::Faults::Inject(c.function, c.key, c.error);
        EXPECT_EQ(ErrorOf([&] { ReadRoot(); }), c.text) << c.function;
        WinApi::Faults::Clear();
    }
    // The missing library and a folder the service does not know.
    state_.Write("libraries.json", R"({"absent": ["taskschd.dll"]})");
    EXPECT_EQ(ErrorOf([&] { ReadRoot(); }), "Failed to create COM object for Task Scheduler.");
    state_.Write("libraries.json", "{}");
    std::list<ScheduledTaskInfo> tasks;
    // The service does not know \Stray. The throw leaves the list empty.
    EXPECT_EQ(ErrorOf([&] { ReadTaskFolder(ops_, u"\\Stray", tasks); }),
              "Failed to connect to folder while fetching scheduled tasks.");
    EXPECT_TRUE(tasks.empty());
}

TEST_F(SchdTasks, AFailingCallDropsTheTaskOrOnlyItsField) {
    struct Case {
        const char* function;
        const char* key;
        bool kept;
    };
    // The first seven failures drop Backup entirely. Failing triggers, name, last result, a
    // trigger's type or enabled flag, or an action's path keeps it. kept is checked by the task
    // count and by finding Backup through its author "ann".
    const Case cases[] = {
        {"IRegisteredTaskCollection::get_Item", "\\Backup", false},
        {"IRegisteredTask::get_Enabled", "\\Backup", false},
        {"IRegisteredTask::get_State", "\\Backup", false},
        {"IRegisteredTask::get_Definition", "\\Backup", false},
        {"ITaskDefinition::get_RegistrationInfo", "\\Backup", false},
        {"ITaskDefinition::get_Settings", "\\Backup", false},
        {"ITaskDefinition::get_Actions", "\\Backup", false},
        {"ITaskDefinition::get_Triggers", "\\Backup", true},
        {"IRegisteredTask::get_Name", "\\Backup", true},
        {"IRegisteredTask::get_LastTaskResult", "\\Backup", true},
        {"ITrigger::get_Type", "t2", true},
        {"ITrigger::get_Enabled", "t3", true},
        {"IExecAction::get_Path", "a1", true},
    };
    for (const auto& c : cases) {
        WinApi::Faults::Inject(c.function, c.key, 0x80004005u);
        const auto tasks = ReadRoot();
        WinApi::Faults::Clear();
        // The other tasks of the folder are unaffected.
        EXPECT_EQ(tasks.size(), c.kept ? 4u : 3u) << c.function;
        const auto it = std::find_if(tasks.begin(), tasks.end(),
                                     [](const auto& t) { return t.author == "ann"; });
        EXPECT_EQ(it != tasks.end(), c.kept) << c.function;
    }

    WinApi::Faults::Inject("ITaskDefinition::get_Triggers", "\\Backup", 0x80004005u);
    auto backup = ByPath(ReadRoot())["\\Backup"];
    // A failed get_Triggers keeps Backup, with no triggers.
    EXPECT_TRUE(backup.triggers.empty());
    WinApi::Faults::Clear();
    WinApi::Faults::Inject("IRegisteredTask::get_LastTaskResult", "\\Backup", 0x80070005u);
    WinApi::Faults::Inject("ITrigger::get_Type", "t2", 0x80004005u);
    WinApi::Faults::Inject("IExecAction::get_Path", "a1", 0x80004005u);
    backup = ByPath(ReadRoot())["\\Backup"];
    // Although get_LastTaskResult fails here with 0x80070005, the record shows −2147467259, the
    // signed reading of 0x80004005, with "Unspecified error".
    EXPECT_EQ(backup.lastRunCode, "-2147467259");
    EXPECT_EQ(backup.lastRunMessage, "Unspecified error");
    // Only trigger t2 is dropped, leaving three.
    EXPECT_EQ(backup.triggers.size(), 3u);
    // Without a1's path, its command line is just the arguments, and binaryPath is empty.
    EXPECT_EQ(backup.actions.front().commandLine, "/all");
    EXPECT_EQ(backup.actions.front().binaryPath, "");
    WinApi::Faults::Inject("IRegisteredTask::get_Name", "\\Backup", 0x80004005u);
    EXPECT_EQ(ByPath(ReadRoot())["\\Backup"].name, "");
}

TEST(SchdTaskHelpers, MessagesFallBackToTheTextsOfTheErrorClass) {
    WinApi::Faults::Clear();
    // Each code maps to its text; a code with no message becomes "Unknown error 0x" followed by
    // eight hex digits.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x00041303u, "The task has not yet run."},
        {0x12345678u, "Unknown error 0x12345678"},
        {0x80040201u, "IDispatch error #1"},
        {0x8004131Fu, "An instance of this task is already running."},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(ComErrorMessage(static_cast<WinApi::HRESULT>(code)), text) << code;
    // The key 2147500037 is 0x80004005, E_FAIL, in decimal. Failing FormatMessageW for it with 317
    // falls back to the Unknown error form.
    WinApi::Faults::Inject("FormatMessageW", "2147500037", 317);
    EXPECT_EQ(ComErrorMessage(WinApi::E_FAIL), "Unknown error 0x80004005");
    WinApi::Faults::Clear();

    // States outside the known set, such as 7 and -1, give "Unknown". A zero local date gives -1,
    // the value records use for absent times.
    EXPECT_EQ(TaskStateName(3), "Ready");
    EXPECT_EQ(TaskStateName(7), "Unknown");
    EXPECT_EQ(TaskStateName(-1), "Unknown");
    EXPECT_EQ(LocalDateToUnixSeconds(0), -1);
}

TEST(SchdTaskHelpers, FolderWalkIsPreOrderAndDoesNotFollowLinks) {
    TestUtil::TempDir dir;
    std::filesystem::create_directories(dir / "A/B/C");
    std::filesystem::create_directories(dir / "D");
    // The link up points back to A, so following it would loop. The walk must list exactly \A,
    // \A\B, \A\B\C and \D, each parent before its children, and skip the file.
    std::filesystem::create_directory_symlink(dir / "A", dir / "A/B/up");
    dir.Write("A/file.xml", "x");
    std::list<std::u16string> folders;
    CollectTaskFolders(TestUtil::WinPath(dir.path()) + u"\\", u"\\", folders);
    std::vector<std::u16string> list(folders.begin(), folders.end());
    auto at = [&](const std::u16string& f) {
        return std::find(list.begin(), list.end(), f) - list.begin();
    };
    ASSERT_EQ(list.size(), 4u);
    EXPECT_LT(at(u"\\A"), at(u"\\A\\B"));
    EXPECT_LT(at(u"\\A\\B"), at(u"\\A\\B\\C"));
    EXPECT_LT(at(u"\\D"), 4);
    // A root that does not exist throws instead of returning an empty list.
    EXPECT_THROW(CollectTaskFolders(TestUtil::WinPath(dir / "none") + u"\\", u"\\", folders),
                 std::exception);
}

}  // namespace
