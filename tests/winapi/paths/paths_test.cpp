/*
 * Checks how Windows-style paths map onto host paths: drive C is the host root, names match host
 * entries without regard to case, and host paths convert back into drive form. Lookups go through
 * ToHostPath and ResolveHostPath, or through the file calls built on them, such as CreateFileW,
 * FindFirstFileW and GetLongPathNameW. Several tests set a directory's times far in the past so
 * its listing may be cached, then change the directory to show that new, removed or renamed
 * entries are still seen. Each test works in a TestUtil::TempDir and builds its Windows-form base
 * path with TestUtil::WinPath8.
 */
#include "winapi/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/winapi/testutil/tempdir.h"
#include "winapi/files.h"
#include "winapi/utf.h"
#include "winapi/volumes.h"

using namespace WinApi;

namespace {

// The cast to unsigned char keeps std::toupper defined for bytes above 127; in the default C
// locale those bytes stay as they are, so only ASCII letters change.
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Reads at most 4096 bytes in one ReadFile; on a failed open it returns a marker text holding the
// error code, so a failed comparison shows why.
std::string ReadThrough(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<open failed " + std::to_string(GetLastError()) + ">";
    std::string data(4096, '\0');
    DWORD read = 0;
    ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &read, nullptr);
    CloseHandle(h);
    // ReadFile's result is not checked; read stays 0 on failure, giving an empty string.
    data.resize(read);
    return data;
}

// The host's own names, sorted, for comparison against an exact expected list.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(PathModel, DriveCIsTheRootInAnyCase) {
    std::ifstream in("/usr/bin/env", std::ios::binary);
    std::string expected(4096, '\0');
    // Reads the same 4096-byte bound that ReadThrough uses, so the two results can be compared
    // whole.
    in.read(expected.data(), static_cast<std::streamsize>(expected.size()));
    expected.resize(static_cast<std::size_t>(in.gcount()));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(ReadThrough(u"C:\\USR\\BIN\\ENV"), expected);
    EXPECT_EQ(ReadThrough(u"c:\\usr\\bin\\env"), expected);
    EXPECT_EQ(ToHostPath(u"C:\\USR\\BIN\\ENV"), "/usr/bin/env");
}

TEST(PathModel, NewFileKeepsTheCaseTheCallerWrote) {
    TestUtil::TempDir dir;
    // Only the directory part is upper-cased; the check below shows the new name keeps the
    // caller's mixed case.
    const std::u16string path = Utf8To16(Upper(TestUtil::WinPath8(dir.path())) + "\\NewName.TXT");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"NewName.TXT"});
}

TEST(PathModel, ExactMatchFirstThenFirstCaseInsensitiveMatchInByteOrder) {
    TestUtil::TempDir dir;
    for (const char* name : {"abc", "Abc", "ABC"}) dir.Write(name, name);
    std::filesystem::create_directory(dir / "sub");
    const std::string base = TestUtil::WinPath8(dir.path());
    EXPECT_EQ(ToHostPath(base + "\\Abc"), dir / "Abc");
    // With no exact match, the first case-insensitive match in byte order wins: "ABC" (0x41 0x42
    // 0x43) sorts before "Abc" (0x41 0x62) and "abc" (0x61).
    EXPECT_EQ(ToHostPath(base + "\\aBC"), dir / "ABC");
    // Below a matched directory, a missing name keeps its case.
    EXPECT_EQ(ToHostPath(base + "\\SUB\\New.Txt"), dir / "sub/New.Txt");
    EXPECT_EQ(ToHostPath(base + "\\NoDir\\X"), dir / "NoDir/X");
    // Case folding is not limited to ASCII.
    dir.Write("\xC3\xA9t\xC3\xA9.txt", "x");
    EXPECT_EQ(ToHostPath(base + "\\\xC3\x89T\xC3\x89.TXT"), dir / "\xC3\xA9t\xC3\xA9.txt");
}

TEST(PathModel, SeesEntriesAddedAfterADirectoryWasListed) {
    TestUtil::TempDir dir;
    const std::string sub = dir / "Listed";
    std::filesystem::create_directory(sub);
    std::ofstream(sub + "/First") << "1";
    // An old directory time lets the listing be cached.
    struct utimbuf old {
        1000000000, 1000000000
    };
    ASSERT_EQ(::utime(sub.c_str(), &old), 0);
    const std::string base = TestUtil::WinPath8(sub);
    // The first lookup may read and keep the listing, since the directory time is old.
    EXPECT_EQ(ToHostPath(base + "\\FIRST"), sub + "/First");
    // Adding an entry changes the directory's times, so the kept listing must not hide "Second".
    std::ofstream(sub + "/Second") << "2";
    EXPECT_EQ(ToHostPath(base + "\\SECOND"), sub + "/Second");
    std::filesystem::remove(sub + "/First");
    std::ofstream(sub + "/first") << "3";
    // With "First" gone, FIRST now resolves to the new lowercase name.
    EXPECT_EQ(ToHostPath(base + "\\FIRST"), sub + "/first");
}

