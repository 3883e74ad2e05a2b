// Feeds arbitrary disk images to the partition-table reader behind the drive-layout
// control, through the layer and through the agent's partition reader. Every outcome
// but a crash, a leak or undefined behaviour is fine.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "framework/windows/ntpath/ntpath.h"
#include "fuzz/support/fuzzstate.h"
#include "winapi/deviceio.h"
#include "winapi/handles.h"

using namespace WinApi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& dir = FuzzSupport::StateDir();
    static const bool mapped = [&] {
        const std::string map = "{\"90\": \"" + (dir / "disk.img").string() + "\"}";
        FuzzSupport::WriteBytes(dir / "disks.json",
                                reinterpret_cast<const std::uint8_t*>(map.data()), map.size());
        return true;
    }();
    (void)mapped;
    FuzzSupport::WriteBytes(dir / "disk.img", data, size);

    HANDLE disk = OpenDevice(u"PHYSICALDRIVE90", 0x80000000u);
    if (disk != nullptr && disk != INVALID_HANDLE_VALUE) {
        // A small buffer first, so the more-data answer is taken too.
        for (DWORD bytes : {48u, 4096u, 65536u}) {
            std::vector<unsigned char> out(bytes);
            DWORD returned = 0;
            if (DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, out.data(), bytes,
                                &returned, nullptr))
                break;
        }
        CloseHandle(disk);
    }
    try {
        Framework::HostFileWin::ReadDiskPartitions(u"\\\\.\\PHYSICALDRIVE90");
    } catch (const std::exception&) {
    }
    return 0;
}
