/*
 * Defines the process-wide component pointers and a keep-alive list: KeepUntilProcessEnd adds an
 * extra owning reference to a vector allocated once with new, so a component listed there outlives
 * the release of its global at static destruction.
 */
#include "agent/app/appcomponents.h"

#include <mutex>
#include <vector>

std::shared_ptr<QelApp::FileCache::FileMetaCache> g_fileMetaCache;
std::shared_ptr<Framework::HostProcess::IProcOpsInterface> g_procOps;
std::shared_ptr<Framework::Host::IHostOpsInterface> g_hostOps;
std::shared_ptr<Framework::HostNet::INetworkOpsInterface> g_networkOps;
std::shared_ptr<QelApp::CmdWatcher::CommandWatcherSettingsHandler> g_cmdWatcherSettings;
std::shared_ptr<Qel::SysInsights::QelPerfStatsHandler> g_perfStatsHandler;
std::shared_ptr<Qel::Trust::TrustMgrJsonServiceOpsDefaultImpl> g_trustMgrServiceOps;
std::shared_ptr<Qel::Trust::TrustMgr> g_trustMgr;
std::shared_ptr<Qel::Policy::ProControlHandler> g_procControlHandler;
std::shared_ptr<Qel::Process::ProcessMgr> g_processMgr;
std::shared_ptr<QelApp::ProcessWin::WinProcessMonitor> g_processMonitor;

void KeepUntilProcessEnd(std::shared_ptr<const void> component) {
    // Never released.
    static auto* const mutex = new std::mutex;
    // Allocated with new and never deleted, so no static destructor runs on them while a thread
    // may still be inside a component at exit.
    static auto* const kept = new std::vector<std::shared_ptr<const void>>;
    // Calls come from the set-up and from worker threads, such as the command watcher's.
    std::lock_guard lock(*mutex);
    kept->push_back(std::move(component));
}