TEST(PathModel, NtAndWin32FormsResolveThroughTheVolumes) {
    const auto volumes = ListVolumes();
    ASSERT_FALSE(volumes.empty());
    const std::u16string guid = volumes[0].guidPath;  // the root volume
    // Win32 device prefixes, NT object names, the volume's GUID path (which already ends in a
    // separator), forward slashes, dot segments, and a ".." at the root all resolve to one host
    // file.
    const std::u16string cases[] = {
        u"\\\\?\\C:\\usr\\bin\\env",
        u"\\??\\C:\\usr\\bin\\env",
        u"\\\\.\\C:\\usr\\bin\\env",
        u"\\Device\\HarddiskVolume1\\usr\\bin\\env",
        u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\usr\\bin\\env",
        guid + u"usr\\bin\\env",
        u"/usr/bin/env",
        u"C:/usr/bin/env",
        u"\\usr\\lib\\..\\bin\\.\\env",
        u"C:\\..\\usr\\bin\\env",
    };
    for (const auto& c : cases) EXPECT_EQ(ToHostPath(c), "/usr/bin/env") << Utf16To8(c);
}

TEST(PathModel, UnreachableNamesFailWithTheWindowsError) {
    const struct {
        std::u16string path;
        DWORD error;
    } cases[] = {
        {u"D:\\x", ERROR_PATH_NOT_FOUND},
        {u"\\\\server\\share\\x", 53},
        {u"\\\\?\\UNC\\server\\share\\x", 53},
        {u"\\Device\\HarddiskVolume999\\x", ERROR_PATH_NOT_FOUND},
        {u"", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        std::string host;
        // Starts at 0 so the check shows that the failing call set the error itself.
        DWORD error = 0;
        EXPECT_FALSE(ResolveHostPath(c.path, host, error)) << Utf16To8(c.path);
        EXPECT_EQ(error, c.error) << Utf16To8(c.path);
    }
}

TEST(PathModel, HostPathsComeOutInDriveForm) {
    EXPECT_EQ(FromHostPath("/usr/bin/sleep"), u"C:\\usr\\bin\\sleep");
    EXPECT_EQ(FromHostPath("/"), u"C:\\");
    // An empty host path gives an empty Windows path, not "C:\".
    EXPECT_EQ(FromHostPath(""), u"");
}

// A host name holding a backslash has no Windows form: no path through it comes out, a
// listing leaves it out, and the text it would have never reaches it but "bs" then "x".
TEST(PathModel, AHostNameWithABackslashNeverAliasesAnotherPath) {
    TestUtil::TempDir dir;
    ASSERT_TRUE(std::filesystem::create_directory(dir / "bs"));
    dir.Write("bs\\x", "backslash");
    dir.Write("bs/x", "nested");
    // A backslash anywhere in the host path, including in a directory part, gives an empty result.
    EXPECT_EQ(FromHostPath(dir / "bs\\x"), u"");
    EXPECT_EQ(FromHostPath(dir / "bs\\x/under"), u"");
    const std::u16string alias = FromHostPath(dir.path()) + u"\\bs\\x";
    // The Windows text that would have named the backslash file reaches the nested file instead.
    EXPECT_EQ(ToHostPath(alias), dir / "bs/x");
    EXPECT_EQ(ReadThrough(alias), "nested");

    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW((FromHostPath(dir.path()) + u"\\*").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<std::u16string> listed;
    do {
        listed.push_back(data.cFileName);
    } while (FindNextFileW(h, &data));
    FindClose(h);
    std::sort(listed.begin(), listed.end());
    // The backslash entry is left out of the listing, and only the real directory "bs" is listed.
    EXPECT_EQ(listed, (std::vector<std::u16string>{u".", u"..", u"bs"}));
}

TEST(PathModel, ConcurrentResolutionWhileTheDirectoryChanges) {
    TestUtil::TempDir dir;
    for (int i = 0; i < 50; ++i) dir.Write("file" + std::to_string(i), "x");
    struct utimbuf old {
        1000000000, 1000000000
    };
    ASSERT_EQ(::utime(dir.path().c_str(), &old), 0);
    // The upper-cased base makes every lookup go through case-insensitive matching, never an exact
    // match.
    const std::string base = Upper(TestUtil::WinPath8(dir.path()));
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                const int n = i % 50;
                // Four readers each make 500 lookups over the 50 files, while the main thread adds
                // 100 more; any answer other than the existing lowercase file is counted.
                if (ToHostPath(base + "\\FILE" + std::to_string(n)) !=
                    dir / ("file" + std::to_string(n)))
                    ++wrong;
            }
        });
    }
    for (int i = 0; i < 100; ++i) dir.Write("added" + std::to_string(i), "x");
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    // An entry added during the concurrent lookups is found once they end.
    EXPECT_EQ(ToHostPath(base + "\\ADDED99"), dir / "added99");
}

