#pragma once

#include <memory>

#include "agent/commands/cmdwatcher/commandwatcher.h"
#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/dumps/perfstats/qelperfstatshandler.h"
#include "agent/process/processmgr/processmgr.h"
#include "agent/process/processmon/winprocessmonitor.h"
#include "agent/process/procontrol/procontrolhandler.h"
#include "agent/process/trust/trustmgr.h"
#include "agent/process/trust/trustmgrjsonserviceops.h"
#include "framework/host/ihostopsinterface.h"
#include "framework/network/inetworkopsinterface.h"
#include "framework/process/iprocopsinterface.h"

// The process-wide components that the feature libraries provide, assigned once by
// the set-up in the order of CreateComponents; they live until the process ends.
extern std::shared_ptr<QelApp::FileCache::FileMetaCache> g_fileMetaCache;
extern std::shared_ptr<Framework::HostProcess::IProcOpsInterface> g_procOps;
extern std::shared_ptr<Framework::Host::IHostOpsInterface> g_hostOps;
extern std::shared_ptr<Framework::HostNet::INetworkOpsInterface> g_networkOps;
extern std::shared_ptr<QelApp::CmdWatcher::CommandWatcherSettingsHandler> g_cmdWatcherSettings;
extern std::shared_ptr<Qel::SysInsights::QelPerfStatsHandler> g_perfStatsHandler;
extern std::shared_ptr<Qel::Trust::TrustMgrJsonServiceOpsDefaultImpl> g_trustMgrServiceOps;
extern std::shared_ptr<Qel::Trust::TrustMgr> g_trustMgr;
extern std::shared_ptr<Qel::Policy::ProControlHandler> g_procControlHandler;
extern std::shared_ptr<Qel::Process::ProcessMgr> g_processMgr;
extern std::shared_ptr<QelApp::ProcessWin::WinProcessMonitor> g_processMonitor;

// Keeps a component until the process ends, whatever the order in which the globals are
// released: a worker thread still inside a long command when main returns uses it.
void KeepUntilProcessEnd(std::shared_ptr<const void> component);
