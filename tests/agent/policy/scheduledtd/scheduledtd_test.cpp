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
#include "agent/policy/threatdetection/policycmdlet.h"
#include "framework_app/configfiles/configfileshandler.h"
#include "framework_app/paths/qelconfigfilepaths.h"
#include "tests/agent/policy/localclock.h"
#include "tests/agent/policy/policymgr/offlineinstall.h"
#include "tests/agent/policy/threatdetection/tdfixture.h"

namespace Qel::Policy {
namespace {

using Testing::Json;
using Testing::Text;

class ScheduledThreatDetection : public Testing::ThreatDetectionFixture {
protected:
    ScheduledThreatDetection()
        : paths_("C:\\QEL\\CONFIG\\", "", true),
          configFiles_(std::make_unique<::Testing::NoConfigFiles>()),
          manager_(rest_.rest, paths_, configFiles_, logger_, parsers_, handlers_,
                   [](const std::vector<PolicyInfoPtr>&, const PolicyInfoPtr&, bool) {}) {
        parsers_->Add(kPolicyTypeThreatDetection,
                      std::make_shared<PolicyCmdletsParser>(crypto_.get()));
        // The fixture owns the handler; the registry only refers to it.
        handlers_->Add(kPolicyTypeThreatDetection,
                       std::shared_ptr<PolicyHandlerInterface>(std::shared_ptr<void>(), &handler_));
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
        return MakePolicyInfo(
            config,
            MakePolicyMetaInfo(kPolicyTypeThreatDetection, "Threat Detection And Remediation", "td",
                               version, 9),
            parsers_->Find(kPolicyTypeThreatDetection)->Parse(config));
    }

    void InstallDaily(const PolicyInfoPtr& policy, std::int32_t startAt, std::int32_t interval,
                      const std::string& version = "w1") {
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
    Pass();
    const auto posts = rest_.Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/api/sensor/lumivane/policies/run-results");
    EXPECT_EQ(Text(posts[0].data->get("count")), "1");
    const auto value = posts[0].data->getArray("values")->getObject(0);
    EXPECT_EQ(Text(value->get("context")),
              Text(Json(R"({"policy": {"id": "td", "versionId": "v4", "revision": 9, "sid": "S7"},
                  "schedule": {"id": "day", "versionId": "w1", "revision": 2, "sid": "S7"}})")));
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
    const Case cases[] = {
        {"window later in the day", "a", "TDMARK", 79200, 3600, 0},
        {"detection does not match", "b", "ABSENT", 3600, 7200, 1},
    };
    for (const auto& c : cases) {
        runs_.clear();
        InstallDaily(MarkerPolicy(c.wanted, c.version), c.startAt, c.interval, c.version);
        Pass();
        EXPECT_TRUE(rest_.Posts().empty()) << c.name;
        EXPECT_EQ(Ran().size(), c.commandsRun) << c.name;
    }
}

}  // namespace
}  // namespace Qel::Policy
