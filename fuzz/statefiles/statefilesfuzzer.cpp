// Feeds arbitrary text to the layer's state files (the first byte picks the file),
// then calls the functions that read each. Every outcome but a crash, a leak
// or undefined behaviour is fine.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/hostops/winhostops.h"
#include "framework/windows/logonops/winlogonops.h"
#include "framework/windows/netops/winnetworkops.h"
#include "framework/windows/serviceops/winserviceops.h"
#include "framework/windows/usergroupops/winusergroupops.h"
#include "fuzz/support/fuzzstate.h"
#include "winapi/deviceio.h"
#include "winapi/faults.h"
#include "winapi/handles.h"
#include "winapi/modules.h"

using namespace WinApi;

namespace {

// Stores that look at the modification time reread each input: every input gets a
// time of its own, however fast they come.
void StampNewTime(const std::filesystem::path& path) {
    static long counter = 1000000000;
    const struct timespec times[2] = {{++counter, 0}, {counter, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

template <typename Call>
void Quietly(Call call) {
    try {
        call();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const kFiles[] = {"faults.json",    "libraries.json", "signatures.json",
                                         "disks.json",     "services.json",  "wlan.json",
                                         "sessions.json",  "host.json",      "accounts/passwd",
                                         "accounts/group", "accounts/shadow"};
    constexpr std::size_t kCount = sizeof kFiles / sizeof kFiles[0];
    const auto& dir = FuzzSupport::StateDir();
    static const bool accounts = std::filesystem::create_directories(dir / "accounts");
    (void)accounts;
    for (const char* name : kFiles) std::filesystem::remove(dir / name);
    const std::size_t which = data[0] % kCount;
    const auto file = dir / kFiles[which];
    FuzzSupport::WriteBytes(file, data + 1, size - 1);
    StampNewTime(file);

    Faults::Check("CreateFileW", "C:\\x");
    Faults::Check("GetProcAddress");

    if (HMODULE module = LoadLibraryExW(u"wlanapi.dll", nullptr, 0)) {
        GetProcAddress(module, "WlanOpenHandle");
        FreeLibrary(module);
    }

    try {
        static auto fileOps = Framework::HostFileWin::MakeFileOps();
        fileOps->VerifyFileSignature("C:\\tools\\app.exe");
        fileOps->GetFileSignerInfo("C:\\tools\\app.exe");
    } catch (const std::exception&) {
    }

    // Reading only: nothing here starts, stops or changes a service.
    // Made once, but not while an injected fault makes them fail.
    static std::shared_ptr<Framework::HostService::IServiceOpsInterface> serviceOps;
    if (!serviceOps) Quietly([] { serviceOps = Framework::HostServiceWin::MakeServiceOps(); });
    if (serviceOps) {
        Quietly([] {
            for (const auto& service : serviceOps->EnumerateServices()) {
                Framework::HostService::ServiceInfo info;
                serviceOps->GetServiceDetails(service.name, info);
            }
        });
    }
    Quietly([] {
        Framework::HostNetWin::WinNetworkOps networkOps;
        networkOps.SetScanWait(0);
        networkOps.GetWlanInterfaces();
    });
    Quietly([] {
        auto logonOps = Framework::HostLogonWin::MakeLogonOps();
        logonOps->GetLogonSessions();
        logonOps->GetTerminalSessions();
    });
    // A missing accounts file is the host's own /etc file; reading all of them is slow, so
    // only when the input is one of them.
    if (std::string_view(kFiles[which]).starts_with("accounts/")) {
        Quietly([] {
            auto userGroupOps = Framework::HostUserGroupWin::MakeUserGroupOps();
            userGroupOps->GetLocalUsers(0, 0);
            userGroupOps->GetLocalGroups(0);
        });
    }
    static std::shared_ptr<Framework::Host::IHostOpsInterface> hostOps;
    if (!hostOps) Quietly([] { hostOps = Framework::HostWin::MakeHostOps(); });
    if (hostOps) {
        Quietly([] {
            hostOps->GetHostName();
            hostOps->GetUptimeInfo();
        });
    }

    PhysicalDisks();
    HANDLE disk = OpenDevice(u"PHYSICALDRIVE90", 0x80000000u);
    if (disk != nullptr && disk != INVALID_HANDLE_VALUE) {
        unsigned char out[4096];
        DWORD returned = 0;
        DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, out, sizeof out,
                        &returned, nullptr);
        CloseHandle(disk);
    }
    return 0;
}
