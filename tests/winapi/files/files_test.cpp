/*
 * Exercises the Windows file API layer on the real host file system, checking each answer against
 * what host tools or POSIX calls report: sizes and times from stat, bytes from md5sum, listings,
 * attributes taken from names and permission bits, moves, deletes, links, FIFOs and devices. Each
 * test builds its files in a TestUtil::TempDir and reaches them through the Windows-form paths
 * that W produces. Faults set with Faults::Inject, or written to a faults.json state file, make
 * chosen calls fail with a given error until Faults::Clear runs or the list is emptied. The last
 * test points t_fileCalls at a counter to confirm that every file call is counted.
 */
#include "winapi/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/filecalls.h"
#include "winapi/filehandles.h"
#include "winapi/security.h"
#include "winapi/utf.h"
#include "winapi/version.h"

using namespace WinApi;

namespace {

// Every path handed to the API goes through here, so the tests can append backslash parts such as
// u"\\*" to the result.
std::u16string W(const std::string& hostPath) {
    return TestUtil::WinPath(hostPath);
}

// FILETIME counts 100 ns ticks from 1601. Dividing by 10^7 gives whole seconds, and subtracting
// 11644473600 moves the count onto the Unix scale. For example, 116444736000000000 ticks gives 0.
// Sub-second parts are dropped, which matches stat's whole-second %Y and %X.
std::int64_t Seconds(const FILETIME& t) {
    const std::uint64_t ticks = (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / 10000000) - 11644473600;
}

// Shares reads only and passes no security attributes or template. On failure it returns
// INVALID_HANDLE_VALUE with the last error set, which the tests then read.
HANDLE Open(const std::string& hostPath, DWORD access, DWORD disposition, DWORD flags = 0) {
    return CreateFileW(W(hostPath).c_str(), access, FILE_SHARE_READ, nullptr, disposition, flags,
                       nullptr);
}

}  // namespace

TEST(Files, SizeAndTimesMatchStat) {
    TestUtil::TempDir dir;
    // The touch below sets only the access time, to a fixed past moment, so atime and mtime differ
    // and a swap of the two FILETIME fields would show.
    dir.Write("a.bin", std::string(70000, 'x'));
    ::system(("touch -a -d '2001-02-03 04:05:06 UTC' " + dir / "a.bin").c_str());
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(W(dir / "a.bin").c_str(), GetFileExInfoStandard, &data));
    // stat prints size, mtime and atime in the same order and the same units as the string built
    // below.
    const std::string expected = TestUtil::Run("stat -c '%s %Y %X' " + dir / "a.bin");
    const std::string ours =
        std::to_string((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow) + " " +
        std::to_string(Seconds(data.ftLastWriteTime)) + " " +
        std::to_string(Seconds(data.ftLastAccessTime));
    EXPECT_EQ(ours, expected);
    // Creation: the birth time where the file system keeps one.
    const std::string birth = TestUtil::Run("stat -c %W " + dir / "a.bin");
    // stat prints 0 or - when the file system keeps no birth time, and then only the ordering
    // check below applies.
    if (birth != "0" && birth != "-") {
        EXPECT_EQ(std::to_string(Seconds(data.ftCreationTime)), birth);
    }
    // This holds with or without a birth time: the reported creation is never later than the last
    // write.
    EXPECT_LE(Seconds(data.ftCreationTime), Seconds(data.ftLastWriteTime));
}

