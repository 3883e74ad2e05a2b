/*
 * Checks the volume layer against the host. It compares the enumerated volumes with block-device
 * mounts in /proc/self/mountinfo and checks name formats, the size protocol for mount paths,
 * device names, and volume extents against sysfs. It checks drive-layout requests on disk images
 * that disks.json maps in a state directory set through TempDir. It also checks that
 * VolumesFromMountInfo keeps each volume's device number while other mounts in the text change.
 */
#include "winapi/volumes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tests/winapi/testutil/diskimage.h"
#include "tests/winapi/testutil/fifo.h"
#include "tests/winapi/testutil/sysblock.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/deviceio.h"
#include "winapi/faults.h"
#include "winapi/files.h"
#include "winapi/utf.h"

using namespace WinApi;

namespace {

// The loop ends only when FindNextVolumeW fails, so that failure must be ERROR_NO_MORE_FILES, and
// the handle must close cleanly. If the first call fails, the result is empty.
std::vector<std::u16string> EnumerateNames() {
    std::vector<std::u16string> names;
    WCHAR buffer[MAX_PATH];
    HANDLE h = FindFirstVolumeW(buffer, MAX_PATH);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        names.push_back(buffer);
    } while (FindNextVolumeW(h, buffer, MAX_PATH));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindVolumeClose(h));
    return names;
}

}  // namespace

// The awk script prints field 3 (major:minor) and field 5 (mount point) of each mount whose major
// number is not 0, or whose mount point is "/". Only entries whose mount point is a directory are
// kept, and both sides are compared as sets of "major:minor" strings.
TEST(Volumes, MatchTheBlockDeviceMountsOfMountinfo) {
    // Independent view: the distinct device numbers of block-device mounts, plus the root.
    const std::string listing = TestUtil::Run(
        "awk '{split($3,d,\":\"); if (d[1] != 0 || $5 == \"/\") print $3, $5}' "
        "/proc/self/mountinfo");
    std::set<std::string> devices;
    std::istringstream lines(listing);
    for (std::string device, mountPoint; lines >> device >> mountPoint;) {
        // File bind-mounts are no volumes.
        if (std::filesystem::is_directory(mountPoint)) devices.insert(device);
    }
    const auto volumes = ListVolumes();
    std::set<std::string> ours;
    for (const auto& v : volumes)
        ours.insert(std::to_string(v.major) + ":" + std::to_string(v.minor));
    EXPECT_EQ(ours, devices);
    ASSERT_FALSE(volumes.empty());
    // The root mount must come first, which the other tests rely on when they use volumes[0].
    EXPECT_EQ(volumes[0].mountPoints.front(), "/");

    const auto names = EnumerateNames();
    ASSERT_EQ(names.size(), volumes.size());
    const std::regex form(
        R"(\\\\\?\\Volume\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}\\)");
    for (const auto& n : names) EXPECT_TRUE(std::regex_match(Utf16To8(n), form)) << Utf16To8(n);
    // A second enumeration must give the same names in the same order.
    EXPECT_EQ(EnumerateNames(), names);  // stable
}

