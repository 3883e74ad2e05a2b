#include "agent/app/appthreads.h"

#include <chrono>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "agent/app/appcomponents.h"
#include "agent/app/policycomponents.h"
#include "agent/dumps/dumpshandler/dumpshandler.h"
#include "agent/policy/threatdetection/policycmdletshandler.h"
#include "agent/process/trust/trustrefresh.h"
#include "framework/platform/unixseconds.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/netops/winnetworkops.h"
#include "framework/windows/procops/winprocops.h"
#include "framework_app/appmanager/workerthread.h"
#include "framework_app/core/appglobals.h"

namespace {

// The watcher is built once, on the first start, from the process-wide components.
// Its thread creates the dumps handler before its first poll.
void CommandWatcherThread(const std::shared_ptr<QelApp::CmdWatcher::CommandWatcher>& watcher,
                          const std::shared_ptr<Qel::Dumps::DumpsHandler*>& dumps) {
    const auto settings = g_cmdWatcherSettings;
    const auto appManager = g_appManager;
    const auto perfStats = g_perfStatsHandler;
    const auto rest = g_qelWebServices;
    const auto cache = g_fileMetaCache;
    const auto processMgr = g_processMgr;
    const auto logger = g_logger;
    App::Utils::StartWorkerThread(
        *g_appManager, {"Command Watcher", "Main command watcher thread."},
        [=, dumpsTried = false]() mutable -> std::optional<std::chrono::seconds> {
            // Once; without the handler only dump commands fail, the rest is served.
            if (!dumpsTried) {
                dumpsTried = true;
                try {
                    static std::once_flag tickThread;
                    auto& handler =
                        Qel::Dumps::CreateDumpsHandler({appManager->RunningFlag(), perfStats.get(),
                                                        *rest, *cache, *processMgr, *logger});
                    *dumps = &handler;
                    std::call_once(tickThread, [&] {
                        // The handler and what it uses stay for the process's life.
                        for (const std::shared_ptr<const void>& used :
                             std::initializer_list<std::shared_ptr<const void>>{
                                 appManager, perfStats, rest, cache, processMgr, logger}) {
                            KeepUntilProcessEnd(used);
                        }
                        handler.StartDumpsTickThread(*appManager, Timings().clock);
                    });
                } catch (const std::exception& e) {
                    logger->Error(
                        "DUMPS_HANDLER",
                        std::string("Failed to start the dumps handler. Error: ") + e.what());
                }
            }
            watcher->RunPollSeries();
            return std::chrono::seconds(settings->PollIntervalSeconds());
        },
        Timings().clock);
}

// Each on-demand policy run gets a handler of its own, with host operations made
// for the call.
QelApp::CmdWatcher::CommandHandler PolicyOnDemandRunsRoute() {
    return [appManager = g_appManager, logger = g_logger, webServices = g_qelWebServices,
            processMgr = g_processMgr,
            fileMetaCache = g_fileMetaCache](const QelApp::CmdWatcher::ServerCommand& command,
                                             const Poco::JSON::Object::Ptr& payload) {
        const auto procOps = Framework::HostProcessWin::MakeProcOps();
        const auto networkOps = Framework::HostNetWin::MakeNetworkOps();
        const auto cryptoOps = Framework::Crypto::MakeCryptoOps();
        const auto fileOps = Framework::HostFileWin::MakeFileOps();
        Qel::Policy::PolicyCmdletsHandler handler(*appManager, *logger, *webServices, *processMgr,
                                                  *procOps, *networkOps, *cryptoOps, *fileOps,
                                                  *fileMetaCache);
        Qel::Policy::RunThreatDetectionPolicyOnDemand(handler, command, payload);
    };
}

void StartCommandWatcherThread() {
    // Set and read on the watcher's thread only.
    auto dumps = std::make_shared<Qel::Dumps::DumpsHandler*>(nullptr);
    QelApp::CmdWatcher::CommandRoutes routes;
    routes.policyOnDemandRuns = PolicyOnDemandRunsRoute();
    routes.dumps = [dumps](const QelApp::CmdWatcher::ServerCommand& command,
                           const Poco::JSON::Object::Ptr& payload) {
        if (*dumps == nullptr) throw std::runtime_error("Dump commands are not available.");
        (*dumps)->HandleDumpsCommand(command, payload);
    };
    auto watcher = std::make_shared<QelApp::CmdWatcher::CommandWatcher>(
        QelApp::CmdWatcher::CommandWatcherCollaborators{
            *g_logger, *g_qelWebServices, g_appManager->RunningFlag(), *g_fileMetaCache, *g_fileOps,
            *g_cryptoOps, *g_procOps},
        std::move(routes));
    CommandWatcherThread(watcher, dumps);
}

// Every 2 seconds: the refresh of "New" and "Unknown", then, unless the agent is
// stopping, the refresh of the four risk categories; each runs once its period has
// passed since its last run, both on the first pass.
void TrustMgrThread(const std::shared_ptr<Qel::Trust::TrustRefresher>& refresher) {
    const auto appManager = g_appManager;
    const auto trustMgr = g_trustMgr;
    App::Utils::StartWorkerThread(
        *appManager, {"Trust Mgr", "Trust manager thread.", std::chrono::seconds(2)},
        [appManager, trustMgr, refresher] {
            refresher->RefreshTrustFrequent();
            if (appManager->RunningFlag().load()) refresher->RefreshTrustHourly();
            return App::Utils::kNextPassAfterPeriod;
        },
        Timings().clock);
}

void StartTrustMgrThread() {
    // Started once per process: the refreshes' last times start at 0 with it.
    TrustMgrThread(std::make_shared<Qel::Trust::TrustRefresher>(*g_trustMgr, *g_appManager,
                                                                Framework::Platfrom::UnixSecondsNow));
}

// Removes the ended processes from the tree, under its lock, once the initial
// collection is done.
void ProcessManagerThread() {
    const auto processMgr = g_processMgr;
    App::Utils::StartWorkerThread(
        *g_appManager, {"Process Mgr", "Process Manager thread."},
        [processMgr]() -> std::optional<std::chrono::seconds> {
            std::lock_guard lock(processMgr->TreeMutex());
            if (processMgr->IsInitialCollectionDone()) processMgr->ReconcileProcessTree();
            return App::Utils::kNextPassAfterPeriod;
        },
        Timings().clock);
}

// The subscriptions exist before the running processes are collected, so a process
// that starts in between is seen by both.
void StartProcessManager() {
    if (!g_processMonitor) {
        g_processMonitor = QelApp::ProcessWin::CreateWinProcessMonitor(g_appManager, g_logger,
                                                                       g_procOps, g_processMgr);
        KeepUntilProcessEnd(g_processMonitor);
    }
    g_processMonitor->Start();
    QelApp::ProcessWin::StartGoldenProcessCollector(g_processMonitor);
    ProcessManagerThread();
}

void StartAppThreads() {
    StartCommandWatcherThread();
    StartProcessManager();
    StartPolicyComponents();
    StartTrustMgrThread();
}

}  // namespace

void StartAppThreadsAndRun() {
    StartAppThreads();
    const auto appManager = g_appManager;
    const auto perfStats = g_perfStatsHandler;
    const auto clock = Timings().clock;
    while (appManager->RunningFlag().load()) {
        // Publishes at the first pass, then once its period has passed.
        try {
            if (perfStats) perfStats->PublishPerfStats(false);
        } catch (const std::exception&) {
        }
        clock->WaitSlice(*appManager, Timings().mainLoopSlice);
    }
}
