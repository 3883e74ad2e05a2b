// The alert of one violating process and the kill that precedes it.

#include "agent/process/procontrol/procontrolalerts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "framework/windows/fileops/winfileops.h"
#include "tests/agent/mocks/mockprocops.h"
#include "tests/agent/process/procontrol/pcfixtures.h"
#include "tests/support/loggers/testloggers.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace {

using namespace Testing;
using namespace Qel::Policy;
using ::testing::_;
using ::testing::NiceMock;

class ProcControlAlertTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("pcalert-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "tool.exe") << "tool image";
        // imagePath is the host file's Windows path in UTF-8; it is the path the alert functions
        // and the crypto ops receive, and the path the log lines quote.
        imagePath = WinApi::Utf16To8(WinApi::FromHostPath((dir / "tool.exe").string()));
    }
    // Removes the whole per-test directory, so the image file goes with it.
    void TearDown() override { std::filesystem::remove_all(dir); }

    // parentPid is set to pid - 1 (91 gives 90), but the tree test links parents explicitly with
    // SetParent. withHandle = false models a record with no open process; the kill then fails with
    // "Process handle is not present." and no stats are read for it.
    QelApp::Process::ProcessStaticInfoPtr Process(std::int64_t pid, const std::string& path,
                                                  bool valid, bool withHandle) {
        Framework::HostProcess::RunningProcessEntry entry;
        entry.pid = pid;
        entry.parentPid = pid - 1;
        entry.path = path;
        entry.pathFound = valid;
        if (withHandle) entry.processInfo = std::make_shared<HandleInfo>();
        return std::make_shared<QelApp::Process::ProcessStaticInfo>(std::move(entry), "0", nullptr);
    }

    // The trigger follows from the rules: with rule holders it is kTriggerInDisallowed, shown as
    // "In Disallowed Proc"; without them it is kTriggerHighRisk, shown as "High Risk Proc".
    // detectedAt is fixed so the alert's value can be compared exactly.
    std::unique_ptr<ProcViolation> Violation(ProcControlAction action,
                                             std::vector<PCRuleHolder> rules = {}) {
        auto violation = std::make_unique<ProcViolation>();
        violation->name = "tool.exe";
        violation->severity = "High";
        violation->trigger = rules.empty() ? kTriggerHighRisk : kTriggerInDisallowed;
        violation->action = action;
        violation->detectedAt = 1700000000;
        violation->rules = std::move(rules);
        return violation;
    }

    // The alert as the handler posts it: its file described, read where needed, then built.
    Poco::JSON::Object::Ptr Alert(const ProcViolationRecord& record, bool kill,
                                  const App::Utils::ResponseStatus& status) {
        const auto plan = PlanAlertFile(record, ops);
        // The promise is held by a shared_ptr that the callback copies, so a read that completes
        // after this frame has returned still sets a live promise.
        auto described = std::make_shared<std::promise<Poco::JSON::Object::Ptr>>();
        auto file = described->get_future();
        ReadAlertFile(plan, ops, std::make_shared<QelApp::FileCache::FileWork::Marks>(),
                      std::make_shared<std::atomic<bool>>(false),
                      [described](Poco::JSON::Object::Ptr read) { described->set_value(read); });
        // A timeout only records a failed expectation; file.get() below still blocks until the
        // read delivers its value.
        EXPECT_EQ(file.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return MakeProcControlAlert(record, kill, status, file.get(), ops);
    }

    // Every alert carries exactly one value of type "Process Control"; this checks that envelope
    // and hands back its configuration object, which the tests then inspect.
    Poco::JSON::Object::Ptr Configuration(const Poco::JSON::Object::Ptr& alert) {
        EXPECT_EQ(alert->getValue<int>("count"), 1);
        const auto value = alert->getArray("values")->getObject(0);
        EXPECT_EQ(value->getValue<std::string>("type"), "Process Control");
        return value->getObject("configuration");
    }

    std::filesystem::path dir;
    std::string imagePath;
    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> crypto =
        Framework::Crypto::MakeCryptoOps();
    // NiceMock lets the calls a test sets no expectation for (stats, owner) return defaults
    // without warnings.
    NiceMock<MockProcOps> procOps;
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> fileOps =
        Framework::HostFileWin::MakeFileOps();
    QelApp::FileCache::FileMetaCache cache;
    RecordingLogger logger;
    // ops holds references to the members above. Members are built in declaration order, so it
    // must stay declared after them.
    ProcControlAlertOps ops{procOps, *fileOps, *crypto, cache, logger};
};

