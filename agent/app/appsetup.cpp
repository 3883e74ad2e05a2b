/*
 * Builds the agent's process-wide state for a run: InitializeAgent derives the paths, locks the
 * install, publishes the logger, creates the components and then blocks in the enrolment wait.
 * CreateComponents assigns the globals in a fixed order, because later components take plain
 * references to earlier ones: the crypto operations before the application manager, the web
 * services before the trust service operations and the perf-stats handler, the trust manager
 * before the process-control handler and the process manager. Components whose threads may outlive
 * their globals get custom deleters whose captured shared pointers keep each collaborator alive
 * until the component itself is deleted.
 */
#include "agent/app/appsetup.h"

#include <stdexcept>

#include "agent/app/agentversion.h"
#include "agent/app/appcomponents.h"
#include "agent/app/installlock.h"
#include "agent/app/stopsignals.h"
#include "framework/crypto/configfilecipher.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/hostops/winhostops.h"
#include "framework/windows/netops/winnetworkops.h"
#include "framework/windows/procops/winprocops.h"
#include "framework_app/configfiles/configfilescryptoops.h"
#include "framework_app/configfiles/configfilesfileops.h"
#include "framework_app/core/appglobals.h"
#include "framework_app/logger/guardedlogger.h"
#include "framework_app/logger/qellogger.h"
#include "framework_app/paths/apppaths.h"
#include "framework_app/setupinfo/enrolmentwait.h"
#include "framework_app/webservices/tlssettings.h"
#include "winapi/paths.h"

namespace {

// Console runs log to the console. Service runs log to a file whose path comes from
// g_configFilePaths, which InitializeAppPaths must have set first.
std::shared_ptr<App::Utils::IAppLoggerInterface> CreateAppLogger(const AppRunOptions& options) {
    if (options.runAsService == 0) return App::Utils::CreateConsoleLogger(options.logLevel);
    const std::string logFile = QelApp::Utils::GetLogFilePath(*QelApp::Utils::g_configFilePaths);
    // Poco's file channel works on host paths.
    const std::string hostPath = WinApi::ToHostPath(std::string_view(logFile));
    // An empty converted path fails the set-up, with the unresolved path in the message, before
    // any logger of this run is published.
    if (hostPath.empty())
        throw std::runtime_error("Failed to resolve the log file path: " + logFile);
    return App::Utils::CreateFileLogger(options.logLevel, hostPath);
}

}  // namespace

// The order is fixed by the dependencies: the paths give the directory to lock and the log path,
// the logger exists before the components that capture it, and the enrolment wait uses what the
// components created.
void InitializeAgent(const AppRunOptions& options) {
    QelApp::Utils::InitializeAppPaths(options);
    // Before the log: a second agent on this install must not rotate the first one's log.
    LockInstall(QelApp::Utils::g_configFilePaths->ConfigDirectory());
    PublishLogger(CreateAppLogger(options));
    CreateComponents(options);
    g_logger->Force("SETUP", "Agent Version : " + FormatVersionString(kAgentVersion));

    // The sources hold raw pointers into the globals assigned just above.
    EnrolmentSources sources;
    sources.paths = QelApp::Utils::g_configFilePaths.get();
    sources.handler = g_configFilesHandler.get();
    sources.logger = g_logger.get();
    sources.settings = g_webServiceSettings.get();
    sources.setupInfo = &g_agentSetupInfo;
    // Blocks, retrying at the enrolment interval, until enrolment completes or the application
    // manager's running flag is cleared, so it must come after PublishAppManager has run.
    WaitForEnrolment(sources, g_appManager->RunningFlag(), Timings().enrolmentRetry);
}