// Any user can give a file a time far outside the FILETIME range on file systems
// that keep 64-bit seconds (tmpfs); such times are clamped, not overflowed.
TEST(Files, TimesBeyondTheFiletimeRangeAreClamped) {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's own writable buffer.
    std::string pattern = "/dev/shm/qelwinapiXXXXXX";
    if (!std::filesystem::is_directory("/dev/shm") || ::mkdtemp(pattern.data()) == nullptr)
        GTEST_SKIP() << "no /dev/shm";
    // The directory is removed on every exit, GTEST_SKIP included. The error_code overload keeps
    // the destructor from throwing.
    struct Remove {
        std::string dir;
        ~Remove() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remove{pattern};
    const std::string file = pattern + "/far";
    std::ofstream(file) << "x";
    // times[0] is the access time and times[1] the modification time. Both lie far outside what a
    // 64-bit count of 100 ns ticks can hold.
    const struct timespec times[2] = {{-999999999999999, 0}, {999999999999999, 0}};
    struct stat st {};
    // The test skips unless the file system stored the modification time exactly as given.
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0 || ::stat(file.c_str(), &st) != 0 ||
        st.st_mtim.tv_sec != times[1].tv_sec) {
        GTEST_SKIP() << "the file system does not keep such times";
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(W(file).c_str(), GetFileExInfoStandard, &data));
    // Together the two halves form the largest signed 64-bit value: the far-future time is clamped
    // to the top rather than wrapped.
    EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, 0x7FFFFFFFu);
    EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, 0xFFFFFFFFu);
    // This applies only when the stored access time lies before the FILETIME origin, which is
    // -11644473600 on the Unix scale. Such a time clamps to zero.
    if (st.st_atim.tv_sec < -11644473600) {
        EXPECT_EQ(data.ftLastAccessTime.dwHighDateTime, 0u);
        EXPECT_EQ(data.ftLastAccessTime.dwLowDateTime, 0u);
    }
}

