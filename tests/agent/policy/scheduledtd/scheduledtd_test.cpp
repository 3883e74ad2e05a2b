// Scheduled threat-detection runs end to end: the policy manager's held state,
// the scheduler and runner, and the threat-detection handler posting results.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "agent/policy/dailyschedule/dailyschedule.h"
#include "agent/policy/policymgr/policymgr.h"
#include "agent/policy/policymgr/scheduledruns.h"
#include "agent/policy/policyrecords/policytypenames.h"
#include "agent/policy/threatdetection/cmdletevaluation.h"
#include "agent/policy/threatdetection/policycmdlet.h"
#include "agent/process/pcpolicies/pcpolicyparsers.h"
#include "framework_app/configfiles/configfileshandler.h"
#include "framework_app/paths/qelconfigfilepaths.h"
#include "tests/agent/policy/localclock.h"
#include "tests/agent/policy/policymgr/offlineinstall.h"
#include "tests/agent/policy/threatdetection/tdfixture.h"
#include "tests/support/livebytes/livebytes.h"
#include "tests/support/mgmtserver/manyrules.h"

namespace Qel::Policy {
namespace {

using Testing::Json;
using Testing::Text;

// Builds the scheduled threat-detection chain on the fixture's REST, crypto and command handler. A
// PolicyMgr gets a real cmdlet parser for the threat-detection type, daily schedules are installed
// offline, and each Pass call runs one scheduler pass and one runner pass.
class ScheduledThreatDetection : public Testing::ThreatDetectionFixture {
protected:
    ScheduledThreatDetection()
        : paths_("C:\\QEL\\CONFIG\\", "", true),
          configFiles_(std::make_unique<::Testing::NoConfigFiles>()),
          manager_(rest_.rest, paths_, configFiles_, logger_, parsers_, handlers_,
                   [](const std::vector<PolicyInfoPtr>&, const PolicyInfoPtr&, bool) {}) {
        // The parser gets the fixture's crypto, so MarkerPolicy's configuration is parsed into
        // real threat-detection commands.
        parsers_->Add(kPolicyTypeThreatDetection,
                      std::make_shared<PolicyCmdletsParser>(crypto_.get()));
        // The fixture owns the handler; the registry only refers to it.
        handlers_->Add(kPolicyTypeThreatDetection,
                       std::shared_ptr<PolicyHandlerInterface>(std::shared_ptr<void>(), &handler_));
        // Every test starts at 12:30 local time.
        clock_.Set(2026, 3, 10, 12, 30, 0);
    }

    // A policy whose one command prints "echo TDMARK" and whose one condition
    // looks for `wanted` in that output. A held key keeps its held policy, so
    // each configuration needs a version of its own.
    PolicyInfoPtr MarkerPolicy(const std::string& wanted, const std::string& version = "v4") {
        const auto config =
            Json(R"({"commandsInfo": {"commands": [)" + Command("probe", "echo TDMARK") +
                 R"(]}, "conditionsInfo": {"conditions": [{"context": {"c": 1},
                "alertInfo": {"a": 1}, "filtersInfo": {"filters": [{"type": "command.output",
                "key": "probe.out", "condition": "contains", "value": ")" +
                 wanted + R"(", "context": {"f": 1}}]}}]}})");
        // The policy is parsed by the registered parser. Its id td, its version and its revision 9
        // are what the run-result context must echo.
        return MakePolicyInfo(
            config,
            MakePolicyMetaInfo(kPolicyTypeThreatDetection, "Threat Detection And Remediation", "td",
                               version, 9),
            parsers_->Find(kPolicyTypeThreatDetection)->Parse(config));
    }

    void InstallDaily(const PolicyInfoPtr& policy, std::int32_t startAt, std::int32_t interval,
                      const std::string& version = "w1") {
        // The schedule's id day, its version, revision 2 and the snapshot S7 are the values the
        // context check expects; the link joins the policy's key to the schedule's key.
        const auto schedule = std::make_shared<ScheduleInfo>(
            JsonText(new Poco::JSON::Object),
            std::make_shared<ScheduleMetaInfo>("day", version, 2, ""),
            std::make_shared<ScheduleConfig>(kScheduleDaily,
                                             std::make_shared<DailySchedule>(startAt, interval)));
        ::Testing::InstallOffline(manager_, "S7", {policy}, {schedule},
                                  {{ObjectMetaKey(*policy->meta), ObjectMetaKey(*schedule->meta)}});
    }

    // One scheduler pass followed by one runner pass.
    void Pass() {
        QueueDueScheduledRuns(manager_);
        RunScheduledPolicy(manager_.Runs(), manager_.RunQueueMutex(), running_, *handlers_,
                           manager_.UnhandledRuns(), logger_);
    }

    Qel::Utils::QelConfigFilePaths paths_;
    App::Utils::ConfigFilesHandler configFiles_;
    std::shared_ptr<PolicyParsers> parsers_ = std::make_shared<PolicyParsers>();
    std::shared_ptr<PolicyHandlers> handlers_ = std::make_shared<PolicyHandlers>();
    PolicyMgr manager_;
    ::Testing::LocalClock clock_;
    std::atomic<bool> running_{true};
};

