#include "framework_app/core/appglobals.h"

#include <mutex>

#include "framework_app/logger/guardedlogger.h"

std::shared_ptr<App::Utils::IAppLoggerInterface> g_logger;
std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> g_cryptoOps;
std::shared_ptr<Framework::HostFile::IFileOpsInterface> g_fileOps;
std::shared_ptr<App::Utils::AppManager> g_appManager;
std::shared_ptr<App::WebServices::WebServiceSettings> g_webServiceSettings;
std::shared_ptr<Qel::WebServices::IQelWebServicesOps> g_qelWebServicesOps;
std::shared_ptr<App::WebServices::AppWebServices> g_appWebServices;
std::shared_ptr<Qel::WebServices::QelWebServices> g_qelWebServices;
std::shared_ptr<App::Utils::ConfigFilesHandler> g_configFilesHandler;

namespace {

std::mutex& SingletonsMutex() {
    static std::mutex mutex;
    return mutex;
}

bool exitRequested = false;

}  // namespace

void PublishLogger(std::shared_ptr<App::Utils::IAppLoggerInterface> logger) {
    std::lock_guard lock(SingletonsMutex());
    // Every component logs through the guard: a failed write never throws at it.
    g_logger = App::Utils::GuardLogger(std::move(logger));
}

void PublishAppManager(std::shared_ptr<App::Utils::AppManager> appManager) {
    std::lock_guard lock(SingletonsMutex());
    g_appManager = std::move(appManager);
    // A pending request goes to the first manager published after it, and only to it;
    // publishing none (the end of a run) forgets it.
    if (exitRequested && g_appManager) g_appManager->RequestAppExit();
    exitRequested = false;
}

std::shared_ptr<App::Utils::IAppLoggerInterface> SharedLogger() {
    std::lock_guard lock(SingletonsMutex());
    return g_logger;
}

void RequestAgentExit() {
    std::lock_guard lock(SingletonsMutex());
    if (g_appManager) {
        g_appManager->ClearRunningFlag();
    } else {
        exitRequested = true;
    }
}

void WakeAgentWaiters() {
    std::lock_guard lock(SingletonsMutex());
    if (g_appManager) g_appManager->WakeStopWaiters();
}
