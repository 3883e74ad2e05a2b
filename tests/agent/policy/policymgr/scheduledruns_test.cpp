/*
 * Tests the scheduler pass QueueDueScheduledRuns and the runner RunScheduledPolicy against a
 * PolicyMgr filled by an offline install. Each test installs a snapshot of policies, daily
 * schedules and policy-to-schedule links, sets the local clock, queues the due runs, and then
 * drains the manager's run queue with one runner pass. A FakeHandler is registered only for the
 * threat-detection type and records each run's condensed context and policy key. Window use, one
 * run per policy id, missing handlers and failures therefore show up in three places: what the
 * handler recorded, what stays queued and what was logged. The last test drives the runner alone
 * on a hand-filled queue.
 */
#include "agent/policy/policymgr/scheduledruns.h"

#include <Poco/JSON/Stringifier.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/policy/dailyschedule/dailyschedule.h"
#include "agent/policy/policyrecords/policytypenames.h"
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/configfiles/configfileshandler.h"
#include "framework_app/paths/qelconfigfilepaths.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/agent/policy/localclock.h"
#include "tests/agent/policy/policymgr/fakepolicyparser.h"
#include "tests/agent/policy/policymgr/offlineinstall.h"
#include "tests/support/loggers/testloggers.h"

namespace Qel::Policy {
namespace {

// One handled run: the run context condensed to compact JSON text, and the key of the policy that
// ran, its id and version joined as in td_v1.
struct HandledRun {
    std::string context;
    std::string policyKey;
};

// Records each run; throws for the policy id in failFor.
class FakeHandler : public PolicyHandlerInterface {
public:
    // Records the run before the failure check, so a run that throws still appears in runs; the
    // throw then exposes how the runner treats handler errors.
    void Run(const Poco::JSON::Object::Ptr& runContext, const PolicyInfoPtr& policy) override {
        std::ostringstream out;
        Poco::JSON::Stringifier::condense(runContext, out);
        runs.push_back({out.str(), ObjectMetaKey(*policy->meta)});
        if (policy->meta->id == failFor) throw std::runtime_error("run failed");
    }

    std::vector<HandledRun> runs;
    // Policy id whose run throws; only the runner test sets it.
    std::string failFor;
};

// Builds a policy with an empty JSON text and an empty fake config. The type name follows the
// code: 0 gives Custom Command and any other code gives Process Control Rules, the name the
// missing-handler warnings quote. The sid is left blank because the install supplies the snapshot
// id.
PolicyInfoPtr Policy(const std::string& id, const std::string& version, std::int32_t revision,
                     std::int32_t type = kPolicyTypeThreatDetection) {
    return std::make_shared<PolicyInfo>(
        JsonText(new Poco::JSON::Object),
        std::make_shared<PolicyMetaInfo>(type,
                                         type == 0 ? "Custom Command" : "Process Control Rules", id,
                                         version, revision, ""),
        std::make_shared<Testing::FakePolicyConfig>(new Poco::JSON::Object));
}

// Builds a daily schedule whose window opens startAt seconds after midnight and repeats every
// interval seconds; for example, 3600/7200 opens windows at 01:00, 03:00 and so on up to 13:00.
ScheduleInfoPtr Schedule(const std::string& id, const std::string& version, std::int32_t revision,
                         std::int32_t startAt, std::int32_t interval) {
    return std::make_shared<ScheduleInfo>(
        JsonText(new Poco::JSON::Object),
        std::make_shared<ScheduleMetaInfo>(id, version, revision, ""),
        std::make_shared<ScheduleConfig>(kScheduleDaily,
                                         std::make_shared<DailySchedule>(startAt, interval)));
}

class ScheduledRunsTest : public testing::Test {
protected:
    // Only the threat-detection type gets a handler, so any other type takes the runner's
    // no-handler path; every test starts at 12:30 local time.
    ScheduledRunsTest()
        : paths("C:\\QEL\\CONFIG\\", "", true),
          configFiles(std::make_unique<Testing::NoConfigFiles>()),
          manager(rest.rest, paths, configFiles, logger, Testing::FakeParsers(), handlers,
                  [](const std::vector<PolicyInfoPtr>&, const PolicyInfoPtr&, bool) {}) {
        handlers->Add(kPolicyTypeThreatDetection, handler);
        clock.Set(2026, 3, 10, 12, 30, 0);
    }