// A failed kill and a monitored violation: both actions, "Kill" first; the process
// tree ends where the parent links loop back; the file is the image's.
TEST_F(ProcControlAlertTest, CarriesViolationsActionsTreeAndImageFile) {
    // The rule is taken by reference out of the policy. PCRuleHolder keeps the policy alongside
    // it, so the reference stays valid while the record lives. The dynamic_cast to a reference
    // throws std::bad_cast if the config is not a rules policy.
    const auto policy = RulesPolicy("rules-1", {DisallowRule("9", NameIs("tool.exe"))}, *crypto);
    const auto& rule = *dynamic_cast<PCRulesPolicy&>(*policy->config).rules[0];

    const auto victim = Process(91, imagePath, true, true);
    const auto parent = Process(90, "C:\\Windows\\explorer.exe", true, false);
    victim->SetParent(parent);
    // With the two records each naming the other as parent, the tree walk must stop on the loop;
    // the expected process count is 2, not unbounded.
    parent->SetParent(victim);  // a loop the tree keeps

    // Only the tree kill (second argument true) throws. The status reason is this message with a
    // period appended: "...Error: 31" becomes "...Error: 31.".
    ON_CALL(procOps, KillProcessByInfo(_, true)).WillByDefault([](const auto&, bool) {
        throw std::runtime_error("Failed to get handle to the process. Error: 31");
    });
    // Stats are read per process in the tree. Only the victim has a handle, so only it gets a
    // "handles" object, with handleCount 12.
    ON_CALL(procOps, GetProcessStatsByInfo(_, false, _))
        .WillByDefault([](const auto&, bool, Framework::HostProcess::ProcessStats& stats) {
            stats.handleCount = 12;
        });
    App::Utils::ResponseStatus status;
    // The kill runs first, and its status is what the alert's "Kill" action reports; the alert
    // does not kill.
    KillViolatingProcess(*victim, procOps, logger, status);
    EXPECT_EQ(status.status, App::Utils::kRunStatusFailed);

    ProcViolationRecord record;
    record.process = victim;
    record.violations.push_back(Violation(kActionKill, {PCRuleHolder(rule, policy)}));
    record.violations.push_back(Violation(kActionMonitored));
    // Only the first violation names the running image; the single file entry in filesInfo comes
    // from it and is fingerprinted with the MD5 of imagePath.
    record.violations.front()->imagePath = imagePath;  // the running image when found
    const auto configuration = Configuration(Alert(record, true, status));

    EXPECT_EQ(configuration->getObject("process")->getValue<std::int64_t>("pid"), 91);
    const auto violations = configuration->getObject("violationsInfo")->getObject("violations");
    EXPECT_EQ(violations->getValue<int>("count"), 2);
    const auto first = violations->getArray("values")->getObject(0);
    EXPECT_EQ(first->getValue<std::string>("trigger"), "In Disallowed Proc");
    EXPECT_EQ(first->getValue<std::int64_t>("detectedAt"), 1700000000);
    EXPECT_EQ(violations->getArray("values")->getObject(1)->getValue<std::string>("trigger"),
              "High Risk Proc");

    const auto actions = configuration->getObject("violationsInfo")->getArray("actionsInfo");
    ASSERT_EQ(actions->size(), 2u);
    EXPECT_EQ(actions->getObject(0)->getValue<std::string>("action"), "Kill");
    const auto killStatus = actions->getObject(0)->getObject("statusInfo");
    EXPECT_EQ(killStatus->getValue<std::string>("status"), "failed");
    const auto message = killStatus->getObject("messages")->getArray("values")->getObject(0);
    EXPECT_EQ(message->getValue<std::string>("message"), "Failed to terminate the process.");
    EXPECT_EQ(message->getValue<std::string>("reason"),
              "Failed to get handle to the process. Error: 31.");
    EXPECT_EQ(actions->getObject(1)->getValue<std::string>("action"), "Monitored");
    EXPECT_EQ(actions->getObject(1)->getObject("statusInfo")->getValue<std::string>("status"),
              "successful");

    const auto processes = configuration->getObject("processtreeInfo")->getObject("processes");
    ASSERT_EQ(processes->getValue<int>("count"), 2);
    const auto tree = processes->getArray("values");
    EXPECT_EQ(tree->getObject(0)->getValue<std::int64_t>("pid"), 91);
    EXPECT_EQ(tree->getObject(0)->getObject("handles")->getValue<int>("handleCount"), 12);
    EXPECT_EQ(tree->getObject(1)->getValue<std::int64_t>("pid"), 90);
    EXPECT_FALSE(tree->getObject(1)->has("handles"));  // no open process

    const auto files = configuration->getObject("filesInfo")->getObject("files");
    ASSERT_EQ(files->getValue<int>("count"), 1);
    const auto file = files->getArray("values")->getObject(0);
    EXPECT_EQ(file->getObject("fileInfo")->getObject("fingerprint")->getValue<std::string>("value"),
              crypto->GetFileMd5(imagePath, Framework::Crypto::kHashTypeMd5).value);
    EXPECT_EQ(file->getObject("statusInfo")->getValue<std::string>("status"), "successful");
    // Clears the link that closes the loop, so the two records no longer refer to each other when
    // the test ends.
    parent->SetParent(nullptr);
}

