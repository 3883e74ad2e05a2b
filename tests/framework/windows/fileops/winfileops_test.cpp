/*
 * Exercises the Windows file operations that MakeFileOps returns, run against the host file
 * system. Each test works in a fresh scratch directory, and P spells its paths in Windows form. A
 * second TempDir, created with true, holds the emulated Windows state: its Windows folder stands
 * for the Windows directory, and signatures.json steers signature checks. Faults injected through
 * WinApi::Faults make one named call fail, and each test that injects them clears them again
 * before it ends. Failure messages are compared against the text ErrorOf returns for each failing
 * call.
 */
#include "framework/windows/fileops/winfileops.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>

#include "tests/winapi/testutil/errorof.h"
#include "tests/winapi/testutil/minimalpe.h"
#include "tests/winapi/testutil/pebuilder.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/security.h"
#include "winapi/wintrust.h"

using Framework::HostFile::FileVersionDetails;
using Framework::HostFile::SignatureStatus;
using namespace Framework::HostFileWin;

namespace {

using TestUtil::ErrorOf;

// Turns an expected path into the canonical form the operations report, with backslashes and
// upper-case letters, by running ToBackslashes on a copy; taking the string by value leaves the
// caller's path unchanged.
std::string Upper(std::string s) {
    ToBackslashes(s);
    return s;
}

// Members are built in declaration order, so both directories are constructed before MakeFileOps
// runs.
class WinFileOpsTest : public ::testing::Test {
protected:
    // Holds the emulated Windows state: the Windows folder the directory lookups resolve to, and
    // the signatures file that WriteSignatures fills.
    TestUtil::TempDir state{true};
    TestUtil::TempDir dir;
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> ops = MakeFileOps();

    // A path of the test directory, written as the agent would.
    std::string P(const std::string& name) const { return TestUtil::WinPath8(dir / name); }

    // Replaces the whole signature table; its JSON maps a Windows path, with backslashes escaped,
    // to a verification result and a last-error code.
    void WriteSignatures(const std::string& json) const { state.Write("signatures.json", json); }
};

}  // namespace

TEST_F(WinFileOpsTest, CachesTheHostDirectoriesInCanonicalForm) {
    // The cached directories are only reachable on the concrete type, so the interface is cast
    // down; this relies on MakeFileOps returning a WinFileOps.
    auto& win = static_cast<WinFileOps&>(*ops);
    // The Windows directory is the state directory's Windows folder in canonical form with a
    // trailing backslash; SYSTEM32 and TEMP lie below it.
    const std::string windows = Upper(TestUtil::WinPath8(state / "Windows")) + "\\";
    EXPECT_EQ(win.SystemDrive(), u"C:\\");
    EXPECT_EQ(Framework::WinUtils::WideToUtf8(win.WindowsDirectory()), windows);
    EXPECT_EQ(Framework::WinUtils::WideToUtf8(win.SystemDirectory()), windows + "SYSTEM32\\");
    EXPECT_EQ(ops->GetTempFolder(), windows + "TEMP\\");
    // A temp file name is appended to the temp folder and upper-cased like the folder.
    EXPECT_EQ(ops->GetTempFilePath("qel_cmd_x.tmp"), windows + "TEMP\\QEL_CMD_X.TMP");
    std::string path = "c:/temp/a.txt";
    ops->NormalizeSeparators(path);
    EXPECT_EQ(path, "C:\\TEMP\\A.TXT");
    // Only ASCII letters change case: both bytes of each é pass through untouched while t becomes
    // T.
    std::string multibyte = "c:/\xC3\xA9t\xC3\xA9";
    ops->NormalizeSeparators(multibyte);
    EXPECT_EQ(multibyte, "C:\\\xC3\xA9T\xC3\xA9");
}

