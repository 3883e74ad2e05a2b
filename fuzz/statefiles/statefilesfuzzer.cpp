// Feeds arbitrary text to the layer's JSON state files (the first byte picks the
// file), then calls the functions that read each. Every outcome but a crash, a leak
// or undefined behaviour is fine.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "framework/windows/fileops/winfileops.h"
#include "fuzz/support/fuzzstate.h"
#include "winapi/deviceio.h"
#include "winapi/faults.h"
#include "winapi/handles.h"
#include "winapi/modules.h"

using namespace WinApi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const kFiles[] = {"faults.json", "libraries.json", "signatures.json",
                                         "disks.json"};
    const auto& dir = FuzzSupport::StateDir();
    for (const char* name : kFiles) std::filesystem::remove(dir / name);
    const std::size_t which = data[0] % 4;
    FuzzSupport::WriteBytes(dir / kFiles[which], data + 1, size - 1);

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
