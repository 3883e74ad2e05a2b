/*
 * Checks that the runtime loaders fill the WTS and network function tables from per-library
 * exports, and that the release helpers close handles, registry keys and service handles exactly
 * once. The fixture creates a temporary state directory, points QEL_WINAPI_STATE at it and
 * registers fake exports under wtsapi32.dll, wlanapi.dll and iphlpapi.dll. Tests may then write
 * libraries.json into that directory to mark a library absent or a function missing, or inject a
 * fault, before calling LoadWtsApi or LoadNetworkApis and comparing the bound addresses with the
 * fakes. TearDown clears faults and exports and removes the directory, so no test inherits
 * another's state.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "framework/windows/libraries/releasehandles.h"
#include "framework/windows/libraries/runtimelibraries.h"
#include "winapi/faults.h"
#include "winapi/handles.h"
#include "winapi/iphlpapi.h"
#include "winapi/modules.h"
#include "winapi/svcmgr.h"
#include "winapi/wlanapi.h"

using namespace Framework::WinUtils;
using namespace WinApi;

namespace {

// Sets the count to 3 so a test can call through the table and see that this fake, not some other
// function, was bound.
BOOL FakeEnumerateSessions(HANDLE, DWORD, DWORD, WTS_SESSION_INFOW**, DWORD* count) {
    *count = 3;
    return TRUE;
}
BOOL FakeQuerySession(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*) {
    return TRUE;
}
BOOL FakeRegister(HWND, DWORD) {
    return TRUE;
}
BOOL FakeUnregister(HWND) {
    return TRUE;
}
// Registered for both WTSFreeMemory and WlanFreeMemory, which share this signature, so both table
// entries are expected to equal &FakeFree.
void FakeFree(LPVOID) {}
DWORD FakeOpen(DWORD, LPVOID, DWORD*, HANDLE*) {
    return 0;
}
DWORD FakeEnumInterfaces(HANDLE, LPVOID, WLAN_INTERFACE_INFO_LIST**) {
    return 0;
}
DWORD FakeBssList(HANDLE, const GUID*, const DOT11_SSID*, DOT11_BSS_TYPE, BOOL, LPVOID,
                  WLAN_BSS_LIST**) {
    return 0;
}
DWORD FakeAvailable(HANDLE, const GUID*, DWORD, LPVOID, WLAN_AVAILABLE_NETWORK_LIST**) {
    return 0;
}
DWORD FakeScan(HANDLE, const GUID*, const DOT11_SSID*, const WLAN_RAW_DATA*, LPVOID) {
    return 0;
}
DWORD FakeQueryInterface(HANDLE, const GUID*, WLAN_INTF_OPCODE, LPVOID, DWORD*, LPVOID*,
                         WLAN_OPCODE_VALUE_TYPE*) {
    return 0;
}
DWORD FakeClose(HANDLE, LPVOID) {
    return 0;
}
// Tests only compare this function's address, never its return value.
DWORD FakeNotify(HANDLE*, OVERLAPPED*) {
    return 997;
}
BOOL FakeCancel(OVERLAPPED*) {
    return TRUE;
}

class RuntimeLibrariesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qel-libraries-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in the buffer in place, so afterwards pattern holds
        // the created directory's name; a null return means no directory exists and the test
        // stops.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // The directory is exported through QEL_WINAPI_STATE so the WinApi layer reads
        // libraries.json from this per-test location instead of a shared one.
        state_ = pattern;
        ::setenv("QEL_WINAPI_STATE", state_.c_str(), 1);
        // Faults and exports are cleared before registering, so nothing left by an earlier test
        // can change what the loaders bind.
        Faults::Clear();
        Modules::Clear();
        // Each export is keyed by library and function name; the loaders are expected to bind
        // exactly these addresses, which BindsEveryEntryFromTheSystemLibraries compares one by
        // one.
        Modules::AddTypedExport<PFN_WTSEnumerateSessionsW>("wtsapi32.dll", "WTSEnumerateSessionsW",
                                                           &FakeEnumerateSessions);
        Modules::AddTypedExport<PFN_WTSQuerySessionInformationW>(
            "wtsapi32.dll", "WTSQuerySessionInformationW", &FakeQuerySession);
        Modules::AddTypedExport<PFN_WTSRegisterSessionNotification>(
            "wtsapi32.dll", "WTSRegisterSessionNotification", &FakeRegister);
        Modules::AddTypedExport<PFN_WTSUnRegisterSessionNotification>(
            "wtsapi32.dll", "WTSUnRegisterSessionNotification", &FakeUnregister);
        Modules::AddTypedExport<PFN_WTSFreeMemory>("wtsapi32.dll", "WTSFreeMemory", &FakeFree);
        Modules::AddTypedExport<PFN_WlanOpenHandle>("wlanapi.dll", "WlanOpenHandle", &FakeOpen);
        Modules::AddTypedExport<PFN_WlanEnumInterfaces>("wlanapi.dll", "WlanEnumInterfaces",
                                                        &FakeEnumInterfaces);
        Modules::AddTypedExport<PFN_WlanGetNetworkBssList>("wlanapi.dll", "WlanGetNetworkBssList",
                                                           &FakeBssList);
        Modules::AddTypedExport<PFN_WlanGetAvailableNetworkList>(
            "wlanapi.dll", "WlanGetAvailableNetworkList", &FakeAvailable);
        Modules::AddTypedExport<PFN_WlanScan>("wlanapi.dll", "WlanScan", &FakeScan);
        Modules::AddTypedExport<PFN_WlanQueryInterface>("wlanapi.dll", "WlanQueryInterface",
                                                        &FakeQueryInterface);
        Modules::AddTypedExport<PFN_WlanFreeMemory>("wlanapi.dll", "WlanFreeMemory", &FakeFree);
        Modules::AddTypedExport<PFN_WlanCloseHandle>("wlanapi.dll", "WlanCloseHandle", &FakeClose);
        Modules::AddTypedExport<PFN_NotifyAddrChange>("iphlpapi.dll", "NotifyAddrChange",
                                                      &FakeNotify);
        Modules::AddTypedExport<PFN_CancelIPChangeNotify>("iphlpapi.dll", "CancelIPChangeNotify",
                                                          &FakeCancel);
    }
    // Undoes everything SetUp did, including removing the state directory together with any
    // libraries.json a test wrote.
    void TearDown() override {
        Faults::Clear();
        Modules::Clear();
        ::unsetenv("QEL_WINAPI_STATE");
        std::filesystem::remove_all(state_);
    }
    // Truncates before writing, so each call replaces the whole library state, e.g. {"absent":
    // [...]} or {"missing": {library: [functions]}}.
    void WriteState(const std::string& json) {
        std::ofstream(state_ / "libraries.json", std::ios::trunc) << json;
    }

    std::filesystem::path state_;
};

// Checks only the eight WLAN entries; NotifyAddrChange and CancelIPChangeNotify come from
// iphlpapi.dll and are checked separately.
bool AllWlanNull(const NetworkApiTable& t) {
    return !t.WlanOpenHandle && !t.WlanEnumInterfaces && !t.WlanGetNetworkBssList &&
           !t.WlanGetAvailableNetworkList && !t.WlanScan && !t.WlanQueryInterface &&
           !t.WlanFreeMemory && !t.WlanCloseHandle;
}

TEST_F(RuntimeLibrariesTest, BindsEveryEntryFromTheSystemLibraries) {
    WtsApiTable wts;
    LoadWtsApi(wts);
    ASSERT_NE(wts.WTSEnumerateSessionsW, nullptr);
    DWORD count = 0;
    // Calling through the pointer, not just comparing it, shows the bound entry really runs
    // FakeEnumerateSessions: count goes from 0 to 3.
    EXPECT_EQ(wts.WTSEnumerateSessionsW(nullptr, 0, 1, nullptr, &count), TRUE);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(wts.WTSQuerySessionInformationW, &FakeQuerySession);
    EXPECT_EQ(wts.WTSRegisterSessionNotification, &FakeRegister);
    EXPECT_EQ(wts.WTSUnRegisterSessionNotification, &FakeUnregister);
    EXPECT_EQ(wts.WTSFreeMemory, &FakeFree);

    NetworkApiTable net;
    LoadNetworkApis(net);
    EXPECT_EQ(net.WlanOpenHandle, &FakeOpen);
    EXPECT_EQ(net.WlanEnumInterfaces, &FakeEnumInterfaces);
    EXPECT_EQ(net.WlanGetNetworkBssList, &FakeBssList);
    EXPECT_EQ(net.WlanGetAvailableNetworkList, &FakeAvailable);
    EXPECT_EQ(net.WlanScan, &FakeScan);
    EXPECT_EQ(net.WlanQueryInterface, &FakeQueryInterface);
    EXPECT_EQ(net.WlanFreeMemory, &FakeFree);
    EXPECT_EQ(net.WlanCloseHandle, &FakeClose);
    EXPECT_EQ(net.NotifyAddrChange, &FakeNotify);
    EXPECT_EQ(net.CancelIPChangeNotify, &FakeCancel);
}

TEST_F(RuntimeLibrariesTest, AbsentWlanLibraryStillBindsAddressChangeFunctions) {
    // Marking wlanapi.dll absent must not stop iphlpapi.dll from binding: the eight WLAN entries
    // stay null while both address-change entries still point at the fakes.
    WriteState(R"({"absent": ["wlanapi.dll"]})");
    NetworkApiTable net;
    LoadNetworkApis(net);
    EXPECT_TRUE(AllWlanNull(net));
    EXPECT_EQ(net.NotifyAddrChange, &FakeNotify);
    EXPECT_EQ(net.CancelIPChangeNotify, &FakeCancel);
}

TEST_F(RuntimeLibrariesTest, MissingFunctionLeavesOnlyItsEntryNull) {
    // Only WTSRegisterSessionNotification is listed as missing, so only that entry may stay null
    // while the rest of wtsapi32.dll binds.
    WriteState(R"({"missing": {"wtsapi32.dll": ["WTSRegisterSessionNotification"]}})");
    WtsApiTable wts;
    LoadWtsApi(wts);
    EXPECT_EQ(wts.WTSRegisterSessionNotification, nullptr);
    EXPECT_NE(wts.WTSUnRegisterSessionNotification, nullptr);
    EXPECT_NE(wts.WTSEnumerateSessionsW, nullptr);
    EXPECT_NE(wts.WTSFreeMemory, nullptr);
}

TEST_F(RuntimeLibrariesTest, UnreadableSystemDirectoryLeavesEveryEntryNull) {
    // When GetSystemDirectoryW fails, both loaders must return without throwing and bind nothing
    // at all, not even the iphlpapi entries.
    Faults::Inject("GetSystemDirectoryW", "", ERROR_ACCESS_DENIED);
    WtsApiTable wts;
    NetworkApiTable net;
    EXPECT_NO_THROW(LoadWtsApi(wts));
    EXPECT_NO_THROW(LoadNetworkApis(net));
    EXPECT_EQ(wts.WTSEnumerateSessionsW, nullptr);
    EXPECT_EQ(wts.WTSFreeMemory, nullptr);
    EXPECT_TRUE(AllWlanNull(net));
    EXPECT_EQ(net.NotifyAddrChange, nullptr);
    EXPECT_EQ(net.CancelIPChangeNotify, nullptr);
}

// Empty HandleObject subtype whose lifetime a weak_ptr can watch to see when the handle
// registration drops it.
struct Tracked : HandleObject {};

TEST(ReleaseHandleTest, ClosesRealHandlesOnceAndSkipsNullAndInvalid) {
    // Null and INVALID_HANDLE_VALUE are not closed, yet the slot is still reset to nullptr in both
    // cases.
    for (HANDLE value : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        HANDLE slot = value;
        ReleaseHandle(slot);
        EXPECT_EQ(slot, nullptr);
    }
    auto object = std::make_shared<Tracked>();
    std::weak_ptr<Tracked> watch = object;
    // RegisterHandle takes ownership of the object; the returned HANDLE keeps it alive until the
    // handle is closed.
    HANDLE slot = RegisterHandle(std::move(object));
    ASSERT_FALSE(watch.expired());
    // After the first release the weak_ptr expires, showing the last reference was dropped; the
    // second call sees nullptr and must do nothing.
    ReleaseHandle(slot);
    EXPECT_EQ(slot, nullptr);
    EXPECT_TRUE(watch.expired()) << "the handle was closed";
    ReleaseHandle(slot);
    EXPECT_EQ(slot, nullptr);

    // Only zero and the all-ones value are rejected; their neighbours 1 and all-ones minus 1 count
    // as closable, so the check is by exact value, not by range.
    EXPECT_FALSE(IsClosableHandle(reinterpret_cast<void*>(0)));
    EXPECT_FALSE(IsClosableHandle(reinterpret_cast<void*>(~std::uintptr_t{0})));
    EXPECT_TRUE(IsClosableHandle(reinterpret_cast<void*>(~std::uintptr_t{0} - 1)));
    EXPECT_TRUE(IsClosableHandle(reinterpret_cast<void*>(1)));
}

TEST_F(RuntimeLibrariesTest, ReleaseRegistryKeyClosesAnOpenKeyOnce) {
    HKEY slot = nullptr;
    // The raw key value is kept in opened so a second, direct close can prove the release already
    // closed it.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &slot), 0);
    const HKEY opened = slot;
    ReleaseRegistryKey(slot);
    EXPECT_EQ(slot, nullptr);
    // ERROR_INVALID_HANDLE from closing the saved key shows ReleaseRegistryKey closed it; the
    // following release on the nulled slot must be a no-op.
    EXPECT_EQ(RegCloseKey(opened), static_cast<LSTATUS>(ERROR_INVALID_HANDLE)) << "already closed";
    ReleaseRegistryKey(slot);
    EXPECT_EQ(slot, nullptr);
}

TEST_F(RuntimeLibrariesTest, BindsTheLayersOwnNetworkFunctions) {
    // With no fake exports registered, LoadNetworkApis is expected to bind the WinApi layer's own
    // functions, whose addresses are compared below.
    Modules::Clear();
    NetworkApiTable net;
    LoadNetworkApis(net);
    EXPECT_EQ(net.WlanOpenHandle, &WinApi::WlanOpenHandle);
    EXPECT_EQ(net.WlanCloseHandle, &WinApi::WlanCloseHandle);
    EXPECT_EQ(net.WlanFreeMemory, &WinApi::WlanFreeMemory);
    EXPECT_EQ(net.NotifyAddrChange, &WinApi::NotifyAddrChange);
    EXPECT_EQ(net.CancelIPChangeNotify, &WinApi::CancelIPChangeNotify);
}

TEST_F(RuntimeLibrariesTest, ReleaseServiceHandleClosesAnOpenManagerOnce) {
    // Same rule as ReleaseHandle: null and INVALID_HANDLE_VALUE are skipped but the slot still
    // ends as nullptr.
    for (SC_HANDLE value : {static_cast<SC_HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        SC_HANDLE slot = value;
        ReleaseServiceHandle(slot);
        EXPECT_EQ(slot, nullptr);
    }
    SC_HANDLE slot = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(slot, nullptr);
    const SC_HANDLE opened = slot;
    ReleaseServiceHandle(slot);
    EXPECT_EQ(slot, nullptr);
    // A second CloseServiceHandle on the saved value must fail with ERROR_INVALID_HANDLE, proving
    // the release closed the manager exactly once.
    EXPECT_FALSE(CloseServiceHandle(opened)) << "already closed";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ReleaseHandleTest, GuardClosesItsHandleWhenAnExceptionLeavesTheScope) {
    auto object = std::make_shared<Tracked>();
    std::weak_ptr<Tracked> watch = object;
    try {
        // ScopedHandle's destructor runs during unwinding, so the object expires even though no
        // ReleaseHandle call appears in the code.
        ScopedHandle guard(RegisterHandle(std::move(object)));
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
