#include "framework_app/paths/winqelapppathmanager.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "framework/windows/fileops/winfileops.h"
#include "winapi/modules.h"
#include "winapi/utf.h"

namespace QelApp::UtilsWin {

using Framework::HostFileWin::ToBackslashes;

namespace {

std::string WithBackslashes(std::string text) {
    ToBackslashes(text);
    return text;
}

}  // namespace

std::string CurrentExecutablePath() {
    std::vector<WinApi::WCHAR> buffer(1024);
    for (;;) {
        const WinApi::DWORD length = WinApi::GetModuleFileNameW(
            nullptr, buffer.data(), static_cast<WinApi::DWORD>(buffer.size()));
        const WinApi::DWORD error = length == 0 ? WinApi::GetLastError() : 0;
        if (length == 0 && (error != WinApi::ERROR_INSUFFICIENT_BUFFER || buffer.size() > 65536)) {
            throw std::runtime_error("Failed to fetch the executable's path. Error Code: " +
                                     std::to_string(error));
        }
        if (length != 0 && length < buffer.size() - 1) {
            return WinApi::Utf16To8(std::u16string(buffer.data(), length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string ProductDirectoryOf(const std::string& executablePath) {
    const std::string executable = WithBackslashes(executablePath);
    const std::string search = WithBackslashes("\\bin\\");
    const auto at = executable.find(search);
    if (at == std::string::npos || at == 0) {
        throw std::runtime_error("Failed to fetch product directory.");
    }
    std::string product = executable.substr(0, at);
    if (product.back() != '\\') product += "\\";
    return product;
}

WinQelAppPathManager::WinQelAppPathManager(const AppRunOptions& options,
                                           const ExecutablePathSource& executablePath) {
    if (options.runAsService == 0) {
        std::string config = options.configDir;
        if (config.empty() || config.back() != '\\') config += "\\";
        configDirectory = WithBackslashes(config);
        return;
    }
    const std::string product = ProductDirectoryOf(executablePath());
    binDirectory = WithBackslashes(product + "bin\\");
    configDirectory = WithBackslashes(product + "config\\");
    logsDirectory = WithBackslashes(product + "logs\\");
}

}  // namespace QelApp::UtilsWin
