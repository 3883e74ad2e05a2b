/*
 * Tests the HostFileWin NT path helpers: the canonical forms from NormalizeNtPath, cutting
 * unquoted program paths where a file exists, long paths, volume enumeration and names, and
 * partition tables read from disk images. Images are mapped to PHYSICALDRIVE numbers by writing
 * disks.json into the state directory. Faults injected by function name and key make volume and
 * IOCTL calls fail with a chosen code. Error cases compare the full exception text, including that
 * code, through ErrorOf.
 */
#include "framework/windows/ntpath/ntpath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/winapi/testutil/diskimage.h"
#include "tests/winapi/testutil/sysblock.h"
#include "tests/winapi/testutil/errorof.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/volumes.h"

using namespace Framework::HostFileWin;
using Framework::WinUtils::Utf8ToWide;
using Framework::WinUtils::WideToUtf8;

namespace {

using TestUtil::ErrorOf;

// Applies ToBackslashesWide to a copy and returns it. Tests use the result as the expected form of
// a path.
std::u16string Upper(std::u16string s) {
    ToBackslashesWide(s);
    return s;
}

class NtPathTest : public ::testing::Test {
protected:
    // state receives disks.json, while dir holds the files and images a test creates.
    TestUtil::TempDir state{true};
    TestUtil::TempDir dir;
    WinFileOps ops;

    // Gives the Windows form of a path under dir through TestUtil::WinPath.
    std::u16string P(const std::string& name) const { return TestUtil::WinPath(dir / name); }
    std::u16string Normalize(const std::u16string& path, bool commandLine) const {
        return NormalizeNtPath(ops, path, commandLine);
    }
};

}  // namespace

TEST_F(NtPathTest, CanonicalFormsOfDevicePathsAndCommandLines) {
    // The expected outputs append to these directories without a separator, so they must end in a
    // backslash.
    const std::u16string win = ops.WindowsDirectory();
    const std::u16string sys = ops.SystemDirectory();
    const struct {
        std::u16string in;
        bool commandLine;
        std::u16string out;
    } cases[] = {
        {u"\\??\\C:\\Windows\\System32\\drivers\\x.sys", false,
         u"C:\\WINDOWS\\SYSTEM32\\DRIVERS\\X.SYS"},
        {u"\\SystemRoot\\System32\\drivers\\x.sys", false, win + u"SYSTEM32\\DRIVERS\\X.SYS"},
        {u"System32\\drivers\\x.sys", false, sys + u"DRIVERS\\X.SYS"},
        {u"\\Windows\\x.exe", false, win + u"X.EXE"},
        {u"\\Device\\Mup\\server\\share\\a.exe", false, u"\\\\SERVER\\SHARE\\A.EXE"},
        {u"\\Device\\LanmanRedirector\\server\\share\\a.exe", false, u"\\\\SERVER\\SHARE\\A.EXE"},
        {u"\\Device\\HarddiskVolume3\\Windows\\x.exe", false,
         u"\\DEVICE\\HARDDISKVOLUME3\\WINDOWS\\X.EXE"},
        {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\x", false,
         u"\\DEVICE\\HARDDISKVOLUMESHADOWCOPY1\\X"},
        {u"\"C:\\Program Files\\App\\app.exe\" -k", true, u"C:\\PROGRAM FILES\\APP\\APP.EXE"},
        {u"\"C:\\Program Files\\App\\app.exe\" -k", false, u"C:\\PROGRAM FILES\\APP\\APP.EXE"},
        {u"C:\\Windows\\system32\\svchost.exe -k LocalService", true,
         u"C:\\WINDOWS\\SYSTEM32\\SVCHOST.EXE"},
        {u"C:\\Windows\\system32\\svchost.exe -k LocalService", false,
         u"C:\\WINDOWS\\SYSTEM32\\SVCHOST.EXE -K LOCALSERVICE"},
        {u"\"C:\\no\\close -k", true, u"\"C:\\NO\\CLOSE -K"},
        {u"%SystemRoot%\\system32\\x.exe", false, win + u"SYSTEM32\\X.EXE"},
        {u"\\\\?\\UNC\\server\\share\\a.exe", false, u"\\\\SERVER\\SHARE\\A.EXE"},
        {u"\\\\?\\C:\\x\\y", false, u"C:\\X\\Y"},
        {u"c:/x/y", false, u"C:\\X\\Y"},
        {u"", false, u""},
    };
    // Compared as UTF-8 so that failure messages print readably.
    for (const auto& c : cases)
        EXPECT_EQ(WideToUtf8(Normalize(c.in, c.commandLine)), WideToUtf8(c.out))
            << WideToUtf8(c.in);
}