// Checks that directory and environment lookups return long results whole and turn each failure
// into a message carrying the Windows code.
TEST(HostDirectories, LongValuesAndFailures) {
    // A Windows directory longer than the first 260-unit buffer.
    TestUtil::TempDir base(true);  // restores the state directory afterwards
    // The state variable is then pointed at the deeper of the two 120-character levels, so the
    // Windows folder the lookups report lies beneath both.
    const std::string deep = base / (std::string(120, 'a') + "/" + std::string(120, 'b'));
    std::filesystem::create_directories(deep);
    ::setenv("QEL_WINAPI_STATE", deep.c_str(), 1);
    const std::string windows = Upper(TestUtil::WinPath8(deep + "/Windows")) + "\\";
    EXPECT_EQ(Framework::WinUtils::WideToUtf8(GetWindowsDirectoryPath()), windows);
    EXPECT_EQ(Framework::WinUtils::WideToUtf8(GetSystemDirectoryPath()), windows + "SYSTEM32\\");

    ::setenv("QEL_LONG_VALUE", std::string(500, 'v').c_str(), 1);
    // A 500-character value must come back whole.
    EXPECT_EQ(GetEnvVariable(u"QEL_LONG_VALUE"), std::u16string(500, u'v'));
    ::setenv("QEL_LONG_VALUE", "", 1);
    // A variable that exists but is empty still counts as a failure, reported with code 0.
    EXPECT_EQ(ErrorOf([] { GetEnvVariable(u"QEL_LONG_VALUE"); }),
              "Failed to fetch env variable value. Error Code: 0");
    ::unsetenv("QEL_LONG_VALUE");
    // Once the variable is unset, the lookup fails with 203, the Windows code for a variable that
    // is not found.
    EXPECT_EQ(ErrorOf([] { GetEnvVariable(u"QEL_LONG_VALUE"); }),
              "Failed to fetch env variable value. Error Code: 203");

    // The constructor passes on the first failing directory.
    const struct {
        // API function whose failure is injected.
        const char* function;
        // Key passed with the fault; for the environment lookup it is the variable's name.
        const char* key;
        // Message the failed construction must carry.
        const char* error;
    } cases[] = {
        {"GetEnvironmentVariableW", "SystemDrive",
         "Failed to fetch env variable value. Error Code: 5"},
        {"GetWindowsDirectoryW", "", "Failed to get windows directory. Error Code: 5"},
        {"GetSystemDirectoryW", "", "Failed to get system directory. Code: 5"},
    };
    // Each fault is cleared before the next case, so every construction meets exactly one failing
    // call.
    for (const auto& c : cases) {
        WinApi::Faults::Inject(c.function, c.key, WinApi::ERROR_ACCESS_DENIED);
        // Building a new operations object runs the directory lookups again, this time against the
        // injected failure.
        EXPECT_EQ(ErrorOf([] { MakeFileOps(); }), c.error);
        WinApi::Faults::Clear();
    }
}

TEST_F(WinFileOpsTest, ReadsAndWritesBytesUnchanged) {
    // The explicit length keeps the embedded NUL and the bytes after it, 13 in all; the CRLF shows
    // that no newline translation happens.
    const std::string content("line\r\nnul\0end", 13);
    ops->WriteTextFile(P("Data.BIN"), content);
    // The file on disk keeps the mixed-case name it was written with.
    EXPECT_EQ(TestUtil::Run("ls " + dir.path()), "Data.BIN");
    // Reading through an upper-cased spelling still finds the file, so names match regardless of
    // case, and all 13 bytes come back.
    EXPECT_EQ(ops->ReadTextFile(Upper(P("data.bin"))), content);
    // An empty write truncates the existing file to zero bytes.
    ops->WriteTextFile(P("Data.BIN"), "");
    EXPECT_EQ(ops->ReadTextFile(P("Data.BIN")), "");
    // A missing file, a missing parent directory and a directory all fail to open with the same
    // message.
    EXPECT_EQ(ErrorOf([&] { ops->ReadTextFile(P("missing")); }), "Failed to open the file.");
    EXPECT_EQ(ErrorOf([&] { ops->WriteTextFile(P("nodir/x"), "x"); }), "Failed to open the file.");
    EXPECT_EQ(ErrorOf([&] { ops->ReadTextFile(TestUtil::WinPath8(dir.path())); }),
              "Failed to open the file.");
}

