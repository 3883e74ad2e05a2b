#pragma once

#include <memory>
#include <string>

#include "framework/startup/istartupopsinterface.h"
#include "framework/windows/fileops/winfileops.h"
#include "winapi/registry.h"

namespace Framework::HostStartupWin {

// A machine-wide key holding Run and RunOnce, in one registry view.
struct RunKeyEntry {
    WinApi::HKEY root = nullptr;
    std::u16string openPath;
    std::u16string reportPath;
    WinApi::DWORD viewFlags = 0;
};

// A user's key holding Run and RunOnce, below HKEY_USERS.
struct UserRunKeyEntry {
    WinApi::HKEY root = nullptr;
    std::u16string keyPath;
    std::u16string sid;
    std::u16string userName;
    std::u16string domain;
    WinApi::DWORD viewFlags = 0;
};

class WinStartupOps : public Framework::HostStartup::IStartupOpsInterface {
public:
    // Every item found is returned; maxItems is not applied.
    Framework::HostStartup::StartupItemsInfo GetRegistryStartupItems(
        std::uint32_t maxItems) override;
    Framework::HostStartup::StartupItemsInfo GetFolderStartupItems(std::uint32_t maxItems) override;

private:
    Framework::HostFileWin::WinFileOps m_fileOps;
};

std::shared_ptr<Framework::HostStartup::IStartupOpsInterface> MakeStartupOps();

// Target path and description of a shortcut, both set only when every step succeeds.
// Resolves without user interface, search or link tracking. Throws std::runtime_error.
void ResolveShellLink(const std::u16string& linkPath, std::u16string& targetPath,
                      std::u16string& description);

}  // namespace Framework::HostStartupWin
