#pragma once

#include <functional>
#include <string>

#include "framework_app/paths/apprunoptions.h"
#include "framework_app/paths/qelapppathmanager.h"

namespace QelApp::UtilsWin {

// Full path of the running executable (UTF-8, Windows form).
using ExecutablePathSource = std::function<std::string()>;

// The running executable's path, as the process operations give it (normalised: upper
// case, backslashes).
std::string CurrentExecutablePath();

// The product directory of an executable: the part of its path before the first
// "bin" component, upper case with backslashes, ending in one. Throws
// "Failed to fetch product directory." when there is no such component.
std::string ProductDirectoryOf(const std::string& executablePath);

// A service derives its directories from the executable's path (the part before the
// first "bin" component is the product directory); a console run given a configuration
// directory takes it from the options and has no binaries or logs directory, one
// without derives all three as the service does.
class WinQelAppPathManager : public QelApp::Utils::QelAppPathManager {
public:
    explicit WinQelAppPathManager(
        const AppRunOptions& options,
        const ExecutablePathSource& executablePath = CurrentExecutablePath);

    std::string GetBinDirectory() override { return binDirectory; }
    std::string GetConfigDirectory() override { return configDirectory; }
    std::string GetLogsDirectory() override { return logsDirectory; }

private:
    std::string binDirectory;
    std::string configDirectory;
    std::string logsDirectory;
};

}  // namespace QelApp::UtilsWin