// What the kill's status says and logs: a process that had ended is no failure, and says
// so; a refused kill, or a record that names no open process, fails with one WARNING.
TEST_F(ProcControlAlertTest, TheKillStatusTellsEndedFromRefusedAndLogsFailures) {
    // type = -1 marks a case in which no status message is expected; every other case expects
    // exactly one message of that type.
    const struct {
        const char* name;
        bool withHandle;
        std::function<void()> kill;
        const char* status;
        int type;
        const char* message;
        const char* reason;
    } cases[] = {
        {"killed", true, [] {}, "successful", -1, "", ""},
        {"ended", true,
         [] { throw Framework::HostProcess::ProcessEndedError("The process had already ended."); },
         "successful", App::Utils::kMessageTypeInformational,
         "The process had ended before it could be terminated.", "The process had already ended."},
        {"refused", true,
         [] { throw std::runtime_error("Failed to terminate the process. Error: 5"); }, "failed",
         App::Utils::kMessageTypeError, "Failed to terminate the process.",
         "Failed to terminate the process. Error: 5."},
        {"no open process", false, [] {}, "failed", App::Utils::kMessageTypeError,
         "Failed to terminate the process.", "Process handle is not present."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NiceMock<MockProcOps> kills;
        RecordingLogger log;
        // A record without a handle must never reach the kill call: its failure comes from the
        // record alone, and the expectation of zero calls enforces that.
        EXPECT_CALL(kills, KillProcessByInfo(_, true)).Times(c.withHandle ? 1 : 0);
        // The action captures c by reference; it is only invoked during this iteration's
        // KillViolatingProcess call.
        ON_CALL(kills, KillProcessByInfo(_, true)).WillByDefault([&](const auto&, bool) {
            c.kill();
        });
        EXPECT_CALL(kills, KillProcess(_, _)).Times(0);  // never by id
        App::Utils::ResponseStatus status;
        App::Utils::InitResponseStatus(status);
        KillViolatingProcess(*Process(95, imagePath, true, c.withHandle), kills, log, status);
        Poco::JSON::Object json;
        App::Utils::StatusToJson(status, json);
        EXPECT_EQ(json.getValue<std::string>("status"), c.status);
        const auto messages = json.getObject("messages")->getArray("values");
        // Only failed kills log. An ended process is reported as successful with an informational
        // message and leaves the log empty.
        const bool failed = std::string(c.status) == "failed";
        if (c.type < 0) {
            EXPECT_EQ(messages->size(), 0u);
        } else {
            ASSERT_EQ(messages->size(), 1u);
            EXPECT_EQ(status.messages.at(0).type, c.type);
            EXPECT_EQ(messages->getObject(0)->getValue<std::string>("message"), c.message);
            EXPECT_EQ(messages->getObject(0)->getValue<std::string>("reason"), c.reason);
        }
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), failed ? 1u : 0u);
        if (failed) {
            EXPECT_EQ(lines[0].level, "WARNING");
            // The warning names the process as "pid (path)", here "95 (" followed by imagePath and
            // ")".
            EXPECT_NE(lines[0].message.find("95 (" + imagePath + ")"), std::string::npos)
                << lines[0].message;
        }
    }
}

