/*
 * Declares the process-wide path objects, the call that fills them and the helper that names the
 * log file.
 */
#pragma once

#include <memory>
#include <string>

#include "framework_app/paths/apprunoptions.h"
#include "framework_app/paths/qelapppathmanager.h"
#include "framework_app/paths/qelconfigfilepaths.h"
#include "framework_app/paths/winqelapppathmanager.h"

namespace QelApp::Utils {

// Process-wide objects, set once by InitializeAppPaths.
extern std::shared_ptr<QelAppPathManager> g_appPathManager;
extern std::shared_ptr<Qel::Utils::QelConfigFilePaths> g_configFilePaths;

// Each call replaces both globals. By default the executable path comes from
// CurrentExecutablePath.
void InitializeAppPaths(const AppRunOptions& options,
                        const QelApp::UtilsWin::ExecutablePathSource& executablePath =
                            QelApp::UtilsWin::CurrentExecutablePath);

// The logs directory followed by "qel_logs.txt".
std::string GetLogFilePath(const QelAppConfigFilePaths& paths);

}  // namespace QelApp::Utils
