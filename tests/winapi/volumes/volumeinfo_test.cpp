/*
 * Checks GetVolumeInformationW and GetDiskFreeSpaceExW against ListVolumes and statvfs. Query
 * makes one volume-information call on '#'-filled buffers and records the result, the last error
 * and the returned strings. The volume test accepts only volume roots (a GUID path or a drive root
 * in either case) and maps every other form to its own error. The free-space test accepts any
 * directory and compares totals with statvfs on the same host path.
 */
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <vector>

#include "../testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/volumes.h"

using namespace WinApi;

namespace {

struct VolumeInformation {
    BOOL ok = FALSE;
    DWORD error = 0;
    std::u16string label;
    std::u16string fileSystem;
};

// The label buffer has one element more than the size passed, so even a size of 0 hands over a
// real pointer with a '#' in it.
VolumeInformation Query(const std::u16string& root, DWORD labelSize = 261) {
    VolumeInformation out;
    std::vector<WCHAR> label(labelSize + 1, u'#'), fileSystem(261, u'#');
    DWORD serial = 0, maxComponent = 0, flags = 0;
    out.ok = GetVolumeInformationW(root.c_str(), label.data(), labelSize, &serial, &maxComponent,
                                   &flags, fileSystem.data(), 261);
    // The error is captured right after the call, before any assertion runs.
    out.error = GetLastError();
    if (out.ok) {
        out.label = label.data();
        out.fileSystem = fileSystem.data();
        // A successful query must report a nonzero component length and a case-sensitive file
        // system.
        EXPECT_GT(maxComponent, 0u);
        EXPECT_NE(flags & FILE_CASE_SENSITIVE_SEARCH, 0u);
    }
    return out;
}

TEST(VolumeInformationTest, RootsOfVolumesOnlyAndTheirFileSystems) {
    TestUtil::TempDir dir;
    const auto volumes = ListVolumes();
    ASSERT_FALSE(volumes.empty());
    // The first listed volume, queried by its GUID path, must name the same file system that
    // ListVolumes gives as fsType.
    const auto byGuid = Query(volumes[0].guidPath);
    ASSERT_TRUE(byGuid.ok) << byGuid.error;
    EXPECT_EQ(byGuid.fileSystem,
              std::u16string(volumes[0].fsType.begin(), volumes[0].fsType.end()));
    EXPECT_EQ(Query(u"c:\\").fileSystem, byGuid.fileSystem);

    struct Case {
        std::u16string root;
        DWORD error;
    };
    // A drive letter with no backslash, an existing directory that is no mount point, and a
    // missing path each fail with their own error.
    for (const Case& c : std::vector<Case>{
             {u"C:", ERROR_INVALID_NAME},
             {TestUtil::WinPath(dir.path()) + u"\\", ERROR_DIR_NOT_ROOT},
             {TestUtil::WinPath(dir.path()) + u"\\missing\\", ERROR_PATH_NOT_FOUND},
         }) {
        const auto result = Query(c.root);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
    }
    // No room for the label's terminator.
    const auto label = Query(u"C:\\", 0);
    // A label size of 0 leaves no room for the terminator, so the call fails with
    // ERROR_BAD_LENGTH.
    EXPECT_EQ(label.ok, FALSE);
    EXPECT_EQ(label.error, ERROR_BAD_LENGTH);

    // The fault is keyed by function name and root path and replaces the real result with the
    // given error.
    Faults::Inject("GetVolumeInformationW", "C:\\", ERROR_UNRECOGNIZED_VOLUME);
    EXPECT_EQ(Query(u"C:\\").error, ERROR_UNRECOGNIZED_VOLUME);
    Faults::Clear();
}

TEST(DiskFreeSpaceTest, StatvfsOfAnyDirectory) {
    TestUtil::TempDir dir;
    dir.Write("file", "x");
    ULARGE_INTEGER available{}, total{}, free{};
    ASSERT_TRUE(
        GetDiskFreeSpaceExW(TestUtil::WinPath(dir.path()).c_str(), &available, &total, &free));
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
    // The total equals blocks times fragment size; for example, 1000 blocks of 4096 bytes give
    // 4096000.
    EXPECT_EQ(total.QuadPart, ULONGLONG{fs.f_blocks} * fs.f_frsize);
    EXPECT_LE(available.QuadPart, free.QuadPart);
    EXPECT_LE(free.QuadPart, total.QuadPart);

    // Optional outputs may be null. A regular file gives ERROR_DIRECTORY and a missing path gives
    // ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(
        GetDiskFreeSpaceExW(TestUtil::WinPath(dir / "file").c_str(), nullptr, &total, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_FALSE(
        GetDiskFreeSpaceExW(TestUtil::WinPath(dir / "none").c_str(), nullptr, &total, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