TEST_F(NtPathTest, UnquotedProgramPathsWithBlanksAreCutWhereAFileExists) {
    std::filesystem::create_directories(dir / "Program Files/Vendor");
    dir.Write("Program Files/Vendor/svc.exe", "x");
    const std::u16string program = P("Program Files\\Vendor\\svc.exe");
    // The program path with blanks exists, so the cut falls after svc.exe and the arguments are
    // dropped. Without arguments the whole path is kept.
    EXPECT_EQ(Normalize(program + u" -k x", true), Upper(program));
    EXPECT_EQ(Normalize(program, true), Upper(program));
    // Nothing exists: the first blank ends the program path.
    EXPECT_EQ(Normalize(P("No Such\\svc.exe -k"), true), Upper(P("No")));
}

TEST_F(NtPathTest, LongPathsNeedAnExistingFile) {
    dir.Write("Some File.txt", "x");
    // The result keeps the case of the input rather than the case stored on disk.
    EXPECT_EQ(ToLongPath(P("some file.txt")), P("some file.txt"));
    EXPECT_EQ(ToLongPath(u""), u"");
    // Empty input gives empty, but a missing file raises an error with code 2.
    EXPECT_EQ(ErrorOf([&] { ToLongPath(P("missing")); }),
              "Failed to fetch long path for the short path. Error Code: 2");
}