TEST_F(ScheduledThreatDetection, DueWindowPostsOneRunResultNamingPolicyAndSchedule) {
    // 12:30 lies in the 11:00-12:59 window of startAt 3600 / interval 7200.
    InstallDaily(MarkerPolicy("TDMARK"), 3600, 7200);
    // One pass at 12:30 runs the marker command; its output contains TDMARK, so the condition
    // matches and one result is posted.
    Pass();
    const auto posts = rest_.Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/api/sensor/lumivane/policies/run-results");
    EXPECT_EQ(Text(posts[0].data->get("count")), "1");
    const auto value = posts[0].data->getArray("values")->getObject(0);
    EXPECT_EQ(Text(value->get("context")),
              Text(Json(R"({"policy": {"id": "td", "versionId": "v4", "revision": 9, "sid": "S7"},
                  "schedule": {"id": "day", "versionId": "w1", "revision": 2, "sid": "S7"}})")));
    // Exactly one command ran: the policy's single probe.
    EXPECT_EQ(Ran().size(), 1u);

    // The window is consumed: another pass in it runs and posts nothing.
    Pass();
    EXPECT_EQ(rest_.Posts().size(), 1u);
    EXPECT_EQ(Ran().size(), 1u);
}

TEST_F(ScheduledThreatDetection, LaterWindowOrNoMatchPostsNothing) {
    struct Case {
        const char* name;
        std::string version;
        std::string wanted;
        std::int32_t startAt;
        std::int32_t interval;
        std::size_t commandsRun;
    };
    // The first case starts at 79200 s (22:00) with one-hour windows, so it is not due and runs no
    // command. The second is due but looks for ABSENT, so the probe runs once and its unmatched
    // result posts nothing.
    const Case cases[] = {
        {"window later in the day", "a", "TDMARK", 79200, 3600, 0},
        {"detection does not match", "b", "ABSENT", 3600, 7200, 1},
    };
    for (const auto& c : cases) {
        // Clears the recorded commands so each case counts only its own.
        runs_.clear();
        InstallDaily(MarkerPolicy(c.wanted, c.version), c.startAt, c.interval, c.version);
        Pass();
        EXPECT_TRUE(rest_.Posts().empty()) << c.name;
        EXPECT_EQ(Ran().size(), c.commandsRun) << c.name;
    }
}

TEST_F(ScheduledThreatDetection, PoliciesInstalledFromAReplyKeepNothingOfItOnceItIsFreed) {
    // A Process Control Rules parser is added so the rule policy in the reply is parsed and held
    // too.
    parsers_->Add(kPolicyTypeProcControlRules, std::make_shared<ProcControlRulesParser>(*crypto_));
    // Every filter carries a context priced at about 18 MB; its text is about 60 kB.
    constexpr int kObjects = 20000;
    // pad is 20000 empty objects: 3 + 19999 × 3 + 1 = 60001 characters.
    std::string pad = "[{}";
    for (int i = 1; i < kObjects; ++i) pad += ",{}";
    pad += "]";
    // The v array adds numbers at the edges of the double and 64-bit integer ranges, negative
    // zero, escaped characters, null, true and an empty object. The round trip is therefore
    // checked on more than plain objects.
    const std::string context = R"({"pad": )" + pad +
                                R"(, "v": [0.1, 1e300, -0.0, 18446744073709551615,
                                  -9223372036854775808, "\u00e9\/\"\u0001", null, true, {}]})";
    const auto rule = [&context](const std::string& id) {
        return R"({"name": "rule )" + id + R"(", "id": ")" + id +
               R"(", "type": "disallow", "active": true, "options": {"behaviour": "monitor",
                  "alert": {"log": true, "severity": "High", "name": {"type": "process_name"}}},
                  "filtersInfo": {"filters": [{"key": "process.name", "condition": "equal",
                  "value": "absent.exe", "context": )" +
               context + "}]}}";
    };
    // Both rules and the threat-detection filter carry the context, so one reply holds three
    // copies.
    const std::string policies =
        R"({"type": "Process Control Rules", "id": "r", "versionId": "1", "revision": 1,
            "configuration": {"rulesInfo": {"rules": [)" +
        rule("1") + "," + rule("2") +
        R"(]}}}, {"type": "Threat Detection And Remediation", "id": "td", "versionId": "1",
            "revision": 1, "configuration": )" +
        Config(R"({"context": {"c": 1}, "alertInfo": {"a": 1}, "filtersInfo": {"filters": [
                   {"type": "command.output", "key": "detect.out", "condition": "contains",
                    "value": "THREAT", "context": )" +
               context + "}]}}") +
        "}";
    // The fake transport answers the snapshot request with a snapshot naming both policies, and
    // every other request with the full policies reply.
    rest_.transport->answer = [&policies](const std::string& path, const std::string&) {
        if (path.find("get-snapshot") != std::string::npos) {
            return std::string(R"({"status": {"type": "success"}, "data": {"id": "S1",
                "policiesInfo": {"policies": [
                    {"type": "Process Control Rules", "id": "r", "config": {"versionId": "1"}},
                    {"type": "Threat Detection And Remediation", "id": "td",
                     "config": {"versionId": "1"}}]}}})");
        }
        return QelTest::GetPoliciesReply(policies);
    };
    const auto price = Framework::JSON::PriceOutsideJson(policies).Bytes();
    // With three contexts the reply's price must exceed 50 MiB for the memory bounds below to be
    // meaningful.
    ASSERT_GT(price, 50u << 20);

    const std::int64_t before = ::Testing::LiveBytes();
    // Fetching and processing the snapshot must succeed with running set.
    ASSERT_TRUE(manager_.ProcessServerPolicySnapshot(running_).processed);
    // Once processing returns, the outside-JSON ledger holds nothing, so none of the reply's
    // objects is still priced.
    EXPECT_EQ(Framework::JSON::ProcessOutsideJsonLedger().Held(), 0u);
    // What stays is the policies' texts and parsed rules, not the reply's objects.
    EXPECT_LT(::Testing::LiveBytes() - before, static_cast<std::int64_t>(price / 20));

    // A run reads the threat-detection filter's context back, as the reply gave it.
    PolicyInfoPtr detection;
    {
        // The held policies are read under the held-state mutex, and the threat-detection one is
        // taken.
        std::lock_guard lock(manager_.HeldStateMutex());
        for (const auto& [key, policy] : manager_.Policies()) {
            if (policy->meta->typeCode == kPolicyTypeThreatDetection) detection = policy;
        }
    }
    ASSERT_TRUE(detection);
    std::int32_t matched = 0;
    // Evaluates the held policy directly with the fixture's handler; its one condition matches, so
    // matched is 1.
    const auto run = EvaluatePolicyCmdlet(handler_, *detection, matched);
    EXPECT_EQ(matched, 1);
    // After the evaluation the ledger again holds more than a quarter of the price, so the context
    // given back is held as priced objects.
    EXPECT_GT(Framework::JSON::ProcessOutsideJsonLedger().Held(), price / 4);
    const auto filters = run->getObject("policyInfo")
                             ->getObject("configuration")
                             ->getObject("conditionsInfo")
                             ->getObject("conditions")
                             ->getArray("values")
                             ->getObject(0)
                             ->getObject("filtersInfo")
                             ->getArray("filters");
    ASSERT_EQ(filters->size(), 1u);
    const auto expected = Json(context);
    const auto given = filters->getObject(0)->getObject("context");
    // The compact texts must match.
    EXPECT_EQ(Text(given), Text(expected));
    std::ostringstream givenPretty, expectedPretty;
    given->stringify(givenPretty, 1);
    expected->stringify(expectedPretty, 1);
    // The pretty output with indent 1 must match too; EXPECT_TRUE keeps a failure from printing
    // both multi-megabyte texts.
    EXPECT_TRUE(givenPretty.str() == expectedPretty.str());
}

}  // namespace
}  // namespace Qel::Policy