// The file-size limit makes the stream's last write fail, as a full disk would.
TEST_F(WinFileOpsTest, AWriteCutShortIsAFailedWrite) {
    // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
    // test process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // With only 64 bytes allowed, the 500-byte write can succeed only in part.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string failure =
        ErrorOf([&] { ops->WriteTextFile(P("big.txt"), std::string(500, 'x')); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The handler is restored, like the limit just above, before the outcome is checked, so later
    // tests run without either change.
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(failure, "Failed to write data to the file.");
}

TEST_F(WinFileOpsTest, ReadOnlyFilesAreNeitherRewrittenNorReplaced) {
    dir.Write("ro.txt", "kept");
    ::chmod((dir / "ro.txt").c_str(), 0444);
    // Opening the read-only file for writing fails even through a differently cased name.
    EXPECT_EQ(ErrorOf([&] { ops->WriteTextFile(P("RO.TXT"), "new"); }), "Failed to open the file.");
    ops->WriteTextFile(P("new.txt"), "new");
    // A read-only target also blocks a rename onto it, and both files keep their contents.
    EXPECT_THROW(ops->RenamePath(P("new.txt"), P("ro.txt")), std::runtime_error);
    EXPECT_EQ(ops->ReadTextFile(P("ro.txt")), "kept");
    EXPECT_EQ(ops->ReadTextFile(P("new.txt")), "new");
}

TEST_F(WinFileOpsTest, ExistenceTestsDistinguishFilesAndDirectories) {
    dir.Write("file", "x");
    std::filesystem::create_directory(dir / "sub");
    // A link to a regular file counts as a file.
    std::filesystem::create_symlink(dir / "file", dir / "link");
    const struct {
        std::string name;
        bool file;
        bool directory;
    } cases[] = {
        {"FILE", true, false}, {"Sub", false, true}, {"link", true, false}, {"none", false, false}};
    // FILE and Sub differ in case from the names on disk, so these checks also exercise
    // case-insensitive lookup; none exists as neither a file nor a directory.
    for (const auto& c : cases) {
        EXPECT_EQ(ops->CheckFileExists(P(c.name)), c.file) << c.name;
        EXPECT_EQ(ops->CheckDirectoryExists(P(c.name)), c.directory) << c.name;
    }
    // A drive with no mapping gives false rather than an error.
    EXPECT_FALSE(ops->CheckFileExists("D:\\nothing"));
}

TEST_F(WinFileOpsTest, DirectoriesAndRenames) {
    // CreateDir returns true only when it made the directory; NEW names the same directory in
    // another case, so the second call gives false.
    EXPECT_TRUE(ops->CreateDir(P("New")));
    EXPECT_FALSE(ops->CreateDir(P("NEW")));
    // CreateDirectories reuses New despite the lower-case spelling and adds A and B beneath it.
    EXPECT_TRUE(ops->CreateDirectories(P("new/A/B")));
    // The new levels appear under the name that was created first.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "New/A/B"));
    ops->WriteTextFile(P("new/a/b/f.txt"), "1");
    // RemovePath throws on a directory that still has contents.
    EXPECT_THROW(ops->RemovePath(P("NEW")), std::runtime_error);
    // RemoveAllPaths returns how many entries it deleted: New, A, B and f.txt make 4.
    EXPECT_EQ(ops->RemoveAllPaths(P("NEW")), 4u);
    // Once the path is gone, RemovePath gives false and RemoveAllPaths gives 0, and neither
    // throws.
    EXPECT_FALSE(ops->RemovePath(P("NEW")));
    EXPECT_EQ(ops->RemoveAllPaths(P("NEW")), 0u);
    // An unknown drive is simply absent for removal, but is an error for creation.
    EXPECT_FALSE(ops->RemovePath("D:\\none"));
    EXPECT_THROW(ops->CreateDir("D:\\none"), std::runtime_error);

    ops->WriteTextFile(P("src"), "new");
    ops->WriteTextFile(P("dst"), "old");
    // The rename replaces an existing target, here reached through upper-cased names.
    ops->RenamePath(P("SRC"), P("DST"));
    EXPECT_EQ(ops->ReadTextFile(P("dst")), "new");
    EXPECT_FALSE(ops->CheckFileExists(P("src")));
    // With the source now gone, the same rename throws.
    EXPECT_THROW(ops->RenamePath(P("src"), P("dst")), std::runtime_error);
}

TEST_F(WinFileOpsTest, TimesAndSizeMatchStat) {
    dir.Write("f", std::string(1234, 'x'));
    ::system(("touch -m -d '1960-05-06 07:08:09 UTC' " + dir / "f").c_str());
    const auto times = ops->GetFileTimes(P("F"));
    // Both times come back as Unix seconds, equal to stat's modification and access times.
    EXPECT_EQ(std::to_string(times.lastWrite) + " " + std::to_string(times.lastAccess),
              TestUtil::Run("stat -c '%Y %X' " + dir / "f"));
    EXPECT_LT(times.lastWrite, 0);
    EXPECT_EQ(ops->GetFileSizeBytes(P("f")), 1234);

    // Truncating to 5 GiB plus 7 bytes makes a sparse file whose size needs more than 32 bits,
    // without using the disk space.
    ASSERT_EQ(::truncate((dir / "f").c_str(), (5ll << 30) + 7), 0);  // sparse
    EXPECT_EQ(ops->GetFileSizeBytes(P("f")), (5ll << 30) + 7);

    // A missing file fails with code 2 in both calls.
    EXPECT_EQ(ErrorOf([&] { ops->GetFileTimes(P("missing")); }),
              "Failed to open the file. Error code : 2");
    EXPECT_EQ(ErrorOf([&] { ops->GetFileSizeBytes(P("missing")); }),
              "Failed to open the file. Error code : 2");
}

TEST_F(WinFileOpsTest, WildcardsNeverReportAnotherFile) {
    dir.Write("big.bin", std::string(5000, 'x'));
    // A pattern that would match big.bin is refused with code 123 instead of answering for the
    // file it matches.
    EXPECT_EQ(ErrorOf([&] { ops->GetFileSizeBytes(P("*.bin")); }),
              "Failed to open the file. Error code : 123");
    EXPECT_EQ(ErrorOf([&] { ops->GetFileTimes(P("big.bi?")); }),
              "Failed to open the file. Error code : 123");
}

TEST_F(WinFileOpsTest, AttributeFlags) {
    dir.Write(".hidden", "x");
    ::chmod((dir / ".hidden").c_str(), 0444);
    dir.Write("plain", "x");
    // The leading dot makes the file hidden and mode 0444 makes it read-only, giving the read-only
    // and hidden bits, 1 and 2, together.
    EXPECT_EQ(ops->GetFileAttributeFlags(P(".hidden")), 3u);
    // A plain writable file has no flags at all.
    EXPECT_EQ(ops->GetFileAttributeFlags(P("plain")), 0u);
    // Only bit 0x20 is checked for the directory; its other bits are left unconstrained.
    EXPECT_EQ(ops->GetFileAttributeFlags(TestUtil::WinPath8(dir.path())) & 0x20, 0x20u);
    EXPECT_EQ(ErrorOf([&] { ops->GetFileAttributeFlags(P("none")); }),
              "Failed to open the file. Error code : 2");
}

TEST_F(WinFileOpsTest, VersionDetailsComeFromTheFirstTranslation) {
    // The translation list names the first table's language first, so that table is the one read
    // and the second table is ignored.
    const auto block = TestUtil::VersionBlock(
        {{u"040904b0",
          {{u"FileVersion", u"9.7.4.1"}, {u"ProductName", u"Probe \u00C9"}, {u"Comments", u""}}},
         {u"040704b0", {{u"CompanyName", u"Zweite"}}}},
        {{0x0409, 0x04b0}, {0x0407, 0x04b0}});
    dir.Write("app.exe", TestUtil::AsString(TestUtil::PeImage(block)));
    FileVersionDetails details;
    // A field set beforehand shows that values missing from the chosen table are left as they
    // were, not cleared.
    details.CompanyName = std::make_unique<std::string>("kept");
    ASSERT_TRUE(ops->GetFileVersionDetails(P("APP.EXE"), details));
    ASSERT_TRUE(details.FileVersion);
    EXPECT_EQ(*details.FileVersion, "9.7.4.1");
    ASSERT_TRUE(details.ProductName);
    // The UTF-16 É comes back as its two UTF-8 bytes.
    EXPECT_EQ(*details.ProductName, "Probe \xC3\x89");
    EXPECT_EQ(*details.CompanyName, "kept");  // only in the second translation
    EXPECT_FALSE(details.InternalName);
    EXPECT_EQ(details.Comments ? *details.Comments : "<absent>", "");  // length 1: the terminator

    dir.Write("script.sh", "#!/bin/sh\n");
    FileVersionDetails none;
    // A file that is not a PE image yields false and fills nothing.
    EXPECT_FALSE(ops->GetFileVersionDetails(P("script.sh"), none));
    EXPECT_FALSE(none.FileVersion);
    // A missing file raises an error instead of returning false.
    EXPECT_EQ(ErrorOf([&] { ops->GetFileVersionDetails(P("missing.exe"), none); }),
              "Failed to fetch Version information for the file. Error Code: 2");
    // A not-found code from the size query counts as having no version information, while any
    // other code, such as access denied, is raised.
    WinApi::Faults::Inject("GetFileVersionInfoSizeW", "", WinApi::ERROR_RESOURCE_DATA_NOT_FOUND);
    EXPECT_FALSE(ops->GetFileVersionDetails(P("app.exe"), none));
    WinApi::Faults::Clear();
    WinApi::Faults::Inject("GetFileVersionInfoSizeW", "", WinApi::ERROR_ACCESS_DENIED);
    EXPECT_EQ(ErrorOf([&] { ops->GetFileVersionDetails(P("app.exe"), none); }),
              "Failed to fetch Version information for the file. Error Code: 5");
    WinApi::Faults::Clear();
}

TEST_F(WinFileOpsTest, SignatureStatusByVerificationResult) {
    dir.Write("f.exe", "x");
    std::string key;
    // Backslashes are doubled so that the path can serve as a JSON key.
    for (char c : P("f.exe")) key += c == '\\' ? std::string("\\\\") : std::string(1, c);
    const struct {
        std::uint32_t result;
        std::uint32_t lastError;
        // Status expected for that result and last-error pair.
        SignatureStatus status;
    } cases[] = {
        {0, 0, SignatureStatus::Trusted},
        {0x80092026, 0, SignatureStatus::Valid},
        {0x800B0111, 0, SignatureStatus::Distrusted},
        {0x800B0100, 0x800B0003, SignatureStatus::Missing},
        {0x800B0100, 0x800B0001, SignatureStatus::Missing},
        {0x800B0109, 0, SignatureStatus::Untrusted},
    };
    // With no entry for the file, it counts as unsigned and reports Missing.
    EXPECT_EQ(ops->VerifyFileSignature(P("f.exe")), SignatureStatus::Missing);  // unsigned
    for (const auto& c : cases) {
        // Each case replaces the whole signatures file with a single entry for this path.
        WriteSignatures("{\"" + key + "\": {\"result\": " + std::to_string(c.result) +
                        ", \"lastError\": " + std::to_string(c.lastError) + "}}");
        EXPECT_EQ(ops->VerifyFileSignature(P("f.exe")), c.status) << c.result;
        // No trust state stays open after a verification, whatever its result.
        EXPECT_EQ(WinApi::OpenTrustStates(), 0u);
    }
    // 2148204800 is 0x800B0100 in decimal; paired with last error 5 instead of either code above,
    // it no longer means Missing but a failure carrying 5.
    WriteSignatures("{\"" + key + "\": {\"result\": 2148204800, \"lastError\": 5}}");
    EXPECT_EQ(ErrorOf([&] { ops->VerifyFileSignature(P("f.exe")); }),
              "Failed to verify the signature. Error Code: 5");
    EXPECT_EQ(WinApi::OpenTrustStates(), 0u);  // released before the exception left
}

TEST_F(WinFileOpsTest, OwnerIsTheAccountOfTheFilesUid) {
    dir.Write("owned", "x");
    // Run as root, the file would belong to uid 0; handing it to uid 1 makes the name come from
    // the account database instead of the SYSTEM case.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir / "owned").c_str(), 1, 1), 0);
    }
    const std::string uid = TestUtil::Run("stat -c %u " + dir / "owned");
    const std::string name = TestUtil::Run("getent passwd " + uid + " | cut -d: -f1");
    const auto owner = ops->GetFileOwner(P("OWNED"));
    // The SID text is derived from the owning uid alone.
    EXPECT_EQ(owner.sid, WinApi::SidTextForUid(static_cast<std::uint32_t>(std::stoul(uid))));
    // Uid 0 is reported as SYSTEM, and any other uid by its passwd name.
    EXPECT_EQ(owner.userName, uid == "0" ? "SYSTEM" : name);

    // A directory cannot be opened to read its owner and fails with code 5.
    EXPECT_EQ(ErrorOf([&] { ops->GetFileOwner(TestUtil::WinPath8(dir.path())); }),
              "Failed to open the file to read owner. Error Code: 5");
    WinApi::Faults::Inject("GetSecurityInfo", P("owned"), WinApi::ERROR_ACCESS_DENIED);
    // A stale last error of 1234 shows that the message takes the code returned by
    // GetSecurityInfo.
    WinApi::SetLastError(1234);
    EXPECT_EQ(ErrorOf([&] { ops->GetFileOwner(P("owned")); }),
              "Failed to fetch security information from the file. Error Code: 5");
    WinApi::Faults::Clear();
}

TEST_F(WinFileOpsTest, SignerInfoIsEmpty) {
    // The path need not exist: every field comes back empty.
    const auto info = ops->GetFileSignerInfo(P("anything"));
    EXPECT_TRUE(info.signerName.empty() && info.issuerName.empty() && info.serialNumber.empty() &&
                info.thumbprint.empty());
}

// A symbolic-link loop is neither a file nor missing: the check cannot tell, and says so with
// the Windows code, as does a name too long for the host (never the host's errno).
TEST_F(WinFileOpsTest, FailuresCarryWindowsCodesNeverTheHostsErrno) {
    // Each link names the other, so resolving either one never ends.
    std::filesystem::create_symlink(dir / "loop2", dir / "loop1");
    std::filesystem::create_symlink(dir / "loop1", dir / "loop2");
    // 300 characters is longer than the 255 bytes a single Linux file name may have.
    const std::string tooLong(300, 'n');
    const struct {
        std::string name;
        // Windows code expected at the end of each message.
        std::string code;
    } cases[] = {{"loop1", "1921"}, {tooLong, "206"}};
    for (const auto& c : cases) {
        // The trace labels any failure with the code of the case being checked.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ErrorOf([&] { ops->CheckFileExists(P(c.name)); }),
                  "Failed to check if file exists. Error Code : " + c.code);
        EXPECT_EQ(ErrorOf([&] { ops->CheckDirectoryExists(P(c.name)); }),
                  "Failed to check if directory exists. Error Code : " + c.code);
        EXPECT_EQ(ErrorOf([&] { ops->GetFileSizeBytes(P(c.name)); }),
                  "Failed to open the file. Error code : " + c.code);
        EXPECT_EQ(ErrorOf([&] { ops->GetFileAttributeFlags(P(c.name)); }),
                  "Failed to open the file. Error code : " + c.code);
    }
    // Creation reports through boost's filesystem_error, whose error code carries the Windows
    // value and its Windows message text.
    try {
        ops->CreateDir(P(tooLong));
        FAIL() << "a directory with a name too long was created";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), 206);
        EXPECT_EQ(e.code().message(), "The filename or extension is too long.");
    }
}