TEST_F(NtPathTest, VolumesAndTheirNames) {
    std::map<std::u16string, std::u16string> volumes;
    EnumerateVolumes(volumes);
    const auto listed = WinApi::ListVolumes();
    // EnumerateVolumes must hold every volume that WinApi::ListVolumes reports, keyed by GUID
    // path.
    ASSERT_EQ(volumes.size(), listed.size());
    const std::u16string root = listed[0].guidPath;
    ASSERT_EQ(volumes.count(root), 1u);
    // The first volume's value is its GUID path in the Upper form.
    EXPECT_EQ(volumes[root], Upper(root));

    std::list<std::u16string> paths;
    GetVolumeMountPaths(root, paths);
    ASSERT_FALSE(paths.empty());
    // The first volume must be mounted at C:\. PickDriveRoot takes the first plain drive root and
    // skips folder mount points, returning empty when there is none.
    EXPECT_EQ(paths.front(), u"C:\\");
    EXPECT_EQ(PickDriveRoot(paths), u"C:\\");
    EXPECT_EQ(PickDriveRoot({u"C:\\MNT\\DATA\\", u"D:\\"}), u"D:\\");
    EXPECT_EQ(PickDriveRoot({u"C:\\MNT\\"}), u"");
    EXPECT_EQ(ErrorOf([&] {
                  GetVolumeMountPaths(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\",
                                      paths);
              }),
              "Failed to fetch mount paths for the volume. Code: 2");

    EXPECT_EQ(VolumeNameFromGuidPath(u"\\\\?\\Volume{abc}\\"), u"Volume{abc}");
    // Each bad path lacks one part: the trailing backslash, the text between prefix and backslash,
    // or the prefix.
    for (const char16_t* bad : {u"\\\\?\\Volume{abc}", u"\\\\?\\\\", u"Volume{abc}\\"}) {
        EXPECT_EQ(ErrorOf([&] { VolumeNameFromGuidPath(bad); }), "Invalid volume path provided.");
    }
    // The root volume's DOS device is expected to be HarddiskVolume1.
    EXPECT_EQ(GetDosDeviceName(root), u"\\Device\\HarddiskVolume1");
    EXPECT_EQ(ErrorOf([&] {
                  GetDosDeviceName(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\");
              }),
              "Failed to fetch DOS Device name. Code: 2");
}

TEST_F(NtPathTest, VolumeAndDiskQueriesCarryTheSystemsCode) {
    TestUtil::DiskImage mbr(dir / "mbr.img", 4096);
    // A single MBR entry gives the image a readable table. The last line checks that it reads once
    // the faults are cleared.
    mbr.Mbr(0, {{0x07, 2048, 1024}});
    mbr.Save();
    // disks.json maps drive number 95 to this image, so \\.\PHYSICALDRIVE95 opens it.
    state.Write("disks.json", "{\"95\": \"" + mbr.path() + "\"}");
    const auto enumerate = [] {
        std::map<std::u16string, std::u16string> volumes;
        EnumerateVolumes(volumes);
    };
    const struct {
        const char* function;
        const char* key;
        std::function<void()> call;
        const char* error;
    } cases[] = {
        {"FindFirstVolumeW", "", enumerate,
         "Failed to fetch volumes. Fetching first volume failed. Code:5"},
        {"FindNextVolumeW", "", enumerate,
         "Failed to fetch volumes. Unexpected error returned. Code:5"},
        {"DeviceIoControl", "458832", [] { ReadDiskPartitions(u"\\\\.\\PHYSICALDRIVE95"); },
         "Failed to get disk partition information with IOCTL. Code: 5"},
    };
    for (const auto& c : cases) {
        // Each expected message carries 5, the injected code, so the helpers must put the code
        // they received into the text.
        WinApi::Faults::Inject(c.function, c.key, WinApi::ERROR_ACCESS_DENIED);
        EXPECT_EQ(ErrorOf(c.call), c.error);
        // Faults are cleared after each case so they do not leak into the next call or the final
        // read.
        WinApi::Faults::Clear();
    }
    EXPECT_EQ(ReadDiskPartitions(u"\\\\.\\PHYSICALDRIVE95").size(), 1u);
}

TEST_F(NtPathTest, RootVolumeExtentsOrTheDeviceError) {
    const auto root = WinApi::ListVolumes()[0];
    const auto expected = TestUtil::SysfsExtent(root.major, root.minor);
    // If the root volume is not on a disk, the extents query fails with code 1. Otherwise it must
    // give one extent whose start and length match SysfsExtent.
    if (!expected.onDisk) {
        EXPECT_EQ(ErrorOf([&] { GetVolumeDiskExtents(root.guidPath); }),
                  "Failed to get disk extents with IOCTL. Code: 1");
    } else {
        const auto extents = GetVolumeDiskExtents(root.guidPath);
        ASSERT_EQ(extents.size(), 1u);
        EXPECT_EQ(extents.front().startingOffset, expected.start);
        EXPECT_EQ(extents.front().extentLength, expected.length);
    }
    EXPECT_EQ(ErrorOf([&] {
                  GetVolumeDiskExtents(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\");
              }),
              "Failed to open volume handle. Code: 2");
}

TEST_F(NtPathTest, GptPartitionTableReadsBack) {
    TestUtil::DiskImage gpt(dir / "gpt.img", 8192);
    // 36 UTF-16 units fill a GPT name field, so the name must read back without truncation.
    const std::u16string fullName = u"abcdefghijklmnopqrstuvwxyz0123456789";  // all 36 units
    std::vector<TestUtil::GptPartition> parts = {
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 34, 2047, u"EFI system"},
        {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 2048, 4095, u"Basic data \u00E9"},
        {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", 4096, 5119, fullName},
    };
    // Five small partitions at 100-sector steps bring the count to eight.
    for (int i = 0; i < 5; ++i) {
        parts.push_back(
            {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", 5120u + i * 100u, 5199u + i * 100u, u"r"});
    }
    gpt.Gpt(parts);
    gpt.Save();
    state.Write("disks.json", "{\"95\": \"" + gpt.path() + "\"}");

    const auto partitions = ReadDiskPartitions(u"\\\\.\\PHYSICALDRIVE95");
    ASSERT_EQ(partitions.size(), 8u);  // more than the first 1024-byte buffer holds
    auto it = partitions.begin();
    EXPECT_EQ(it->partitionStyle, "GPT");
    EXPECT_EQ(it->partitionType, "EFI System Partition");
    EXPECT_EQ(it->name, "EFI system");
    EXPECT_EQ(it->partitionNumber, 1u);
    // Offsets and lengths are sector counts times 512. Entry 1 spans sectors 34 to 2047 inclusive,
    // which is 2014 sectors, giving a length of 2014*512.
    EXPECT_EQ(it->startingOffset, 34 * 512);
    EXPECT_EQ(it->length, 2014 * 512);
    ++it;
    EXPECT_EQ(it->partitionType, "Basic Data Partition");
    // The UTF-16 é comes back as the UTF-8 bytes C3 A9.
    EXPECT_EQ(it->name, "Basic data \xC3\xA9");
    EXPECT_EQ(it->startingOffset, 2048 * 512);
    EXPECT_EQ(it->length, 2048 * 512);
    ++it;
    // A type GUID with no known name gives an empty type.
    EXPECT_EQ(it->partitionType, "");
    EXPECT_EQ(it->name, WideToUtf8(fullName));
    ++it;
    EXPECT_EQ(it->partitionType, "Microsoft Recovery Partition");
    // Partition numbers run from 1 in table order, so the eighth entry is 8.
    EXPECT_EQ(partitions.back().partitionNumber, 8u);
}

TEST_F(NtPathTest, MbrPartitionTableSkipsUnusedSlotsAndFollowsLogicals) {
    TestUtil::DiskImage mbr(dir / "mbr.img", 20000);
    // Slot 2 is empty and is skipped, but the other slots keep their positions as numbers 1, 3 and
    // 4.
    mbr.Mbr(0, {{0x07, 2048, 4096}, {0, 0, 0}, {0x0C, 8192, 2048}, {0x05, 12288, 4096}});
    // The extended table at sector 12288 holds one logical partition. Its start of 2048 is
    // relative to that table, giving sector 12288+2048, and logical partitions are numbered from
    // 5.
    mbr.Mbr(12288, {{0x83, 2048, 1024}});
    mbr.Save();
    // No table is written to this image, so it must give an empty list rather than an error.
    TestUtil::DiskImage raw(dir / "raw.img", 64);
    raw.Save();
    state.Write("disks.json", "{\"96\": \"" + mbr.path() + "\", \"97\": \"" + raw.path() + "\"}");

    const auto partitions = ReadDiskPartitions(u"\\\\.\\PHYSICALDRIVE96");
    const struct {
        std::string type;
        std::uint32_t number;
        std::int64_t start;
        std::int64_t length;
    } expected[] = {
        {"IFS Partition", 1, 2048 * 512, 4096 * 512},
        {"FAT32 Using Extended int13 Services", 3, 8192 * 512, 2048 * 512},
        {"Extended Partition Entry", 4, 12288 * 512, 4096 * 512},
        {"", 5, (12288 + 2048) * 512, 1024 * 512},
    };
    ASSERT_EQ(partitions.size(), std::size(expected));
    auto it = partitions.begin();
    for (const auto& e : expected) {
        EXPECT_EQ(it->partitionStyle, "MBR");
        EXPECT_EQ(it->partitionType, e.type);
        EXPECT_EQ(it->name, "");
        EXPECT_EQ(it->partitionNumber, e.number);
        EXPECT_EQ(it->startingOffset, e.start);
        EXPECT_EQ(it->length, e.length);
        ++it;
    }
    EXPECT_TRUE(ReadDiskPartitions(u"\\\\.\\PHYSICALDRIVE97").empty());
    // Drive 98 is not in disks.json, so opening it fails with code 2.
    EXPECT_EQ(ErrorOf([&] { ReadDiskPartitions(u"\\\\.\\PHYSICALDRIVE98"); }),
              "Failed to open disk handle. Code: 2");
}