// A relative path starts at the working directory, so a leading ".." leaves it.
TEST(PathModel, RelativePathsClimbOutOfTheWorkingDirectory) {
    TestUtil::TempDir dir;
    std::filesystem::create_directories(dir / "work/sub");
    std::ofstream(dir / "x") << "outside";
    std::ofstream(dir / "work/x") << "inside";
    const std::string saved = std::filesystem::current_path();
    ASSERT_EQ(::chdir((dir / "work").c_str()), 0);
    // Its destructor restores the working directory even when an assertion below returns early.
    struct Restore {
        std::string path;
        ~Restore() { [[maybe_unused]] int rc = ::chdir(path.c_str()); }
    } restore{saved};
    const struct {
        std::string given;
        std::string host;
    } cases[] = {
        {"..\\x", dir / "x"},      {"C:..\\x", dir / "x"},
        {"..\\X", dir / "x"},      {"sub\\..\\..\\x", dir / "x"},
        {".\\x", dir / "work/x"},  {"x", dir / "work/x"},
        {"C:x", dir / "work/x"},   {"sub\\..\\x", dir / "work/x"},
        {"\\..\\..\\tmp", "/tmp"},  // nothing climbs above the root
    };
    for (const auto& c : cases) EXPECT_EQ(ToHostPath(c.given), c.host) << c.given;
    EXPECT_EQ(ReadThrough(u"..\\x"), "outside");
}

// A path found missing in a directory that has not changed for a while is remembered;
// an entry created there afterwards is still seen at once.
TEST(PathModel, SeesAnEntryCreatedWhereItWasFoundMissing) {
    TestUtil::TempDir dir;
    const std::string sub = dir / "Quiet";
    std::filesystem::create_directory(sub);
    // True once the directory's change time is more than 2 seconds old; the loop polls every 50 ms
    // for up to 20 seconds.
    const auto settled = [&] {
        struct stat st {};
        return ::stat(sub.c_str(), &st) == 0 && st.st_ctim.tv_sec + 2 < ::time(nullptr);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
        const timespec pause{0, 50000000};
        ::nanosleep(&pause, nullptr);
    }
    ASSERT_TRUE(settled());
    const std::string base = TestUtil::WinPath8(sub);
    EXPECT_EQ(ToHostPath(base + "\\GONE\\X"), sub + "/GONE/X");
    // The second lookup of the same missing path may be answered from what was remembered.
    EXPECT_EQ(ToHostPath(base + "\\GONE\\X"), sub + "/GONE/X");
    std::filesystem::create_directory(sub + "/Gone");
    // Creating "Gone" must show at once, with the case it was created with.
    EXPECT_EQ(ToHostPath(base + "\\GONE\\X"), sub + "/Gone/X");
    // With a null buffer and size 0 the call returns the length needed with the terminator; "Gone"
    // is as long as "GONE", hence the path length plus one.
    EXPECT_EQ(GetLongPathNameW(Utf8To16(base + "\\GONE").c_str(), nullptr, 0),
              Utf8To16(base + "\\GONE").size() + 1);
}

// tar and rsync -t put a directory's old modification time back after changing it; the
// change time still moves, so the cached listing is not trusted.
TEST(PathModel, SeesEntriesAddedBehindARestoredModificationTime) {
    TestUtil::TempDir dir;
    const std::string sub = dir / "Restored";
    std::filesystem::create_directory(sub);
    std::ofstream(sub + "/First") << "1";
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, sub.c_str(), old, 0), 0);
    const std::string base = TestUtil::WinPath8(sub);
    // The change time of the utimensat itself must be old enough for a listing to be kept;
    // the first lookups may read the directory afresh until then.
    EXPECT_EQ(ToHostPath(base + "\\FIRST"), sub + "/First");
    std::ofstream(sub + "/Second") << "2";
    // Restores the old modification time after the change; the check below shows the new entry is
    // still seen.
    ASSERT_EQ(::utimensat(AT_FDCWD, sub.c_str(), old, 0), 0);
    EXPECT_EQ(ToHostPath(base + "\\SECOND"), sub + "/Second");
}
