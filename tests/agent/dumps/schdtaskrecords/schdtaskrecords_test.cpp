/*
 * Tests of the scheduled task record writer: the names of trigger codes, the envelope written when
 * there are no tasks, the exact fields of a task that ran and of one that never did, and that the
 * host's own tasks produce JSON Python can parse with a matching count.
 */
#include "agent/dumps/schdtaskrecords/schdtaskrecords.h"

#include <gtest/gtest.h>

#include "framework/crypto/cryptoopsdefault.h"
#include "framework/windows/schdtaskops/winschdtaskops.h"
#include "tests/agent/dumps/testutil/dumpjson.h"
#include "tests/winapi/testutil/tempdir.h"

namespace {

using namespace Qel::Dumps;
using DumpTest::ToText;
using Framework::HostSchdTasks::ScheduledTaskInfo;
using Framework::HostSchdTasks::TaskActionInfo;
using Framework::HostSchdTasks::TaskTriggerInfo;

TEST(TaskTriggerNames, KnownCodesAndUnknownBeyond) {
    // Codes 0 to 11 have names; 12, any higher code and negative codes all give "Unknown".
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "Event"},
        {5, "Monthly (Days of Week)"},
        {10, "Session State Change"},
        {11, "Custom"},
        {12, "Unknown"},
        {13, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(TaskTriggerTypeToString(code), name) << code;
}

TEST(SchdTasksToJson, NoTasksStillGiveTheEnvelopeAndFilesInfo) {
    Framework::Crypto::CryptoOpsDefault crypto;
    Poco::JSON::Object record;
    SchdTasksToJson({}, false, {}, crypto, record);
    EXPECT_EQ(ToText(record), R"({"info":{"filesInfo":{"count":0,"values":[]},)"
                              R"("schdTasks":{"count":0,"values":[]}},"type":"SCHD_TASKS"})");
}

// Only the task with a last run time gets its last run message and code. The other task's are
// dropped even though they are set. disabled and hidden appear only when true, and empty
// description and source are left out, while author is written even when empty. createdTime is -1
// when unset. An empty action is written as {}. Repeated trigger codes each keep their own entry.
TEST(SchdTasksToJson, TasksWriteRunDetailsOnlyAfterARunAndFlagsOnlyWhenSet) {
    ScheduledTaskInfo ran;
    ran.name = "Backup";
    ran.path = "\\Backup";
    ran.author = "admin";
    ran.description = "Nightly";
    ran.state = "Ready";
    ran.disabled = true;
    ran.hidden = true;
    ran.source = "Tool";
    ran.lastRunTime = 1700000000;
    ran.lastRunMessage = "The operation completed successfully.";
    ran.lastRunCode = "0";
    ran.nextRunTime = 1700086400;
    const std::string longArgs(300, 'x');
    ran.actions = {TaskActionInfo{"C:\\work", "C:\\backup.exe", "C:\\backup.exe " + longArgs},
                   TaskActionInfo{}};
    ran.triggers = {TaskTriggerInfo{2}, TaskTriggerInfo{12}, TaskTriggerInfo{12}};
    ScheduledTaskInfo never;  // never ran: its last result is not written
    never.name = "Idle";
    never.path = "\\Idle";
    never.state = "Disabled";
    never.lastRunMessage = "ignored";
    never.lastRunCode = "267011";

    Framework::Crypto::CryptoOpsDefault crypto;
    Poco::JSON::Object record;
    SchdTasksToJson({ran, never}, true, {}, crypto, record);
    ASSERT_TRUE(DumpTest::ParsesWithPython(ToText(record)));
    const auto values = record.getObject("info")->getObject("schdTasks")->getArray("values");
    ASSERT_EQ(values->size(), 2u);

    const auto first = values->getObject(0);
    const auto actions = first->getArray("execActions");
    ASSERT_EQ(actions->size(), 2u);
    const std::string commandLine = actions->getObject(0)->getValue<std::string>("commandLine");
    // The 300-byte argument would make a long Base64 text; the command line must still be a single
    // line that decodes back exactly.
    EXPECT_EQ(commandLine.find('\n'), std::string::npos);
    EXPECT_EQ(crypto.DecodeText(Framework::Crypto::kTextEncodingBase64, commandLine),
              "C:\\backup.exe " + longArgs);
    // Removing the checked command line lets the rest of the task be compared as fixed text.
    actions->getObject(0)->remove("commandLine");
    EXPECT_EQ(ToText(*first),
              R"({"author":"admin","createdTime":-1,"description":"Nightly","disabled":true,)"
              R"("execActions":[{"binaryPath":"C:\\backup.exe","workingDir":"C:\\work"},{}],)"
              R"("hidden":true,"lastRunCode":"0",)"
              R"("lastRunMsg":"The operation completed successfully.",)"
              R"("lastRunTime":1700000000,"name":"Backup","nextRunTime":1700086400,)"
              R"("path":"\\Backup","source":"Tool","state":"Ready",)"
              R"("triggers":[{"type":"Daily"},{"type":"Unknown"},{"type":"Unknown"}]})");
    EXPECT_EQ(ToText(*values->getObject(1)),
              R"({"author":"","createdTime":-1,"name":"Idle","path":"\\Idle","state":"Disabled"})");
}

TEST(SchdTasksToJson, TheHostsTasksParseAsJson) {
    TestUtil::TempDir state(true);
    const auto tasks = Framework::HostSchdTasksWin::MakeSchdTaskOps()->GetScheduledTasks();
    Framework::Crypto::CryptoOpsDefault crypto;
    Poco::JSON::Object record;
    SchdTasksToJson(tasks, false, {}, crypto, record);
    EXPECT_TRUE(DumpTest::ParsesWithPython(ToText(record))) << ToText(record);
    // The count must equal the number of tasks the host returned.
    EXPECT_EQ(record.getObject("info")->getObject("schdTasks")->getValue<std::size_t>("count"),
              tasks.size());
}

}  // namespace
