/*
 * Builds the process-wide path manager from the run options and the executable path. It then
 * derives the configuration file paths from the manager's config and logs directories and the
 * encryptedConfig flag.
 */
#include "framework_app/paths/apppaths.h"

namespace QelApp::Utils {

std::shared_ptr<QelAppPathManager> g_appPathManager;
std::shared_ptr<Qel::Utils::QelConfigFilePaths> g_configFilePaths;

void InitializeAppPaths(const AppRunOptions& options,
                        const QelApp::UtilsWin::ExecutablePathSource& executablePath) {
    g_appPathManager =
        std::make_shared<QelApp::UtilsWin::WinQelAppPathManager>(options, executablePath);
    const std::string logs = g_appPathManager->GetLogsDirectory();
    const std::string config = g_appPathManager->GetConfigDirectory();
    g_configFilePaths =
        std::make_shared<Qel::Utils::QelConfigFilePaths>(config, logs, options.encryptedConfig);
}

std::string GetLogFilePath(const QelAppConfigFilePaths& paths) {
    // No separator is added, so LogsDirectory must already end with one.
    return paths.LogsDirectory() + "qel_logs.txt";
}

}  // namespace QelApp::Utils