// A link is what it names, for every operation; one that leads nowhere is missing for all.
TEST_F(WinFileOpsTest, LinksAreReportedAsWhatTheyName) {
    dir.Write("target", std::string(1234, 'x'));
    std::filesystem::create_symlink(dir / "target", dir / "live");
    // The target named here does not exist, so this link leads nowhere.
    std::filesystem::create_symlink(dir / "a-rather-long-target-name-that-is-gone",
                                    dir / "dangling");
    EXPECT_TRUE(ops->CheckFileExists(P("live")));
    EXPECT_EQ(ops->GetFileSizeBytes(P("live")), 1234);
    // The times come from the target, because the link is followed.
    EXPECT_EQ(ops->GetFileTimes(P("live")).lastWrite, ops->GetFileTimes(P("target")).lastWrite);
    // The link reports the target's flags, 0, and none of its own.
    EXPECT_EQ(ops->GetFileAttributeFlags(P("live")), 0u);

    // A dangling link is not a file, and the other calls fail with code 2 just as for a missing
    // file.
    EXPECT_FALSE(ops->CheckFileExists(P("dangling")));
    EXPECT_EQ(ErrorOf([&] { ops->GetFileSizeBytes(P("dangling")); }),
              "Failed to open the file. Error code : 2");
    EXPECT_EQ(ErrorOf([&] { ops->GetFileTimes(P("dangling")); }),
              "Failed to open the file. Error code : 2");
    EXPECT_EQ(ErrorOf([&] { ops->GetFileAttributeFlags(P("dangling")); }),
              "Failed to open the file. Error code : 2");
}

