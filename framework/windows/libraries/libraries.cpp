/*
 * Loads system libraries by their full path in the system directory and binds named exports into
 * the function tables; it also releases handles held in slots. SystemDirectoryOrEmpty turns a
 * throwing directory lookup into an empty string, and both loaders treat that as a reason to bind
 * nothing. The three Release functions follow one pattern: close the slot only when
 * IsClosableHandle agrees, then null it, so releasing twice does nothing.
 */
#include <exception>
#include <string>

#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/libraries/releasehandles.h"
#include "framework/windows/libraries/runtimelibraries.h"
#include "winapi/handles.h"
#include "winapi/modules.h"
#include "winapi/sysinfo.h"

using namespace WinApi;

namespace Framework::WinUtils {

namespace {

// The system directory with a trailing backslash, empty when it cannot be read.
std::u16string SystemDirectoryOrEmpty() {
    try {
        return Framework::HostFileWin::GetSystemDirectoryPath();
    } catch (const std::exception&) {
        // Swallowing the exception keeps the loaders from throwing, as their declarations promise.
        return {};
    }
}

template <class Pointer>
void Bind(HMODULE module, const char* name, Pointer& entry) {
    // GetProcAddress gives null for an export the library lacks, so that table entry reads as not
    // available.
    entry = reinterpret_cast<Pointer>(GetProcAddress(module, name));
}

HMODULE LoadSystemLibrary(const std::u16string& directory, const char16_t* fileName) {
    const std::u16string path = directory + fileName;
    // With an absolute path, LOAD_WITH_ALTERED_SEARCH_PATH makes the loader resolve the library's
    // own dependencies from the system directory rather than from the application's directory.
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace

void LoadWtsApi(WtsApiTable& table) {
    const std::u16string directory = SystemDirectoryOrEmpty();
    // With no directory, no library is loaded and every entry keeps the value the caller gave it.
    if (directory.empty()) return;
    HMODULE module = LoadSystemLibrary(directory, u"wtsapi32.dll");
    if (module == nullptr) return;
    Bind(module, "WTSEnumerateSessionsW", table.WTSEnumerateSessionsW);
    Bind(module, "WTSQuerySessionInformationW", table.WTSQuerySessionInformationW);
    Bind(module, "WTSRegisterSessionNotification", table.WTSRegisterSessionNotification);
    Bind(module, "WTSUnRegisterSessionNotification", table.WTSUnRegisterSessionNotification);
    Bind(module, "WTSFreeMemory", table.WTSFreeMemory);
}

void LoadNetworkApis(NetworkApiTable& table) {
    const std::u16string directory = SystemDirectoryOrEmpty();
    if (directory.empty()) return;
    // Each library is bound on its own terms, so a missing wlanapi.dll still lets the two
    // iphlpapi.dll entries bind.
    if (HMODULE wlan = LoadSystemLibrary(directory, u"wlanapi.dll")) {
        Bind(wlan, "WlanOpenHandle", table.WlanOpenHandle);
        Bind(wlan, "WlanEnumInterfaces", table.WlanEnumInterfaces);
        Bind(wlan, "WlanGetNetworkBssList", table.WlanGetNetworkBssList);
        Bind(wlan, "WlanGetAvailableNetworkList", table.WlanGetAvailableNetworkList);
        Bind(wlan, "WlanScan", table.WlanScan);
        Bind(wlan, "WlanQueryInterface", table.WlanQueryInterface);
        Bind(wlan, "WlanFreeMemory", table.WlanFreeMemory);
        Bind(wlan, "WlanCloseHandle", table.WlanCloseHandle);
    }
    if (HMODULE ipHelper = LoadSystemLibrary(directory, u"iphlpapi.dll")) {
        Bind(ipHelper, "NotifyAddrChange", table.NotifyAddrChange);
        Bind(ipHelper, "CancelIPChangeNotify", table.CancelIPChangeNotify);
    }
}

void ReleaseHandle(HANDLE& slot) {
    if (IsClosableHandle(slot)) CloseHandle(slot);
    // Nulling the slot in every case makes a later release of the same slot a no-op.
    slot = nullptr;
}

void ReleaseRegistryKey(HKEY& slot) {
    if (IsClosableHandle(slot)) RegCloseKey(slot);
    slot = nullptr;
}

void ReleaseServiceHandle(SC_HANDLE& slot) {
    if (IsClosableHandle(slot)) CloseServiceHandle(slot);
    slot = nullptr;
}

}  // namespace Framework::WinUtils