TEST(Files, WrittenBytesMatchMd5sum) {
    TestUtil::TempDir dir;
    std::string content(100000, '\0');
    // A fixed seed makes the content repeatable. The random bytes include zeros and every other
    // value, so any text-mode handling would show.
    std::mt19937 rng(7);
    for (auto& c : content) c = static_cast<char>(rng());
    HANDLE h = Open(dir / "w.bin", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(
        WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
    EXPECT_EQ(written, content.size());
    CloseHandle(h);
    // The reference copy is written by the host side, so equal digests mean WriteFile stored
    // exactly these bytes.
    dir.Write("ref.bin", content);
    EXPECT_EQ(TestUtil::Run("md5sum < " + dir / "w.bin"),
              TestUtil::Run("md5sum < " + dir / "ref.bin"));

    h = Open(dir / "w.bin", GENERIC_READ, OPEN_EXISTING);
    // The buffer has ten spare bytes, so anything read past the end would show. The loop stops
    // when ReadFile answers with 0 bytes at end of file.
    std::string back(content.size() + 10, '\0');
    DWORD read = 0, total = 0;
    while (
        ReadFile(h, back.data() + total, static_cast<DWORD>(back.size() - total), &read, nullptr) &&
        read > 0) {
        total += read;
    }
    back.resize(total);
    EXPECT_EQ(back, content);
    CloseHandle(h);
    // A second close of the same value fails with ERROR_INVALID_HANDLE: a closed handle is no
    // longer accepted.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Files, CreationDispositionsReportWindowsErrors) {
    TestUtil::TempDir dir;
    dir.Write("exists", "1");
    std::filesystem::create_directory(dir / "sub");
    const struct {
        std::string path;
        DWORD disposition;
        DWORD flags;
        bool opens;
        DWORD error;
    } cases[] = {
        {dir / "exists", CREATE_NEW, 0, false, ERROR_FILE_EXISTS},
        {dir / "missing", OPEN_EXISTING, 0, false, ERROR_FILE_NOT_FOUND},
        {dir / "nodir/missing", OPEN_EXISTING, 0, false, ERROR_PATH_NOT_FOUND},
        {dir / "sub", OPEN_EXISTING, 0, false, ERROR_ACCESS_DENIED},
        {dir / "sub", OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, true, ERROR_SUCCESS},
        {dir / "exists", OPEN_ALWAYS, 0, true, ERROR_ALREADY_EXISTS},
        {dir / "fresh", OPEN_ALWAYS, 0, true, ERROR_SUCCESS},
    };
    // The last error is checked on success too, so an open must set ERROR_SUCCESS or
    // ERROR_ALREADY_EXISTS rather than leave a stale code from the case before. A missing parent
    // gives ERROR_PATH_NOT_FOUND, where a missing leaf gives ERROR_FILE_NOT_FOUND. A directory
    // opens only with FILE_FLAG_BACKUP_SEMANTICS.
    for (const auto& c : cases) {
        HANDLE h = Open(c.path, GENERIC_READ, c.disposition, c.flags);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
}

TEST(Files, DeleteOnCloseRemovesTheFileWithItsLastHandle) {
    TestUtil::TempDir dir;
    HANDLE h = Open(dir / "tmp.TMP", GENERIC_WRITE, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The flag does not keep the file from appearing on disk while it is open.
    EXPECT_TRUE(std::filesystem::exists(dir / "tmp.TMP"));
    CloseHandle(h);
    EXPECT_FALSE(std::filesystem::exists(dir / "tmp.TMP"));
}

TEST(Files, DeleteOnCloseLeavesTheFileThatTookItsName) {
    TestUtil::TempDir dir;
    HANDLE h = Open(dir / "tmp.TMP", GENERIC_WRITE, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Renamed while open, and another file created under the old name.
    ASSERT_EQ(::rename((dir / "tmp.TMP").c_str(), (dir / "moved.TMP").c_str()), 0);
    // The new file takes the old name while the handle still refers to the renamed one. Closing
    // must delete what the handle opened, not whatever now bears its name.
    std::ofstream(dir / "tmp.TMP") << "keep";
    CloseHandle(h);
    std::ifstream in(dir / "tmp.TMP");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
}

TEST(Files, FindListsMatchesCaseInsensitivelyDotsFirst) {
    TestUtil::TempDir dir;
    for (const char* name : {"b.TXT", "a.txt", "c.log", ".hidden.txt"}) dir.Write(name, "x");
    WIN32_FIND_DATAW data{};
    // The pattern's mixed case still matches .txt and .TXT. The dot file is listed too, since
    // nothing filters hidden names.
    HANDLE h = FindFirstFileW((W(dir.path()) + u"\\*.TxT").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<std::string> names{Utf16To8(data.cFileName)};
    while (FindNextFileW(h, &data)) names.push_back(Utf16To8(data.cFileName));
    // The end of the listing is signalled by ERROR_NO_MORE_FILES, not by a bare FALSE.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    // The order is sorted, so the name starting with a dot comes before the letters.
    EXPECT_EQ(names, (std::vector<std::string>{".hidden.txt", "a.txt", "b.TXT"}));

    // A bare * lists the "." entry first.
    h = FindFirstFileW((W(dir.path()) + u"\\*").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(data.cFileName), u".");
    FindClose(h);

    // A pattern with no match gives ERROR_FILE_NOT_FOUND, while a missing folder in the pattern
    // gives ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(FindFirstFileW((W(dir.path()) + u"\\*.none").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FindFirstFileW((W(dir.path()) + u"\\nodir\\*").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(Files, AttributesFollowNameAndPermissions) {
    TestUtil::TempDir dir;
    dir.Write(".secret", "x");
    ::chmod((dir / ".secret").c_str(), 0444);
    dir.Write("plain", "x");
    // A leading dot yields HIDDEN and mode 0444 yields READONLY. A file with neither reports
    // NORMAL alone.
    EXPECT_EQ(GetFileAttributesW(W(dir / ".secret").c_str()),
              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(GetFileAttributesW(W(dir / "plain").c_str()), FILE_ATTRIBUTE_NORMAL);
    // Read-only refuses writers and deletion, whoever asks.
    EXPECT_EQ(Open(dir / ".secret", GENERIC_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(W(dir / ".secret").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetFileAttributesW(W(dir.path()).c_str()) & FILE_ATTRIBUTE_DIRECTORY,
              FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(W(dir / "none").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // A wildcard in a path given to GetFileAttributesExW is refused as ERROR_INVALID_NAME, not
    // treated as a pattern.
    EXPECT_FALSE(GetFileAttributesExW(W(dir / "pl*").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST(Files, MoveAndDelete) {
    TestUtil::TempDir dir;
    dir.Write("src", "new");
    dir.Write("dst", "old");
    // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail with
    // ERROR_ALREADY_EXISTS.
    EXPECT_FALSE(MoveFileExW(W(dir / "src").c_str(), W(dir / "dst").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(
        MoveFileExW(W(dir / "src").c_str(), W(dir / "dst").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(TestUtil::Run("cat " + dir / "dst"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "src"));
    // A read-only target is not replaced, whoever asks.
    dir.Write("other", "other");
    ::chmod((dir / "dst").c_str(), 0444);
    EXPECT_FALSE(
        MoveFileExW(W(dir / "other").c_str(), W(dir / "dst").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The refused replace leaves the target's content as it was.
    EXPECT_EQ(TestUtil::Run("cat " + dir / "dst"), "new");
    ::chmod((dir / "dst").c_str(), 0644);
    // The mode was restored to 0644 just above, so the rename and delete below are not refused as
    // read-only.
    ASSERT_TRUE(DeleteFileW(W(dir / "other").c_str()));
    // DeleteFileW refuses a directory with ERROR_ACCESS_DENIED.
    EXPECT_FALSE(DeleteFileW(W(dir.path()).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A target that differs only in case counts as the same file, and the move changes the stored
    // name.
    EXPECT_TRUE(
        MoveFileExW(W(dir / "dst").c_str(), W(dir / "Dst").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(TestUtil::Run("ls " + dir.path()), "Dst");  // a change of case only
    // The delete names DST in capitals yet removes Dst, because names match without regard to
    // case.
    EXPECT_TRUE(DeleteFileW(W(dir / "DST").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir / "Dst"));
    EXPECT_FALSE(DeleteFileW(W(dir / "dst").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Files, LongPathNameNeedsAnExistingPath) {
    TestUtil::TempDir dir;
    dir.Write("Long Name.txt", "x");
    const std::u16string given = W(dir.path()) + u"\\LONG NAME.TXT";
    WCHAR buffer[MAX_PATH];
    // With a buffer of 3 characters the call returns the size it needs, counting the terminator.
    // With room enough it returns the length without the terminator.
    EXPECT_EQ(GetLongPathNameW(given.c_str(), buffer, 3), given.size() + 1);
    ASSERT_EQ(GetLongPathNameW(given.c_str(), buffer, MAX_PATH), given.size());
    // The result keeps the case the caller gave rather than the case stored on disk.
    EXPECT_EQ(std::u16string(buffer), given);
    EXPECT_EQ(GetLongPathNameW((W(dir.path()) + u"\\none").c_str(), buffer, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Files, InjectedFaultsReachTheCaller) {
    TestUtil::TempDir dir;
    dir.Write("f", "x");
    // Fault keys are the Windows-form path in UTF-8. Each fault belongs to one function, so the
    // two calls below fail with different errors.
    const std::string key = TestUtil::WinPath8(dir / "f");
    Faults::Inject("CreateFileW", key, ERROR_ACCESS_DENIED);
    Faults::Inject("DeleteFileW", key, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Open(dir / "f", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(W(dir / "f").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // After clearing, the open succeeds, which also shows that the refused DeleteFileW left the
    // file in place.
    Faults::Clear();
    HANDLE h = Open(dir / "f", GENERIC_READ, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

// Windows has no FIFOs or device nodes among its files: opening one must neither wait for
// a writer nor read a device without end.
TEST(Files, FifosAndDevicesAreRefusedWithoutBlocking) {
    TestUtil::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    std::vector<std::string> nodes = {"pipe"};
    // Making a character device usually needs privilege, so the device is tested only when it
    // could be made.
    if (::mknod((dir / "zero").c_str(), S_IFCHR | 0644, ::makedev(1, 5)) == 0)
        nodes.push_back("zero");
    for (const auto& name : nodes) {
        // Access 0, an open for attributes only, is refused as well.
        for (DWORD access : {GENERIC_READ, GENERIC_WRITE, DWORD{0}}) {
            EXPECT_EQ(Open(dir / name, access, OPEN_EXISTING), INVALID_HANDLE_VALUE) << name;
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << name;
        }
        // OPEN_ALWAYS is refused too, so the node is neither opened nor replaced by a new file.
        EXPECT_EQ(Open(dir / name, GENERIC_READ, OPEN_ALWAYS), INVALID_HANDLE_VALUE) << name;
    }
    // FILE_FLAG_BACKUP_SEMANTICS, which lets a directory open, does not let a FIFO open.
    HANDLE h = Open(dir / "pipe", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
}

// A move to another file system replaces the target name, as a rename does: a symbolic
// link there is replaced itself, and the file it points to keeps its bytes.
TEST(Files, AMoveAcrossVolumesReplacesALinkInsteadOfWritingThroughIt) {
    TestUtil::TempDir dir;
    std::string pattern = "/dev/shm/qelwinapiXXXXXX";
    if (!std::filesystem::is_directory("/dev/shm") || ::mkdtemp(pattern.data()) == nullptr)
        GTEST_SKIP() << "no /dev/shm";
    const std::string other = pattern;
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{other};
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(other.c_str(), &b), 0);
    // On one device the move would be a plain rename, and the copy path this test is about would
    // not run.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";

    dir.Write("src", "moved");
    std::ofstream(other + "/victim") << "precious";
    std::filesystem::create_symlink(other + "/victim", other + "/target");
    // MOVEFILE_COPY_ALLOWED lets the move cross file systems by copying. The target name is a link
    // to the victim file.
    ASSERT_TRUE(MoveFileExW(W(dir / "src").c_str(), W(other + "/target").c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
    // The victim keeps its bytes, so the copy did not write through the link.
    EXPECT_EQ(TestUtil::Run("cat " + other + "/victim"), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(other + "/target"));
    EXPECT_EQ(TestUtil::Run("cat " + other + "/target"), "moved");
    EXPECT_FALSE(std::filesystem::exists(dir / "src"));
    // Nothing else is left beside the target.
    EXPECT_EQ(TestUtil::Run("ls -A " + other + " | tr '\\n' ' '"), "target victim ");
}

// A fault key is the text the caller gave (for a call on a handle, the text the handle was
// opened with), compared without regard to case; faults.json works the same way.
TEST(Files, FaultKeysAreTheCallersTextInAnyCase) {
    // This directory also holds the faults.json the layer reads, as the second half of the test
    // shows.
    TestUtil::TempDir state(true);
    state.Write("f\xC3\xA9", "x");  // "fé"
    const std::string written = TestUtil::WinPath8(state / "f\xC3\xA9");
    std::string upper = written;
    // toupper changes ASCII bytes only in the default C locale, so the two UTF-8 bytes of é
    // survive until the line below swaps them for É.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper.replace(upper.size() - 2, 2, "\xC3\x89");  // "FÉ"
    const std::u16string wide = Utf8To16(upper);

    // The fault is keyed by the lowercase text, but the handle is opened with the uppercase name.
    // ReadFile's key is that uppercase text, so it matches only if comparison ignores case,
    // non-ASCII letters included.
    Faults::Inject("ReadFile", written, ERROR_SHARING_VIOLATION);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char byte;
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(h, &byte, 1, &read, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(h);
    // This is the reverse case: an uppercase key must catch a call made with the lowercase path.
    Faults::Inject("CreateFileW", upper, ERROR_ACCESS_DENIED);
    EXPECT_EQ(
        CreateFileW(Utf8To16(written).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Faults::Clear();

    // The state file is looked at within a fraction of a second of a change.
    std::string escaped;
    // Backslashes are doubled so the path is a valid JSON string.
    for (char c : upper) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    state.Write("faults.json",
                R"([{"function": "DeleteFileW", "key": ")" + escaped + R"(", "error": 32}])");
    bool failed = false;
    // The loop allows up to 500 tries 10 ms apart, about five seconds, for the change to be
    // noticed. A try that does not fail has deleted the file, so it is written again before the
    // next try.
    for (int i = 0; i < 500 && !failed; ++i) {
        failed = !DeleteFileW(Utf8To16(written).c_str()) && GetLastError() == 32;
        if (!failed) {
            state.Write("f\xC3\xA9", "x");
            ::poll(nullptr, 0, 10);
        }
    }
    EXPECT_TRUE(failed);
    // An empty list leaves no fault behind for later tests.
    state.Write("faults.json", "[]");
}

// Opening for reading may reuse a recent case-insensitive resolution without looking at the
// disk first; whatever replaced the file since is still seen.
TEST(Files, AReusedResolutionStillSeesWhatReplacedTheFile) {
    TestUtil::TempDir dir;
    // NAME differs in case from the file on disk, so every open here goes through case-insensitive
    // resolution.
    const std::u16string path = Utf8To16(TestUtil::WinPath8(dir.path()) + "\\NAME");
    auto openRead = [&] {
        return CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    dir.Write("elsewhere", "target");
    // Two opens: the second records the file's type for the reuse.
    auto openTwice = [&] {
        for (int i = 0; i < 2; ++i) {
            HANDLE h = openRead();
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            CloseHandle(h);
        }
    };
    const struct {
        const char* what;
        std::function<void()> replace;
        DWORD error;  // 0: opens
    } cases[] = {
        {"fifo", [&] { ::mkfifo((dir / "name").c_str(), 0644); }, ERROR_ACCESS_DENIED},
        {"directory", [&] { std::filesystem::create_directory(dir / "name"); },
         ERROR_ACCESS_DENIED},
        {"link", [&] { std::filesystem::create_symlink(dir / "elsewhere", dir / "name"); }, 0},
        {"gone", [] {}, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // remove_all clears whatever the previous case left under the name: a FIFO, a directory or
        // a link.
        std::filesystem::remove_all(dir / "name");
        dir.Write("name", "x");
        openTwice();
        // After the two recorded opens, the file is removed and something else takes its name. The
        // next open must judge that replacement, not the recorded type.
        std::filesystem::remove(dir / "name");
        c.replace();
        HANDLE h = openRead();
        if (c.error == 0) {
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.what;
            // Six bytes, exactly the length of "target", reached through the link.
            char data[6];
            DWORD read = 0;
            EXPECT_TRUE(ReadFile(h, data, sizeof data, &read, nullptr));
            EXPECT_EQ(std::string(data, read), "target") << c.what;
            CloseHandle(h);
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
            EXPECT_EQ(GetLastError(), c.error) << c.what;
        }
    }
}

// A link is reported as what it names; one that leads nowhere is missing when looked up by
// name (its link text is no content), and a folder listing still shows it, with size 0.
TEST(Files, LinksAreWhatTheyNameAndLinksToNothingAreMissing) {
    TestUtil::TempDir dir;
    dir.Write("target", std::string(1234, 'x'));
    std::filesystem::create_symlink(dir / "target", dir / "live");
    std::filesystem::create_symlink(dir / "a-rather-long-name-that-is-gone", dir / "dangling");
    // The two links name each other, so resolving either never ends. That case reports
    // ERROR_CANT_RESOLVE_FILENAME.
    std::filesystem::create_symlink(dir / "loop2", dir / "loop1");
    std::filesystem::create_symlink(dir / "loop1", dir / "loop2");
    const struct {
        const char* name;
        DWORD error;  // 0: found, with the target's size
    } cases[] = {
        {"live", 0}, {"dangling", ERROR_FILE_NOT_FOUND}, {"loop1", ERROR_CANT_RESOLVE_FILENAME}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WIN32_FILE_ATTRIBUTE_DATA attributes{};
        WIN32_FIND_DATAW found{};
        const BOOL byAttributes =
            GetFileAttributesExW(W(dir / c.name).c_str(), GetFileExInfoStandard, &attributes);
        // A success maps to 0, so one comparison checks both the outcome and the error code, here
        // and for FindFirstFileW.
        EXPECT_EQ(byAttributes ? 0u : GetLastError(), c.error);
        HANDLE h = FindFirstFileW(W(dir / c.name).c_str(), &found);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE ? 0u : GetLastError(), c.error);
        if (h != INVALID_HANDLE_VALUE) FindClose(h);
        if (c.error == 0) {
            EXPECT_EQ(attributes.nFileSizeLow, 1234u);
            EXPECT_EQ(found.nFileSizeLow, 1234u);
        }
    }

    // A lookup by exact name fails for the dangling link, but the * listing must still include it,
    // with size 0, while the live link shows its target's 1234 bytes.
    std::map<std::string, DWORD> listed;
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW((W(dir.path()) + u"\\*").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do {
        listed[Utf16To8(data.cFileName)] = data.nFileSizeLow;
    } while (FindNextFileW(h, &data));
    FindClose(h);
    EXPECT_EQ(listed["live"], 1234u);
    ASSERT_EQ(listed.count("dangling"), 1u);
    EXPECT_EQ(listed["dangling"], 0u);
}

// A name too long for the host is too long for Windows, not errno 36 read as a Windows code.
TEST(Files, ANameTooLongIsReportedAsWindowsReportsIt) {
    TestUtil::TempDir dir;
    // 300 characters is longer than a host file system takes for one name component, so the host
    // call fails with ENAMETOOLONG.
    const std::string longName(300, 'n');
    EXPECT_EQ(GetFileAttributesW(W(dir / longName).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

// Each call the layer makes to a file system for a caller, and that answers whatever it
// answers, counts as the caller's progress: a file system that answers slowly is told from
// one that stopped answering, however few bytes the caller reads.
TEST(Files, EveryFileCallThatAnswersCountsAsTheCallersProgress) {
    TestUtil::TempDir dir;
    dir.Write("a.bin", std::string(5000, 'x'));
    std::atomic<std::uint64_t> calls{0};
    struct Counting {
        // Setting the pointer makes the layer count its file calls into calls. The destructor
        // clears it on every exit, so nothing is counted through a dead object.
        explicit Counting(std::atomic<std::uint64_t>& calls) { t_fileCalls = &calls; }
        ~Counting() { t_fileCalls = nullptr; }
    } counting{calls};
    const HANDLE file = Open(dir / "a.bin", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The shared handle is closed after all the cases have used it, even if an assertion ends the
    // test early.
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{file};

    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"attributes",
         [&] {
             WIN32_FILE_ATTRIBUTE_DATA data{};
             EXPECT_TRUE(
                 GetFileAttributesExW(W(dir / "a.bin").c_str(), GetFileExInfoStandard, &data));
         }},
        {"attributes of a missing file",
         [&] {
             WIN32_FILE_ATTRIBUTE_DATA data{};
             // A lookup that fails must count as well: the file system answered.
             EXPECT_FALSE(
                 GetFileAttributesExW(W(dir / "none").c_str(), GetFileExInfoStandard, &data));
         }},
        {"open",
         [&] {
             const HANDLE h = Open(dir / "a.bin", GENERIC_READ, OPEN_EXISTING);
             EXPECT_NE(h, INVALID_HANDLE_VALUE);
             CloseHandle(h);
         }},
        {"read",
         [&] {
             char buffer[100];
             DWORD got = 0;
             EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &got, nullptr));
         }},
        {"seek",
         [&] {
             LARGE_INTEGER to{};
             // The seek moves to the end with offset 0, and passing no pointer for the new
             // position is allowed.
             EXPECT_TRUE(SetFilePointerEx(file, to, nullptr, FILE_END));
         }},
        {"owner",
         [&] {
             PSID owner = nullptr;
             PSECURITY_DESCRIPTOR descriptor = nullptr;
             EXPECT_EQ(GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, &descriptor),
                       ERROR_SUCCESS);
             LocalFree(descriptor);
         }},
        {"listing",
         [&] {
             WIN32_FIND_DATAW data{};
             const HANDLE h = FindFirstFileW((W(dir.path()) + u"\\*").c_str(), &data);
             EXPECT_NE(h, INVALID_HANDLE_VALUE);
             FindClose(h);
         }},
        {"version of a file without one",
         [&] { EXPECT_EQ(GetFileVersionInfoSizeW(W(dir / "a.bin").c_str(), nullptr), 0u); }},
    };
    // Each case must raise the count at least once, however little it reads and whether it
    // succeeds or fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = calls.load();
        c.call();
        EXPECT_GT(calls.load(), before);
    }
}