void CreateComponents(const AppRunOptions& options) {
    // Created first, since the process-control handler, the process manager and the command
    // watcher all take it by reference.
    g_fileMetaCache = std::make_shared<QelApp::FileCache::FileMetaCache>();
    // The callback holds its own copy of g_logger as it is at this moment and drops the warning if
    // that copy is empty.
    g_fileMetaCache->SetWarning([logger = g_logger](const std::string& message) {
        if (logger) logger->Warning("FILE_OPS", message);
    });
    g_cryptoOps = Framework::Crypto::MakeCryptoOps();
    g_procOps = Framework::HostProcessWin::MakeProcOps();
    g_fileOps = Framework::HostFileWin::MakeFileOps();
    g_hostOps = Framework::HostWin::MakeHostOps();
    g_networkOps = Framework::HostNetWin::MakeNetworkOps();
    // The application manager gets a raw pointer to the crypto operations, so g_cryptoOps is
    // assigned before it.
    PublishAppManager(std::make_shared<App::Utils::AppManager>(g_cryptoOps.get()));
    g_cmdWatcherSettings = std::make_shared<QelApp::CmdWatcher::CommandWatcherSettingsHandler>();
    CreateWebServices(g_fileOps);
    CreateConfigFilesHandler(g_fileOps.get(), g_cryptoOps.get(), options.encryptedConfig);
    // Must follow CreateWebServices and the host and process operations, whose globals it copies.
    CreatePerfStatsHandler();
    // Takes g_qelWebServices by reference, so CreateWebServices has to run before this.
    g_trustMgrServiceOps =
        std::make_shared<Qel::Trust::TrustMgrJsonServiceOpsDefaultImpl>(*g_qelWebServices);
    // Its fetch thread runs from here on. Until the thread has left it reads the
    // application manager, which therefore outlives the trust manager whatever order
    // the process-wide objects are released in at exit.
    g_trustMgr = std::shared_ptr<Qel::Trust::TrustMgr>(
        new Qel::Trust::TrustMgr(*g_appManager, *g_trustMgrServiceOps),
        [appManager = g_appManager](Qel::Trust::TrustMgr* trustMgr) { delete trustMgr; });
    // Then the process-control handler (observing the trust manager) and the process
    // manager, in this order.
    CreateProcessManager();
    // Each global is also parked in the keep-alive list, so none is destroyed when the globals
    // themselves are released at exit while a worker thread may still use it.
    for (const std::shared_ptr<const void>& component :
         std::initializer_list<std::shared_ptr<const void>>{g_logger,
                                                            g_fileMetaCache,
                                                            g_cryptoOps,
                                                            g_procOps,
                                                            g_fileOps,
                                                            g_hostOps,
                                                            g_appManager,
                                                            g_cmdWatcherSettings,
                                                            g_webServiceSettings,
                                                            g_qelWebServicesOps,
                                                            g_appWebServices,
                                                            g_qelWebServices,
                                                            g_configFilesHandler,
                                                            g_trustMgrServiceOps,
                                                            g_trustMgr,
                                                            g_networkOps,
                                                            g_perfStatsHandler,
                                                            g_procControlHandler,
                                                            g_processMgr,
                                                            QelApp::Utils::g_appPathManager,
                                                            QelApp::Utils::g_configFilePaths}) {
        KeepUntilProcessEnd(component);
    }
}

void CreatePerfStatsHandler() {
    // The main loop and the dump command may publish until the process ends: the
    // handler keeps the operations and the REST client it works on.
    auto hostOps = g_hostOps;
    auto procOps = g_procOps;
    auto rest = g_qelWebServices;
    // The handler keeps plain references; the copies captured by the deleter are what keep the
    // host and process operations and the REST client alive until the handler is deleted.
    g_perfStatsHandler = std::shared_ptr<Qel::SysInsights::QelPerfStatsHandler>(
        new Qel::SysInsights::QelPerfStatsHandler(*hostOps, *procOps, *rest),
        [hostOps, procOps, rest](Qel::SysInsights::QelPerfStatsHandler* handler) {
            delete handler;
        });
}