    void Install(const std::string& sid, const std::vector<PolicyInfoPtr>& policies,
                 const std::vector<ScheduleInfoPtr>& schedules,
                 const std::vector<std::pair<std::string, std::string>>& links) {
        Testing::InstallOffline(manager, sid, policies, schedules, links);
    }

    // Reads the queue size under the manager's run-queue mutex, the same lock the runner is given
    // in RunQueued.
    std::size_t Waiting() {
        std::lock_guard lock(manager.RunQueueMutex());
        return manager.Runs().size();
    }

    // One runner pass over the manager's queue with running set. It passes the manager's
    // unhandled-run record so that warnings are remembered across passes.
    void RunQueued() {
        RunScheduledPolicy(manager.Runs(), manager.RunQueueMutex(), running, *handlers,
                           manager.UnhandledRuns(), logger);
    }

    Testing::RecordingRest rest;
    Qel::Utils::QelConfigFilePaths paths;
    App::Utils::ConfigFilesHandler configFiles;
    Testing::RecordingLogger logger;
    std::shared_ptr<PolicyHandlers> handlers = std::make_shared<PolicyHandlers>();
    std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
    PolicyMgr manager;
    Testing::LocalClock clock;
    std::atomic<bool> running{true};
};

TEST_F(ScheduledRunsTest, DueWindowQueuesOneRunWhoseContextNamesPolicyAndSchedule) {
    // 12:30 lies in 11:00-12:59 of startAt 3600 / interval 7200; the negative
    // revision goes out as its unsigned 32-bit value.
    Install("S1", {Policy("td", "v1", -1)}, {Schedule("h", "hv", 7, 3600, 7200)},
            {{"td_v1", "h_hv"}});
    QueueDueScheduledRuns(manager);
    EXPECT_EQ(Waiting(), 1u);
    RunQueued();
    ASSERT_EQ(handler->runs.size(), 1u);
    EXPECT_EQ(handler->runs[0].policyKey, "td_v1");
    EXPECT_EQ(handler->runs[0].context,
              R"({"policy":{"id":"td","revision":4294967295,"sid":"S1","versionId":"v1"},)"
              R"("schedule":{"id":"h","revision":7,"sid":"S1","versionId":"hv"}})");
    // The runner drains what it ran, leaving the queue empty.
    EXPECT_EQ(Waiting(), 0u);

    // The window is consumed: the next passes in it queue and run nothing.
    QueueDueScheduledRuns(manager);
    RunQueued();
    EXPECT_EQ(handler->runs.size(), 1u);

    // At 13:00 the next window is due; a reinstalled snapshot's id reaches the context.
    Install("S2", {Policy("td", "v1", -1)}, {Schedule("h", "hv", 7, 3600, 7200)},
            {{"td_v1", "h_hv"}});
    // 13:00 is 3600 + 6 × 7200 = 46800 seconds, the start of the next window, so the link is due
    // again.
    clock.Set(2026, 3, 10, 13, 0, 0);
    QueueDueScheduledRuns(manager);
    RunQueued();
    ASSERT_EQ(handler->runs.size(), 2u);
    // The context carries the sid of the snapshot held when the run happens, S2, and nothing of
    // S1.
    EXPECT_NE(handler->runs[1].context.find(R"("sid":"S2")"), std::string::npos);
    EXPECT_EQ(handler->runs[1].context.find(R"("sid":"S1")"), std::string::npos);
}

TEST_F(ScheduledRunsTest, WindowLaterInTheDayQueuesNothing) {
    // A start of 79200 s is 22:00 with one-hour windows, so at 12:30 no window has opened and the
    // pass queues nothing.
    Install("S1", {Policy("td", "v1", 1)}, {Schedule("h", "1", 1, 79200, 3600)},
            {{"td_v1", "h_1"}});
    QueueDueScheduledRuns(manager);
    EXPECT_EQ(Waiting(), 0u);
    RunQueued();
    EXPECT_TRUE(handler->runs.empty());
}

TEST_F(ScheduledRunsTest, OneWaitingRunPerPolicyIdWithTheScheduleQueuedLast) {
    // Two due schedules link td; td's two versions share its id.
    Install("S1", {Policy("td", "1", 1), Policy("td", "2", 2), Policy("other", "1", 1)},
            {Schedule("a", "1", 1, 0, 86400), Schedule("b", "1", 1, 0, 86400)},
            {{"td_1", "a_1"}, {"td_2", "a_1"}, {"td_1", "b_1"}, {"other_1", "a_1"}});
    // Both schedules span the whole day (start 0, interval 86400), so all four links are due at
    // 12:30; the waiting runs collapse to one per policy id, td and other.
    QueueDueScheduledRuns(manager);
    EXPECT_EQ(Waiting(), 2u);
    // A pass before the runner's replaces the waiting runs, never adds to them.
    clock.Set(2026, 3, 11, 0, 0, 1);
    QueueDueScheduledRuns(manager);
    EXPECT_EQ(Waiting(), 2u);
    RunQueued();
    ASSERT_EQ(handler->runs.size(), 2u);
    // The runner takes other_1 before td_1; td's run is the one for td_1 with schedule b, the last
    // schedule queued for that id.
    EXPECT_EQ(handler->runs[0].policyKey, "other_1");
    EXPECT_EQ(handler->runs[1].policyKey, "td_1");
    EXPECT_NE(handler->runs[1].context.find(R"("schedule":{"id":"b")"), std::string::npos);
}

TEST_F(ScheduledRunsTest, LinkToAKeyNotHeldEndsThePassWithNothingQueued) {
    struct Case {
        std::pair<std::string, std::string> brokenLink;
        const char* message;
    };
    // Each case links to a key the snapshot does not hold: zz_1 names no schedule and missing_1
    // names no policy, and the thrown message says which side is missing.
    const Case cases[] = {
        {{"td_1", "zz_1"}, "Schedule not found."},
        {{"missing_1", "z_1"}, "Policy not found."},
    };
    for (const auto& c : cases) {
        // a_1 is asked first and is due (its window then stays consumed).
        Install("S1", {Policy("td", "1", 1)},
                {Schedule("a", "1", 1, 0, 86400), Schedule("z", "1", 1, 0, 86400)},
                {{"td_1", "a_1"}, c.brokenLink});
        try {
            // The pass throws on the broken link instead of skipping it.
            QueueDueScheduledRuns(manager);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        // Although td_1/a_1 was found due before the throw, the failing pass leaves nothing
        // queued.
        EXPECT_EQ(Waiting(), 0u) << c.message;
    }
}

TEST_F(ScheduledRunsTest, APolicyWithoutHandlerIsSaidOncePerVersionWhileItIsHeld) {
    // Counts the no-handler warnings that quote pc and its type name.
    const auto said = [&] {
        return logger.Count(
            "No handler found for the scheduled policy run. Policy Id: pc, Policy Type: Process "
            "Control Rules");
    };
    const auto pc = [](const std::string& version) {
        return Policy("pc", version, 1, kPolicyTypeProcControlRules);
    };
    const auto hourly = Schedule("h", "1", 1, 0, 3600);
    // A pass in each hour: the schedule is due every time.
    int hour = 0;
    // Each pass moves the clock to the next whole hour, where the hourly schedule (start 0,
    // interval 3600) opens a new window, then queues and runs once.
    const auto passes = [&](int count) {
        for (int i = 0; i < count; ++i) {
            clock.Set(2026, 3, 10, ++hour, 0, 0);
            QueueDueScheduledRuns(manager);
            RunQueued();
        }
    };
    Install("S1", {pc("1"), Policy("td", "1", 1)}, {hourly}, {{"pc_1", "h_1"}, {"td_1", "h_1"}});
    passes(3);
    // Three passes reach pc_1 three times but warn only the first time.
    EXPECT_EQ(said(), 1);
    EXPECT_EQ(handler->runs.size(), 3u);  // the others still run every time

    // A new version is said once more; the old one is forgotten.
    Install("S2", {pc("2"), Policy("td", "1", 1)}, {hourly}, {{"pc_2", "h_1"}, {"td_1", "h_1"}});
    passes(2);
    EXPECT_EQ(said(), 2);
    EXPECT_EQ(manager.UnhandledRuns().Size(), 1u);

    // Dropped from the snapshot it is forgotten; held again, it is said again.
    Install("S3", {Policy("td", "1", 1)}, {hourly}, {{"td_1", "h_1"}});
    // Installing S3 clears the record before any pass runs.
    EXPECT_EQ(manager.UnhandledRuns().Size(), 0u);
    Install("S4", {pc("2"), Policy("td", "1", 1)}, {hourly}, {{"pc_2", "h_1"}, {"td_1", "h_1"}});
    passes(2);
    EXPECT_EQ(said(), 3);
    // td ran in every pass: 3 + 2 + 2 = 7.
    EXPECT_EQ(handler->runs.size(), 7u);
}

// Runs the runner alone on a hand-filled queue with three cases. A throwing handler costs only its
// own run and logs nothing. A type with no handler is skipped with one warning each while the rest
// run. A cleared running flag throws App exit requested before any run.
TEST(RunScheduledPolicyTest, FailuresCostTheirRunOrTheRestOfThePass) {
    const auto schedule = Schedule("h", "1", 1, 0, 86400);
    struct Case {
        const char* name;
        std::vector<PolicyInfoPtr> queued;
        bool running;
        std::string failFor;
        std::vector<std::string> ran;
        std::string thrown;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"handler throws",
         {Policy("a", "1", 1), Policy("b", "1", 1)},
         true,
         "a",
         {"a_1", "b_1"},
         "",
         {}},
        {"no handler",
         {Policy("a", "1", 1), Policy("b", "1", 1, kPolicyTypeProcControlRules),
          Policy("c", "1", 1), Policy("d", "2", 1, kPolicyTypeProcControlRules)},
         true,
         "",
         {"a_1", "c_1"},
         "",
         {"No handler found for the scheduled policy run. Policy Id: b, Policy Type: Process "
          "Control Rules",
          "No handler found for the scheduled policy run. Policy Id: d, Policy Type: Process "
          "Control Rules"}},
        {"stopping", {Policy("a", "1", 1)}, false, "", {}, "App exit requested", {}},
    };
    for (const auto& c : cases) {
        auto handler = std::make_shared<FakeHandler>();
        handler->failFor = c.failFor;
        PolicyHandlers handlers;
        handlers.Add(kPolicyTypeThreatDetection, handler);
        RunQueue queue;
        std::recursive_mutex queueMutex;
        // Every policy is queued with the same schedule, in the case's order.
        for (const auto& policy : c.queued) QueueRunInstance(queue, queueMutex, policy, schedule);
        const std::atomic<bool> running{c.running};
        Testing::RecordingLogger logger;
        UnhandledRunWarnings unhandled;
        std::string thrown;
        try {
            // running may be false here, so the throw is caught and its message compared.
            RunScheduledPolicy(queue, queueMutex, running, handlers, unhandled, logger);
        } catch (const std::runtime_error& error) {
            thrown = error.what();
        }
        EXPECT_EQ(thrown, c.thrown) << c.name;
        std::vector<std::string> warnings;
        for (const auto& line : logger.Lines()) {
            // Every logged line must be a POLICY_MGR warning, so the handler-throws case, which
            // expects no warnings, also shows that the failure itself is not logged.
            EXPECT_EQ(line.level, std::string("WARNING")) << c.name;
            EXPECT_EQ(line.tag, "POLICY_MGR") << c.name;
            warnings.push_back(line.message);
        }
        EXPECT_EQ(warnings, c.warnings) << c.name;
        std::vector<std::string> ran;
        for (const auto& run : handler->runs) ran.push_back(run.policyKey);
        EXPECT_EQ(ran, c.ran) << c.name;
        // The queue is empty afterwards in every case, including the stopping case where nothing
        // ran.
        EXPECT_TRUE(queue.empty()) << c.name;  // the runs left are dropped
    }
}

}  // namespace
}  // namespace Qel::Policy
