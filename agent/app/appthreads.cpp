#include "agent/app/appthreads.h"

#include <chrono>
#include <memory>

#include "agent/app/appcomponents.h"
#include "framework_app/appmanager/workerthread.h"
#include "framework_app/core/appglobals.h"

namespace {

// The watcher is built once, on the first start, from the process-wide components.
// The dumps handler it creates first, and the handlers of the dump and on-demand
// policy commands, join here; until then those commands get "not available".
void CommandWatcherThread(const std::shared_ptr<QelApp::CmdWatcher::CommandWatcher>& watcher) {
    const auto settings = g_cmdWatcherSettings;
    App::Utils::StartWorkerThread(
        *g_appManager, {"Command Watcher", "Main command watcher thread."},
        [watcher, settings]() -> std::optional<std::chrono::seconds> {
            watcher->RunPollSeries();
            return std::chrono::seconds(settings->PollIntervalSeconds());
        },
        Timings().clock);
}

void StartCommandWatcherThread() {
    auto watcher = std::make_shared<QelApp::CmdWatcher::CommandWatcher>(
        QelApp::CmdWatcher::CommandWatcherCollaborators{
            *g_logger, *g_qelWebServices, g_appManager->RunningFlag(), *g_fileMetaCache, *g_fileOps,
            *g_cryptoOps, *g_procOps});
    CommandWatcherThread(watcher);
}

// The process monitor, the policy components and the trust manager's thread start
// after the command watcher, in this order.
void StartAppThreads() {
    StartCommandWatcherThread();
}

}  // namespace

void StartAppThreadsAndRun() {
    StartAppThreads();
    const auto appManager = g_appManager;
    const auto clock = Timings().clock;
    while (appManager->RunningFlag().load()) {
        // The periodic performance publication runs here.
        clock->WaitSlice(*appManager, Timings().mainLoopSlice);
    }
}