void CreateProcessManager() {
    // Each component's threads use its collaborators until the component is destroyed,
    // which may come after their globals at process exit: the component keeps them.
    auto appManager = g_appManager;
    auto logger = g_logger;
    auto procOps = g_procOps;
    auto networkOps = g_networkOps;
    auto fileOps = g_fileOps;
    auto cryptoOps = g_cryptoOps;
    auto cache = g_fileMetaCache;
    auto trustMgr = g_trustMgr;
    auto webServices = g_qelWebServices;
    // The nine copies captured by the deleter are released only after the handler, so its threads
    // never see a collaborator destroyed under them.
    g_procControlHandler = std::shared_ptr<Qel::Policy::ProControlHandler>(
        new Qel::Policy::ProControlHandler(*appManager, *logger, *procOps, *networkOps, *fileOps,
                                           *cryptoOps, *cache, *trustMgr, *webServices),
        [appManager, logger, procOps, networkOps, fileOps, cryptoOps, cache, trustMgr,
         webServices](Qel::Policy::ProControlHandler* handler) { delete handler; });
    // The handler must be complete before it is registered here and before the process manager
    // takes it as its sink below.
    trustMgr->AddTrustObserver(*g_procControlHandler);
    // A stop posts the alerts it decided before the agent ends.
    SetStopWork([handler = std::weak_ptr(g_procControlHandler)] {
        // Only a weak pointer is held, so the stop work does not itself keep the handler alive;
        // once the handler is gone the stop does nothing.
        if (const auto held = handler.lock()) held->Stop();
    });
    // A second owning copy, captured by the manager's deleter, keeps the handler alive as long as
    // the process manager that notifies it.
    auto sink = g_procControlHandler;
    g_processMgr = std::shared_ptr<Qel::Process::ProcessMgr>(
        new Qel::Process::ProcessMgr(*appManager, *procOps, *fileOps, *cache, *cryptoOps, *logger,
                                     *sink),
        [appManager, procOps, fileOps, cache, cryptoOps, logger,
         sink](Qel::Process::ProcessMgr* mgr) { delete mgr; });
}

void CreateWebServices(const std::shared_ptr<Framework::HostFile::IFileOpsInterface>& fileOps) {
    g_webServiceSettings = App::WebServices::MakeWebServiceSettings();
    // The identity is read from g_agentSetupInfo at each call, not now: the enrolment wait fills
    // it only after the components exist.
    g_qelWebServicesOps = Qel::WebServices::MakeQelWebServicesOps([] {
        const auto setup = g_agentSetupInfo.Load();
        return Qel::WebServices::EnrolmentIdentity{setup->tenant, setup->deviceId, setup->authKey};
    });
    // One TLS value configures the client and the server-verification warning below.
    const App::WebServices::TlsSettings tls = App::WebServices::TlsSettingsFromEnvironment();
    g_appWebServices = App::WebServices::GetAppWebServices(
        [fileOps](const std::string& path) { fileOps->RemovePath(path); }, tls);
    // The warning is skipped when no logger is published.
    if (g_logger) App::WebServices::WarnIfServerNotVerified(*g_logger, tls);
    g_qelWebServices = Qel::WebServices::MakeQelWebServices(
        g_webServiceSettings.get(), g_appWebServices.get(), g_qelWebServicesOps.get());
}

namespace {

// The key file lies below the product directory in both modes; a program that is
// not installed below a "bin" directory has none and needs the variable.
std::string ProductDirectoryForKey() {
    // Any exception while locating the executable gives an empty directory instead of failing
    // here; ConfigKeyFilePath receives that empty string as it is.
    try {
        return QelApp::UtilsWin::ProductDirectoryOf(QelApp::UtilsWin::CurrentExecutablePath());
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

void CreateConfigFilesHandler(Framework::HostFile::IFileOpsInterface* fileOps,
                              Framework::Crypto::ICryptoOpsInterface* cryptoOps,
                              bool encryptedConfig) {
    std::unique_ptr<App::Utils::IConfigFilesFileOps> ops;
    // Only the encrypting variant loads the key file, so a run with plain configuration files
    // needs none.
    if (encryptedConfig) {
        const auto cipher = Framework::Crypto::LoadCipherSettingsFile(
            Framework::Crypto::ConfigKeyFilePath(ProductDirectoryForKey()));
        ops = std::make_unique<App::Utils::ConfigFilesCryptoOps>(
            cipher, Framework::Crypto::kEncodingBase64NoLf, fileOps, cryptoOps);
    } else {
        ops = std::make_unique<App::Utils::ConfigFilesFileOps>(fileOps);
    }
    // Errors go through the logger returned by SharedLogger at each call, not one captured now, so
    // a logger published later is still used.
    g_configFilesHandler = std::make_shared<App::Utils::ConfigFilesHandler>(
        std::move(ops), [](const std::string& line) {
            App::Utils::LogQuietly(SharedLogger().get(),
                                   [&](auto& log) { log.Error("CONFIG", line); });
        });
}