// Every operation takes a "\\?\" or "\??\" path as the path it prefixes.
TEST_F(WinFileOpsTest, LongPathPrefixesAreAcceptedByEveryOperation) {
    dir.Write("file.txt", "content");
    for (const std::string prefix : {"\\\\?\\", "\\??\\"}) {
        SCOPED_TRACE(prefix);
        // The prefixed name is in upper case, so prefix handling and case-insensitive lookup are
        // tested together.
        const std::string path = prefix + P("FILE.TXT");
        EXPECT_TRUE(ops->CheckFileExists(path));
        EXPECT_TRUE(ops->CheckDirectoryExists(prefix + TestUtil::WinPath8(dir.path())));
        EXPECT_EQ(ops->GetFileSizeBytes(path), 7);
        EXPECT_EQ(ops->GetFileTimes(path).lastWrite, ops->GetFileTimes(P("file.txt")).lastWrite);
        EXPECT_EQ(ops->GetFileAttributeFlags(path), 0u);
        EXPECT_EQ(ops->ReadTextFile(path), "content");
        EXPECT_EQ(ops->ReadFileHead(path, 3), "con");
        // The owner read through the prefix matches the owner read through the plain path.
        EXPECT_EQ(ops->GetFileOwner(path).sid, ops->GetFileOwner(P("file.txt")).sid);
        Framework::HostFile::FileStamp stamp;
        EXPECT_TRUE(ops->ReadFileStamp(path, stamp));
        EXPECT_EQ(ops->VerifyFileSignature(path), SignatureStatus::Missing);
        // Each round writes, moves and removes its own files, so the second prefix starts from the
        // same state and CreateDir gives true again.
        ops->WriteTextFile(prefix + P("new.txt"), "x");
        EXPECT_TRUE(ops->CreateDir(prefix + P("sub")));
        ops->RenamePath(prefix + P("new.txt"), prefix + P("sub\\moved.txt"));
        // sub and moved.txt are the 2 entries removed.
        EXPECT_EQ(ops->RemoveAllPaths(prefix + P("sub")), 2u);
    }
}

