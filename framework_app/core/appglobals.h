#pragma once

#include <memory>

#include "framework/file/ifileopsinterface.h"
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/configfiles/configfileshandler.h"
#include "framework_app/core/apptimings.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework_app/logger/iapploggerinterface.h"
#include "framework_app/paths/apppaths.h"
#include "framework_app/qelwebservices/iqelwebservicesops.h"
#include "framework_app/qelwebservices/qelwebservices.h"
#include "framework_app/setupinfo/agentsetupinfo.h"
#include "framework_app/webservices/appwebservices.h"
#include "framework_app/webservices/webservicesettings.h"

// The agent's process-wide components, assigned once by the set-up in their fixed
// order and released at process exit. Components receive their collaborators through
// their constructors; this header is for the wiring and for the few places that
// reach a process-wide object by design. The path manager and the configuration-file
// paths live beside the path code (QelApp::Utils::g_appPathManager, g_configFilePaths);
// the setup record is g_agentSetupInfo. Nothing here includes the agent's wiring.
extern std::shared_ptr<App::Utils::IAppLoggerInterface> g_logger;
extern std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> g_cryptoOps;
extern std::shared_ptr<Framework::HostFile::IFileOpsInterface> g_fileOps;
extern std::shared_ptr<App::Utils::AppManager> g_appManager;
extern std::shared_ptr<App::WebServices::WebServiceSettings> g_webServiceSettings;
extern std::shared_ptr<Qel::WebServices::IQelWebServicesOps> g_qelWebServicesOps;
extern std::shared_ptr<App::WebServices::AppWebServices> g_appWebServices;
extern std::shared_ptr<Qel::WebServices::QelWebServices> g_qelWebServices;
extern std::shared_ptr<App::Utils::ConfigFilesHandler> g_configFilesHandler;

// The logger and the application manager are also read by the service's control
// handler on another thread; these assign and read them under one lock.
void PublishLogger(std::shared_ptr<App::Utils::IAppLoggerInterface> logger);
void PublishAppManager(std::shared_ptr<App::Utils::AppManager> appManager);
std::shared_ptr<App::Utils::IAppLoggerInterface> SharedLogger();

// Clears the running flag. A request that comes before the application manager
// exists is kept and applied to the next one published. The waits of the threads
// see the flag at the end of their slice; WakeAgentWaiters ends them at once.
void RequestAgentExit();
void WakeAgentWaiters();
