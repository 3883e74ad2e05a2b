#include "agent/app/policycomponents.h"

#include <chrono>
#include <memory>
#include <optional>

#include "agent/app/appcomponents.h"
#include "agent/policy/policymgr/makepolicymgr.h"
#include "agent/policy/policymgr/scheduledruns.h"
#include "agent/policy/policyrecords/policytypenames.h"
#include "agent/policy/threatdetection/policycmdlet.h"
#include "agent/policy/threatdetection/policycmdletshandler.h"
#include "agent/process/pcpolicies/pcpolicyparsers.h"
#include "framework/windows/netops/winnetworkops.h"
#include "framework_app/appmanager/workerthread.h"
#include "framework_app/core/appglobals.h"
#include "framework_app/core/apptimings.h"
#include "framework_app/paths/apppaths.h"

namespace {

// One pass at once; the next 2 seconds after a pass that installed a snapshot,
// else (unchanged, failed or thrown) 60 seconds later.
void PolicyMgrThread(const std::shared_ptr<Qel::Policy::PolicyMgr>& manager) {
    const auto appManager = g_appManager;
    App::Utils::StartWorkerThread(
        *appManager, {"Policy Mgr", "Policy Mgr thread.", std::chrono::seconds(60)},
        [appManager, manager]() -> std::optional<std::chrono::seconds> {
            const auto result = manager->ProcessServerPolicySnapshot(appManager->RunningFlag());
            if (result.processed && !result.unchanged) return std::chrono::seconds(2);
            return App::Utils::kNextPassAfterPeriod;
        },
        Timings().clock);
}

// Queues the runs of the held policies whose schedules are due, every 60 seconds.
void PolicySchedulerThread(const std::shared_ptr<Qel::Policy::PolicyMgr>& manager) {
    App::Utils::StartWorkerThread(
        *g_appManager, {"Policy Scheduler", "Policy Scheduler thread.", std::chrono::seconds(60)},
        [manager]() -> std::optional<std::chrono::seconds> {
            Qel::Policy::QueueDueScheduledRuns(*manager);
            return App::Utils::kNextPassAfterPeriod;
        },
        Timings().clock);
}

// Runs the queued runs through their type's handler, every 60 seconds.
void PolicyScheduledRunnerThread(const std::shared_ptr<Qel::Policy::PolicyMgr>& manager) {
    const auto appManager = g_appManager;
    App::Utils::StartWorkerThread(
        *appManager,
        {"Policy Scheduled Runner", "Policy Scheduled Runner thread.", std::chrono::seconds(60)},
        [appManager, manager]() -> std::optional<std::chrono::seconds> {
            Qel::Policy::RunScheduledPolicy(manager->Runs(), manager->RunQueueMutex(),
                                            appManager->RunningFlag(), *manager->Handlers(),
                                            manager->UnhandledRuns(), *g_logger);
            return App::Utils::kNextPassAfterPeriod;
        },
        Timings().clock);
}

}  // namespace

void StartPolicyComponents() {
    // Lives until the process ends, as the handler holds it by reference.
    static const auto networkOps = Framework::HostNetWin::MakeNetworkOps();
    auto cmdletsHandler = Qel::Policy::MakePolicyCmdletsHandler(
        *g_appManager, *g_logger, *g_qelWebServices, *g_processMgr, *g_procOps, *networkOps,
        *g_cryptoOps, *g_fileOps, *g_fileMetaCache);
    auto handlers = std::make_shared<Qel::Policy::PolicyHandlers>();
    handlers->Add(Qel::Policy::kPolicyTypeThreatDetection, cmdletsHandler);
    auto parsers = std::make_shared<Qel::Policy::PolicyParsers>();
    parsers->Add(Qel::Policy::kPolicyTypeThreatDetection,
                 std::make_shared<Qel::Policy::PolicyCmdletsParser>(g_cryptoOps.get()));
    parsers->Add(Qel::Policy::kPolicyTypeProcControlRules,
                 std::make_shared<Qel::Policy::ProcControlRulesParser>(*g_cryptoOps));
    parsers->Add(Qel::Policy::kPolicyTypeProcControlSettings,
                 std::make_shared<Qel::Policy::ProcControlSettingsParser>());
    const auto manager = Qel::Policy::MakePolicyMgr(
        *g_qelWebServices, *QelApp::Utils::g_configFilePaths, *g_configFilesHandler, *g_logger,
        parsers, handlers, g_procControlHandler);
    PolicyMgrThread(manager);
    PolicySchedulerThread(manager);
    PolicyScheduledRunnerThread(manager);
}
