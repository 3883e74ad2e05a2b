#include "agent/app/appthreads.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "agent/app/appcomponents.h"
#include "agent/dumps/dumpshandler/dumpshandler.h"
#include "agent/process/trust/trustrefresh.h"
#include "framework_app/appmanager/workerthread.h"
#include "framework_app/core/appglobals.h"

namespace {

// What the dumps handler and its threads use, kept for the process's life.
const void* volatile g_dumpsHandlerUses = nullptr;

// The watcher is built once, on the first start, from the process-wide components.
// Its thread creates the dumps handler before its first poll; the handler of the
// on-demand policy command joins here later, until then that command gets "not available".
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
        [=]() -> std::optional<std::chrono::seconds> {
            if (*dumps == nullptr) {
                static std::once_flag tickThread;
                auto& handler =
                    Qel::Dumps::CreateDumpsHandler({appManager->RunningFlag(), perfStats.get(),
                                                    *rest, *cache, *processMgr, *logger});
                std::call_once(tickThread, [&] {
                    // The handler and what it uses stay for the process's life.
                    g_dumpsHandlerUses =
                        new std::tuple(appManager, perfStats, rest, cache, processMgr, logger);
                    handler.StartDumpsTickThread(*appManager, Timings().clock);
                });
                *dumps = &handler;
            }
            watcher->RunPollSeries();
            return std::chrono::seconds(settings->PollIntervalSeconds());
        },
        Timings().clock);
}

void StartCommandWatcherThread() {
    // Set and read on the watcher's thread only.
    auto dumps = std::make_shared<Qel::Dumps::DumpsHandler*>(nullptr);
    QelApp::CmdWatcher::CommandRoutes routes;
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
    TrustMgrThread(
        std::make_shared<Qel::Trust::TrustRefresher>(*g_trustMgr, Qel::Trust::SystemClockSeconds));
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
    }
    g_processMonitor->Start();
    QelApp::ProcessWin::StartGoldenProcessCollector(g_processMonitor);
    ProcessManagerThread();
}

// The policy components start between the process manager and the trust manager's
// thread.
void StartAppThreads() {
    StartCommandWatcherThread();
    StartProcessManager();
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