TEST(Volumes, MountPathsFollowTheSizeProtocol) {
    const auto names = EnumerateNames();
    ASSERT_FALSE(names.empty());
    WCHAR tiny[2];
    DWORD needed = 0;
    // Two characters are too few, so the call fails with ERROR_MORE_DATA and writes the required
    // size into needed. A buffer of exactly that size then succeeds.
    EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(names[0].c_str(), tiny, 2, &needed));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    std::vector<WCHAR> buffer(needed);
    ASSERT_TRUE(GetVolumePathNamesForVolumeNameW(names[0].c_str(), buffer.data(), needed, &needed));
    EXPECT_EQ(std::u16string(buffer.data()), u"C:\\");
    // The list ends with a nul in its last counted element.
    EXPECT_EQ(buffer[needed - 1], u'\0');

    WCHAR device[MAX_PATH];
    const std::u16string volumeName = names[0].substr(4, names[0].size() - 5);
    ASSERT_GT(QueryDosDeviceW(volumeName.c_str(), device, MAX_PATH), 0u);
    EXPECT_EQ(std::u16string(device), u"\\Device\\HarddiskVolume1");
    EXPECT_EQ(QueryDosDeviceW(u"Volume{00000000-0000-0000-0000-000000000000}", device, MAX_PATH),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Volumes, RootVolumeExtentMatchesSysfs) {
    const auto volumes = ListVolumes();
    ASSERT_FALSE(volumes.empty());
    const auto& root = volumes[0];
    const std::u16string device = u"\\\\.\\" + root.guidPath.substr(4, root.guidPath.size() - 5);
    HANDLE h = CreateFileW(device.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    VOLUME_DISK_EXTENTS extents{};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents,
                                    sizeof extents, &returned, nullptr);
    const auto expected = TestUtil::SysfsExtent(root.major, root.minor);
    // If SysfsExtent reports the device as not on a disk, the extents request must fail with
    // ERROR_INVALID_FUNCTION. Otherwise it must return exactly one extent with the sysfs start and
    // length.
    if (!expected.onDisk) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    } else {
        ASSERT_TRUE(ok) << GetLastError();
        ASSERT_EQ(extents.NumberOfDiskExtents, 1u);
        EXPECT_EQ(extents.Extents[0].StartingOffset.QuadPart, expected.start);
        EXPECT_EQ(extents.Extents[0].ExtentLength.QuadPart, expected.length);
    }
    CloseHandle(h);
}