// A violator and what it started before it was judged die in one kill, the violator first:
// those that ran when it began and are gone after it are named (a long list counted past its
// first names), those that had ended are not, and a refusal fails the kill with its own
// message and log line.
TEST_F(ProcControlAlertTest, TheKillOfWhatItStartedNamesTheKilledAndTellsFailures) {
    // Gives each platform info a pid, so the batched kill mock can tell which process each pointer
    // stands for.
    struct PidOnly : HandleInfo {
        explicit PidOnly(std::int64_t id) : pid(id) {}
        const std::int64_t pid;
    };
    const auto process = [&](std::int64_t pid) {
        Framework::HostProcess::RunningProcessEntry entry;
        entry.pid = pid;
        entry.path = imagePath;
        entry.pathFound = true;
        entry.processInfo = std::make_shared<PidOnly>(pid);
        return std::make_shared<QelApp::Process::ProcessStaticInfo>(std::move(entry), "0", nullptr);
    };
    using Framework::HostProcess::KillOutcome;
    NiceMock<MockProcOps> kills;
    std::vector<std::int64_t> roots;
    // WillOnce makes a single batched call mandatory: the violator and every child must go down in
    // one KillProcessesByInfo call, never one by one.
    EXPECT_CALL(kills, KillProcessesByInfo(_, true))
        .WillOnce([&](const std::vector<const Framework::HostProcess::IProcessPlatformInfo*>& infos,
                      bool) {
            std::vector<KillOutcome> outcomes;
            for (const auto* info : infos) {
                const auto pid = dynamic_cast<const PidOnly&>(*info).pid;
                roots.push_back(pid);
                // Outcome table: 201 had already ended, 202 refuses with an access error, and
                // every other pid is killed.
                if (pid == 201) {
                    outcomes.push_back({KillOutcome::State::Ended, "ended"});
                } else if (pid == 202) {
                    outcomes.push_back({KillOutcome::State::Failed, "Access is denied. Error: 5"});
                } else {
                    outcomes.push_back({KillOutcome::State::Killed, ""});
                }
            }
            return outcomes;
        });
    EXPECT_CALL(kills, KillProcessByInfo(_, _)).Times(0);
    RecordingLogger log;
    App::Utils::ResponseStatus status;
    App::Utils::InitResponseStatus(status);
    std::vector<QelApp::Process::ProcessStaticInfoPtr> processes;
    for (std::int64_t pid = 200; pid < 236; ++pid) processes.push_back(process(pid));
    // The null entry must be skipped. roots ends with 37 entries: 199 plus the 36 pids 200 to 235,
    // and nothing for the null.
    processes.push_back(nullptr);
    KillViolatingProcess(*process(199), kills, log, status, processes);

    ASSERT_EQ(roots.size(), 37u);
    EXPECT_EQ(roots.front(), 199);
    EXPECT_EQ(status.status, App::Utils::kRunStatusFailed);
    ASSERT_EQ(status.messages.size(), 2u);
    EXPECT_EQ(status.messages[0].type, App::Utils::kMessageTypeError);
    // A refused child's reason is "pid (path): message." with a period appended, and it is the
    // error message of the whole kill.
    EXPECT_EQ(status.messages[0].reason, "202 (" + imagePath + "): Access is denied. Error: 5.");
    EXPECT_EQ(status.messages[1].type, App::Utils::kMessageTypeInformational);
    EXPECT_EQ(status.messages[1].message,
              "Terminated the processes it started before it was judged.");
    const std::string& named = status.messages[1].reason;
    // Among the children, 34 were killed: 200 and the 33 pids 203 to 235. The ended 201 and the
    // refused 202 are left out, so the list runs 200 then 203. The list is cut short and closes
    // with ", and 2 more.".
    EXPECT_EQ(named.rfind("200 (" + imagePath + "), 203 (", 0), 0u) << named;
    EXPECT_EQ(named.find("201 ("), std::string::npos) << named;
    EXPECT_EQ(named.substr(named.size() - 13), ", and 2 more.") << named;
    // The single WARNING is for the refusal; the ended child logs nothing.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, "WARNING");
}

