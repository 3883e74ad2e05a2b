#include "framework_app/paths/winqelapppathmanager.h"

#include <stdexcept>
#include <string>

#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/procops/winprocops.h"

namespace QelApp::UtilsWin {

using Framework::HostFileWin::ToBackslashes;

namespace {

// Works on its own copy, so the caller's string is left as passed.
std::string WithBackslashes(std::string text) {
    ToBackslashes(text);
    return text;
}

}  // namespace

std::string CurrentExecutablePath() {
    return Framework::HostProcessWin::MakeProcOps()->GetCurrentProcessPath();
}

std::string ProductDirectoryOf(const std::string& executablePath) {
    const std::string executable = WithBackslashes(executablePath);
    const std::string search = WithBackslashes("\\bin\\");
    const auto at = executable.find(search);
    // A path without \bin\, or one that starts with it, has no product part to cut. For example,
    // C:\Prod\bin\app.exe gives C:\Prod\, while \bin\app.exe throws.
    if (at == std::string::npos || at == 0) {
        throw std::runtime_error("Failed to fetch product directory.");
    }
    std::string product = executable.substr(0, at);
    if (product.back() != '\\') product += "\\";
    return product;
}

WinQelAppPathManager::WinQelAppPathManager(const AppRunOptions& options,
                                           const ExecutablePathSource& executablePath) {
    // A console run without a configuration directory uses the install's, as the service.
    if (options.runAsService == 0 && !options.configDir.empty()) {
        // The option's path is kept as given apart from a trailing separator; binDirectory and
        // logsDirectory stay empty on this branch.
        std::string config = options.configDir;
        if (config.back() != '\\') config += "\\";
        configDirectory = WithBackslashes(config);
        return;
    }
    const std::string product = ProductDirectoryOf(executablePath());
    binDirectory = WithBackslashes(product + "bin\\");
    configDirectory = WithBackslashes(product + "config\\");
    logsDirectory = WithBackslashes(product + "logs\\");
}

}  // namespace QelApp::UtilsWin