TEST(DriveLayout, ReportsTheSizeNeededAndRawDisks) {
    // TempDir(true) sets QEL_WINAPI_STATE to this directory, and its disks.json maps drive numbers
    // 90 and 91 to the two image files.
    TestUtil::TempDir state(true);
    TestUtil::DiskImage gpt(state / "gpt.img", 4096);
    gpt.Gpt({{"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 2048, 4095, u"data"},
             {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 34, 2047, u"esp"}});
    gpt.Save();
    TestUtil::DiskImage raw(state / "raw.img", 64);
    raw.Save();
    state.Write("disks.json", "{\"90\": \"" + gpt.path() + "\", \"91\": \"" + raw.path() + "\"}");

    HANDLE h = CreateFileW(u"\\\\.\\PHYSICALDRIVE90", GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The buffers are uint64_t vectors so the layout structure can be read from them aligned. 100
    // bytes cannot hold the layout with two partitions.
    std::vector<std::uint64_t> small(100 / 8);
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, small.data(), 100,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<std::uint64_t> big(1024 / 8);
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, big.data(), 1024,
                                &returned, nullptr));
    const auto* layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(big.data());
    EXPECT_EQ(layout->PartitionStyle, PARTITION_STYLE_GPT);
    EXPECT_EQ(layout->PartitionCount, 2u);
    // The reported size is a 48-byte header plus one PARTITION_INFORMATION_EX per partition, here
    // two.
    EXPECT_EQ(returned, 48u + 2 * sizeof(PARTITION_INFORMATION_EX));
    // The first usable offset is 34 * 512, that is 17408 bytes.
    EXPECT_EQ(layout->Gpt.StartingUsableOffset.QuadPart, 34 * 512);
    // Volume requests are refused on a disk.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, big.data(),
                                 1024, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(h);

    h = CreateFileW(u"\\\\.\\PHYSICALDRIVE91", GENERIC_READ, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The same buffer is reused, so layout now shows the raw image's answer: raw style with no
    // partitions.
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, big.data(), 1024,
                                &returned, nullptr));
    EXPECT_EQ(layout->PartitionStyle, PARTITION_STYLE_RAW);
    EXPECT_EQ(layout->PartitionCount, 0u);
    CloseHandle(h);

    // Drive 92 is not listed in disks.json, so opening it fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(
        CreateFileW(u"\\\\.\\PHYSICALDRIVE92", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(DriveLayout, FaultInjectionFailsTheRequest) {
    TestUtil::TempDir state(true);
    TestUtil::DiskImage raw(state / "raw.img", 64);
    raw.Save();
    state.Write("disks.json", "{\"93\": \"" + raw.path() + "\"}");
    HANDLE h = CreateFileW(u"\\\\.\\PHYSICALDRIVE93", GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The fault is injected after the open, so only the drive-layout request fails, and it fails
    // with the injected error.
    Faults::Inject("DeviceIoControl", "", ERROR_ACCESS_DENIED);
    std::vector<std::uint64_t> big(1024 / 8);
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, big.data(), 1024,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Faults::Clear();
    CloseHandle(h);
}

// An image that is no regular file or block device is no disk, and opening one never waits
// for a writer.
TEST(DriveLayout, OnlyRegularFilesAndBlockDevicesAreDiskImages) {
    TestUtil::TempDir state(true);
    // disks.json points drive 94 at a fifo path, drive 95 at a directory and drive 96 at a
    // character device. Each must fail to open with ERROR_FILE_NOT_FOUND.
    std::filesystem::create_directory(state / "dir.img");
    state.Write("disks.json", "{\"94\": \"" + (state / "fifo.img") + "\", \"95\": \"" +
                                  (state / "dir.img") + "\", \"96\": \"/dev/null\"}");
    for (const char16_t* disk :
         {u"\\\\.\\PHYSICALDRIVE94", u"\\\\.\\PHYSICALDRIVE95", u"\\\\.\\PHYSICALDRIVE96"}) {
        const std::u16string name(disk);
        HANDLE h = nullptr;
        DWORD error = 0;
        // The lambda writes the handle and error through references, so both ways of opening feed
        // the same checks.
        const auto open = [&] {
            h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr);
            error = GetLastError();
        };
        // Drive 94's image is the fifo, so its open runs through ReturnsBesideFifo, which must
        // report true. The other drives open directly.
        if (name.back() == u'4') {
            ASSERT_TRUE(TestUtil::ReturnsBesideFifo(state / "fifo.img", open));
        } else {
            open();
        }
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << Utf16To8(name);
        EXPECT_EQ(error, ERROR_FILE_NOT_FOUND) << Utf16To8(name);
    }
}

// A volume keeps its number while other mounts come and go, and a bind mount of a
// subdirectory is no volume and no mount path of one.
TEST(Volumes, NumbersStayWhenOtherMountsComeAndGo) {
    // Each line uses the mountinfo layout: mount id, parent id, major:minor, root within the file
    // system, mount point, then options and source.
    const std::string root = "27 1 254:0 / / rw - ext4 /dev/vda rw\n";
    const std::string data = "40 27 251:1 / /data rw - ext4 /dev/qa1 rw\n";
    const std::string backup = "41 27 251:17 / /backup rw - xfs /dev/qb1 rw\n";
    const std::string usb = "42 27 251:33 / /media/usb rw - vfat /dev/qc1 rw\n";
    // This line has the same device as data but a root of /srv, so it is a bind of a subdirectory.
    const std::string bindOfData = "43 27 251:1 /srv /srv/www rw - ext4 /dev/qa1 rw\n";
    // This device appears only with a subdirectory root and has no whole mount.
    const std::string bindOnly = "44 27 251:49 /sub /mnt/part rw - ext4 /dev/qd1 rw\n";

    // Maps each mount point to the device name of the volume that lists it.
    auto numbers = [](const std::string& text) {
        std::map<std::string, std::u16string> byMount;
        for (const auto& v : VolumesFromMountInfo(text, false)) {
            for (const auto& mp : v.mountPoints) byMount[mp] = v.deviceName;
        }
        return byMount;
    };
    const auto before = numbers(root + data + backup);
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before.at("/"), u"\\Device\\HarddiskVolume1");
    EXPECT_NE(before.at("/data"), before.at("/backup"));

    // A new mount listed first, one gone, and then back: nothing else moves.
    const auto during = numbers(usb + root + backup + bindOfData + bindOnly);
    EXPECT_EQ(during.at("/"), u"\\Device\\HarddiskVolume1");
    EXPECT_EQ(during.at("/backup"), before.at("/backup"));
    EXPECT_EQ(during.count("/srv/www"), 0u);
    EXPECT_EQ(during.count("/mnt/part"), 0u);
    EXPECT_NE(during.at("/media/usb"), before.at("/data"));
    const auto after = numbers(root + data + backup + bindOfData);
    // When data returns, the mapping equals the first one, and the /srv/www bind still adds no
    // key.
    EXPECT_EQ(after, before);
}