// A FIFO would block every open for reading; a device would read without end.
TEST_F(WinFileOpsTest, FifosAreRefusedWithoutBlocking) {
    // Opening a FIFO for reading would wait for a writer, so each operation must fail at once
    // instead.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    EXPECT_EQ(ErrorOf([&] { ops->ReadTextFile(P("pipe")); }), "Failed to open the file.");
    EXPECT_EQ(ErrorOf([&] { ops->WriteTextFile(P("pipe"), "x"); }), "Failed to open the file.");
    EXPECT_EQ(ErrorOf([&] { ops->GetFileOwner(P("PIPE")); }),
              "Failed to open the file to read owner. Error Code: 5");
    FileVersionDetails details;
    EXPECT_EQ(ErrorOf([&] { ops->GetFileVersionDetails(P("pipe"), details); }),
              "Failed to fetch Version information for the file. Error Code: 5");
    // Creating a character device needs privilege, so this check runs only where mknod succeeded.
    if (::mknod((dir / "zero").c_str(), S_IFCHR | 0644, ::makedev(1, 5)) == 0) {
        EXPECT_EQ(ErrorOf([&] { ops->ReadTextFile(P("zero")); }), "Failed to open the file.");
    }
}

// Strings stored last in the block, one of them marked binary (its length in bytes): the
// reader takes characters, so a length in bytes would read past the block.
TEST_F(WinFileOpsTest, VersionStringsMarkedBinaryAreReadWithinTheBlock) {
    TestUtil::Bytes value;
    // "5.6.7" is written as UTF-16 little-endian, low byte first.
    for (char16_t c : std::u16string(u"5.6.7")) {
        value.push_back(static_cast<unsigned char>(c));
        value.push_back(static_cast<unsigned char>(c >> 8));
    }
    // The terminating NUL character adds two bytes, for 12 in all.
    value.insert(value.end(), {0, 0});
    // The given length is 12, the byte count, on a node marked binary; read as 12 characters it
    // would span 24 bytes and run past the block.
    const auto binary = TestUtil::VersionNode(u"FileVersion", value,
                                              static_cast<std::uint16_t>(value.size()), false, {});
    const auto table = TestUtil::VersionNode(u"040904b0", {}, 0, true, {binary});
    const auto var = TestUtil::VersionNode(u"Translation", {0x09, 0x04, 0xb0, 0x04}, 4, false, {});
    // A 52-byte zero-filled fixed part comes first, then VarFileInfo before StringFileInfo, so the
    // binary string sits last in the whole block.
    const auto block =
        TestUtil::VersionNode(u"VS_VERSION_INFO", TestUtil::Bytes(52, 0), 52, false,
                              {TestUtil::VersionNode(u"VarFileInfo", {}, 0, true, {var}),
                               TestUtil::VersionNode(u"StringFileInfo", {}, 0, true, {table})});
    dir.Write("bin.exe", TestUtil::AsString(TestUtil::PeImage(block)));
    FileVersionDetails details;
    ASSERT_TRUE(ops->GetFileVersionDetails(P("bin.exe"), details));
    ASSERT_TRUE(details.FileVersion);
    EXPECT_EQ(*details.FileVersion, "5.6.7");

    // A version resource of a single byte cannot hold a block and yields false.
    dir.Write("one.exe", TestUtil::OneByteVersionResource());
    FileVersionDetails none;
    EXPECT_FALSE(ops->GetFileVersionDetails(P("one.exe"), none));
    EXPECT_FALSE(none.FileVersion);
}

// The error code of a failed rename carries the Windows code with its Windows text.
TEST_F(WinFileOpsTest, RenameFailuresCarryTheWindowsCodeAndText) {
    ops->WriteTextFile(P("src"), "new");
    ops->WriteTextFile(P("dst"), "old");
    ::chmod((dir / "dst").c_str(), 0444);
    try {
        // The target was made read-only, so the rename must fail with code 5.
        ops->RenamePath(P("src"), P("dst"));
        FAIL() << "the read-only target was replaced";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), 5);
        EXPECT_EQ(e.code().message(), "Access is denied.");
        // The exception's what() text also names the failed step and its code.
        EXPECT_NE(std::string(e.what()).find("Failed to rename. Error Code: 5"), std::string::npos)
            << e.what();
    }
}