// The owner written is the one the process runs as when the alert is built.
TEST_F(ProcControlAlertTest, TheProcessOwnerIsReadAgainWhenTheAlertIsBuilt) {
    ProcViolationRecord record;
    Framework::HostProcess::RunningProcessEntry entry;
    entry.pid = 96;
    entry.path = imagePath;
    entry.pathFound = true;
    entry.processInfo = std::make_shared<HandleInfo>();
    // The record is created with a SYSTEM owner. The test shows that this stored owner is not what
    // the alert writes.
    record.process = std::make_shared<QelApp::Process::ProcessStaticInfo>(
        std::move(entry), "0",
        std::make_shared<const Framework::Platfrom::UserInfo>(
            Framework::Platfrom::UserInfo{"SYSTEM", "NT AUTHORITY", "S-1-5-18"}));
    record.violations.push_back(Violation(kActionMonitored));
    // The first alert reads the owner as "nobody". The second read throws as if the process had
    // ended.
    EXPECT_CALL(procOps, GetProcessOwnerByInfo(_))
        .WillOnce(::testing::Return(Framework::Platfrom::UserInfo{"nobody", "HOST", "S-1-5-21-1"}))
        .WillOnce(::testing::Throw(std::runtime_error("ended")));
    App::Utils::ResponseStatus status;
    // When the second read fails, the owner read by the first alert is written again, not the
    // SYSTEM owner the record began with.
    for (const char* expected : {"nobody", "nobody"}) {  // unreadable later: the last one stays
        const auto configuration = Configuration(Alert(record, false, status));
        const auto process = configuration->getObject("processtreeInfo")
                                 ->getObject("processes")
                                 ->getArray("values")
                                 ->getObject(0);
        EXPECT_EQ(process->getObject("processOwner")
                      ->getObject("userInfo")
                      ->getValue<std::string>("name"),
                  expected);
    }
    // A successful owner read is stored back into the record, which is why "nobody" survives the
    // failed read.
    EXPECT_EQ(record.process->Owner()->sid, "S-1-5-21-1");
}

// With only an image name the process is listed without file information, even when
// a file of that name lies in the working directory.
TEST_F(ProcControlAlertTest, AnImageNameAloneGetsNoFileInformation) {
    ProcViolationRecord record;
    // pathFound is false and the path is a bare name, so no file is planned or read and filesInfo
    // stays empty with a count of 0.
    record.process = Process(93, "tool.exe", false, false);
    record.violations.push_back(Violation(kActionMonitored));
    App::Utils::ResponseStatus status;
    const auto configuration = Configuration(Alert(record, false, status));
    const auto files = configuration->getObject("filesInfo")->getObject("files");
    EXPECT_EQ(files->getValue<int>("count"), 0);
    EXPECT_EQ(files->getArray("values")->size(), 0u);
    const auto actions = configuration->getObject("violationsInfo")->getArray("actionsInfo");
    ASSERT_EQ(actions->size(), 1u);
    EXPECT_EQ(actions->getObject(0)->getValue<std::string>("action"), "Monitored");

    // A record with no violations builds no alert: the result is null even when a kill is
    // reported.
    ProcViolationRecord empty;
    empty.process = record.process;
    EXPECT_TRUE(Alert(empty, true, status).isNull());
}

}  // namespace
