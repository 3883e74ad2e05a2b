/*
 * Checks that the config-file handler replaces a file so that a crash or a failure at any step
 * leaves either the old or the new text readable, and that the stored form matches what the
 * openssl command line reads and writes. FakeFileOps keeps the directory in a map owned by the
 * caller and numbers every call, so a test can stop the handler's write sequence before any chosen
 * call, either with Crash or with a runtime_error. The StoredConfigFiles fixture runs the real
 * host file operations and crypto operations in a fresh temporary directory, and gives the handler
 * Windows-form paths. CountedFileOps forwards size queries and bounded reads to the real
 * operations and counts the bytes the reader receives; the bound tests compare that count against
 * the 16 MiB limit.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/crypto/configfilecipher.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework_app/appmanager/effectgate.h"
#include "framework_app/configfiles/configfilescryptoops.h"
#include "framework_app/configfiles/configfilesfileops.h"
#include "framework_app/configfiles/configfileshandler.h"
#include "tests/agent/mocks/mockfileops.h"
#include "winapi/faults.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace {

namespace fs = std::filesystem;
using App::Utils::ConfigFilesHandler;

// Thrown by the fake to stop a replacement part-way, as a crash would.
struct Crash {};

// An in-memory directory: each call is one step; "crashAt" stops before that step runs,
// and a failing operation throws its message.
class FakeFileOps : public App::Utils::IConfigFilesFileOps {
public:
    // The fake holds a reference to the map, not a copy, so the map must outlive it. The tests
    // read the map after the handler, which owns the fake, has run.
    explicit FakeFileOps(std::map<std::string, std::string>& files) : files(files) {}

    // A missing path throws the same message the real reader gives for a file it cannot open, as
    // the /dev/zero case further down expects.
    std::string ReadFile(const std::string& path) override {
        Step();
        const auto it = files.find(path);
        if (it == files.end()) throw std::runtime_error("Failed to open the file.");
        return it->second;
    }
    void WriteFile(const std::string& path, const std::string& text) override {
        Step();
        files[path] = text;
    }
    void DeleteFile(const std::string& path) override {
        Step();
        files.erase(path);
    }
    bool FileExists(const std::string& path) override {
        Step();
        return files.count(path) != 0;
    }
    // Rename overwrites an existing target and, unlike WriteFile, throws on a missing source.
    void RenameFile(const std::string& source, const std::string& target) override {
        Step();
        const auto it = files.find(source);
        if (it == files.end()) throw std::runtime_error("no such file");
        files[target] = it->second;
        files.erase(source);
    }
    // at() throws std::out_of_range when the source is missing.
    void CopyFile(const std::string& source, const std::string& target) override {
        Step();
        files[target] = files.at(source);
    }

    // Both are zero-based step numbers. At -1 they never match, because steps starts at 0 and only
    // grows.
    int crashAt = -1;
    int failAt = -1;
    // Counts every call made, including the one that threw, so after a run it tells how many
    // operations the handler attempted.
    int steps = 0;

private:
    // The step number is taken before the increment, so the first call is step 0. When crashAt and
    // failAt are equal, the crash wins.
    void Step() {
        const int step = steps++;
        if (step == crashAt) throw Crash{};
        if (step == failAt) throw std::runtime_error("disk says no");
    }

    std::map<std::string, std::string>& files;
};

// The handler's temporary files are this name with "_TEMP1" or "_TEMP2" appended.
const std::string kPath = "C:\\QEL\\CONFIG\\config005.dat";

// At crashAt 7 all seven steps run, so the last pass checks the finished replacement. A stale
// _TEMP2 from an earlier run is present from the start.
TEST(ConfigFileReplacement, ACrashAtAnyStepLeavesTheOldOrTheNewTextUnderTheFileName) {
    // Seven steps with an existing file; stop before each and after the last.
    for (int crashAt = 0; crashAt <= 7; ++crashAt) {
        SCOPED_TRACE(crashAt);
        std::map<std::string, std::string> files{{kPath, "old"}, {kPath + "_TEMP2", "stale"}};
        auto ops = std::make_unique<FakeFileOps>(files);
        ops->crashAt = crashAt;
        ConfigFilesHandler handler(std::move(ops));
        try {
            // Only Crash is caught. No step is set to fail, so any runtime_error escapes and fails
            // the test.
            handler.WriteConfigFile(kPath, "new");
        } catch (const Crash&) {
        }
        // At every stop the file must exist under its own name, never only as a temporary copy.
        ASSERT_EQ(files.count(kPath), 1u);
        EXPECT_TRUE(files[kPath] == "old" || files[kPath] == "new") << files[kPath];
    }
}

// Leftover _TEMP1 and _TEMP2 must both be gone afterwards, whether or not the file existed. The
// map is compared whole, so any other name left behind fails the test.
TEST(ConfigFileReplacement, ReplacesOrCreatesTheFileAndLeavesNoTemporaryFile) {
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed);
        std::map<std::string, std::string> files{{kPath + "_TEMP1", "left over"},
                                                 {kPath + "_TEMP2", "left over"}};
        if (existed) files[kPath] = "old";
        ConfigFilesHandler handler(std::make_unique<FakeFileOps>(files));
        handler.WriteConfigFile(kPath, "new");
        EXPECT_EQ(files, (std::map<std::string, std::string>{{kPath, "new"}}));
        EXPECT_EQ(handler.ReadConfigFile(kPath), "new");
    }
}

// Each message carries its step's own prefix followed by the fake's reason, except the _TEMP2
// write, whose error passes through unchanged. Only step 6 comes after the rename has put the new
// text in place, so it alone leaves "new".
TEST(ConfigFileReplacement, EachFailingStepNamesItselfAndStopsTheReplacement) {
    // Steps with an existing file: delete _TEMP1, delete _TEMP2, write _TEMP2, exists,
    // copy to _TEMP1, rename _TEMP2, delete _TEMP1.
    const std::pair<std::string, std::string> cases[] = {
        {"Failed to delete temp move file. Reason: disk says no", "old"},
        {"Failed to delete temp write file. Reason: disk says no", "old"},
        {"disk says no", "old"},
        {"Failed to check if the original file exists. Reason: disk says no", "old"},
        {"Failed to move config file to temp file. Reason: disk says no", "old"},
        {"Failed to move temp write file to config file. Reason: disk says no", "old"},
        {"Failed to delete move temp file. Reason: disk says no", "new"},
    };
    for (int step = 0; step < 7; ++step) {
        const auto& [message, content] = cases[step];
        SCOPED_TRACE(message);
        std::map<std::string, std::string> files{{kPath, "old"}};
        auto ops = std::make_unique<FakeFileOps>(files);
        ops->failAt = step;
        ConfigFilesHandler handler(std::move(ops));
        try {
            handler.WriteConfigFile(kPath, "new");
            // Reached only if the write did not throw.
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        // If the file were gone, operator[] would insert an empty entry, which the content check
        // then rejects.
        EXPECT_EQ(files[kPath], content);
    }
}

// A stopping agent leaves the directory, its temporary files too, to the next agent.
TEST(ConfigFileReplacement, OnceTheAgentStopsNothingIsWrittenOrDeleted) {
    // The _TEMP2 here stands for another agent's file, which even RemoveTempFiles must leave alone
    // while the gate is closed.
    std::map<std::string, std::string> files{{kPath, "old"}, {kPath + "_TEMP2", "next agent's"}};
    const std::map<std::string, std::string> before = files;
    auto ops = std::make_unique<FakeFileOps>(files);
    // The reference is taken before the unique_ptr moves into the handler. The handler owns the
    // fake, so the reference stays valid for as long as handler lives.
    const FakeFileOps& steps = *ops;
    ConfigFilesHandler handler(std::move(ops));
    // The gate is process-wide. It is reopened before the checks, and EXPECT_THROW does not return
    // early, so later tests run with the gate open.
    App::Utils::CloseEffectGate();
    EXPECT_THROW(handler.WriteConfigFile(kPath, "new"), std::runtime_error);
    handler.RemoveTempFiles(kPath);
    App::Utils::OpenEffectGate();
    EXPECT_EQ(files, before);
    // Zero steps means the handler made no file call at all, not even FileExists.
    EXPECT_EQ(steps.steps, 0);
}

// The stored form on a real directory, with the real file and crypto operations.
class StoredConfigFiles : public testing::Test {
protected:
    // The root name joins the process id and the test name, so separate runs and separate tests do
    // not share a directory. remove_all first clears whatever a killed earlier run left behind.
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("qel-configfiles-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "state");
        ::setenv("QEL_WINAPI_STATE", (root / "state").c_str(), 1);
        // The key file is read from the source tree at QEL_SOURCE_ROOT. Its key and iv also feed
        // OpensslCommand, so both sides use the same settings.
        keyFile = std::string(QEL_SOURCE_ROOT) + "/config/config-file.key";
        cipher = Framework::Crypto::LoadCipherSettingsFile(keyFile);
        fileOps = Framework::HostFileWin::MakeFileOps();
        cryptoOps = Framework::Crypto::MakeCryptoOps();
        // The handler encrypts with the loaded cipher and stores base64 without line feeds,
        // reaching the disk through fileOps and cryptoOps.
        handler =
            std::make_unique<ConfigFilesHandler>(std::make_unique<App::Utils::ConfigFilesCryptoOps>(
                cipher, Framework::Crypto::kEncodingBase64NoLf, fileOps.get(), cryptoOps.get()));
    }
    void TearDown() override { fs::remove_all(root); }

    // The handler takes Windows-form paths. This maps a file under root through the WinApi path
    // layer and converts the UTF-16 result to UTF-8.
    std::string WindowsPath(const std::string& name) const {
        return WinApi::Utf16To8(WinApi::FromHostPath((root / name).string()));
    }
    // Reads the stored bytes straight from the host file, without any decryption.
    std::string HostText(const std::string& name) const {
        std::ifstream in(root / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Returns the command's standard output. pclose must report exit status 0, so a failing
    // openssl command fails the test even if it printed something.
    static std::string Run(const std::string& command) {
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return output;
        char buffer[512];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
        EXPECT_EQ(::pclose(pipe), 0) << command;
        return output;
    }
    // -K and -iv take the cipher's key and iv, and "-base64 -A" reads and writes base64 on a
    // single line, the form the handler stores. direction is "-e" to encrypt or "-d" to decrypt.
    std::string OpensslCommand(const char* direction) const {
        return std::string("openssl enc ") + direction + " -aes-256-cbc -K " + cipher.key +
               " -iv " + cipher.iv + " -base64 -A";
    }

    fs::path root;
    std::string keyFile;
    Framework::Crypto::CipherSettings cipher;
    // Declared before handler, so they are destroyed after it. The handler's crypto ops hold only
    // raw pointers to both.
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> fileOps;
    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> cryptoOps;
    std::unique_ptr<ConfigFilesHandler> handler;
};

TEST_F(StoredConfigFiles, FilesWrittenByTheOpensslCommandLineAreRead) {
    const std::string setup = "deviceUUID=abc\nregistered=true\ntenant=acme\n";
    {
        // The block closes the stream, so the plain text is on disk before openssl reads it.
        std::ofstream plain(root / "plain.txt", std::ios::binary);
        plain << setup;
    }
    // openssl writes config001.dat directly, so the handler must read a file it did not write
    // itself.
    Run(OpensslCommand("-e") + " -in '" + (root / "plain.txt").string() + "' -out '" +
        (root / "config001.dat").string() + "'");
    EXPECT_EQ(handler->ReadConfigFile(WindowsPath("config001.dat")), setup);
}

TEST_F(StoredConfigFiles, WrittenFilesAreBase64OnOneLineThatOpensslDecrypts) {
    // 200 bytes pad to 208 and encode to 280 base64 characters, long enough that a line-wrapping
    // encoder would insert breaks.
    const std::string text = std::string(200, 'x') + "\nserverFqdn=example\n";
    handler->WriteConfigFile(WindowsPath("config003.dat"), text);
    const std::string stored = HostText("config003.dat");
    EXPECT_EQ(stored.find('\n'), std::string::npos);
    // The start of the plain text must not appear among the stored bytes.
    EXPECT_EQ(stored.find(text.substr(0, 10)), std::string::npos);
    EXPECT_EQ(Run(OpensslCommand("-d") + " -in '" + (root / "config003.dat").string() + "'"), text);
    EXPECT_FALSE(fs::exists(root / "config003.dat_TEMP1"));
    EXPECT_FALSE(fs::exists(root / "config003.dat_TEMP2"));

    // A second write replaces an existing encrypted file, and the new text reads back.
    handler->WriteConfigFile(WindowsPath("config003.dat"), "second");
    EXPECT_EQ(handler->ReadConfigFile(WindowsPath("config003.dat")), "second");
}

// The files hold the device's secrets: readable by their owner alone, whether written
// new, replaced, or rewritten over a file that was readable by everyone.
TEST_F(StoredConfigFiles, WrittenAndReplacedFilesAreReadableByTheirOwnerAlone) {
    // Under umask 022 a new file would default to 0644, while the checks expect 0600, so the write
    // must set the mode itself. The saved umask is restored at the end, and no ASSERT in between
    // can skip that.
    const ::mode_t saved = ::umask(022);
    auto mode = [&](const char* name) {
        return fs::status(root / name).permissions() & fs::perms::mask;
    };
    handler->WriteConfigFile(WindowsPath("config001.dat"), "first");
    EXPECT_EQ(mode("config001.dat"), fs::perms::owner_read | fs::perms::owner_write);
    handler->WriteConfigFile(WindowsPath("config001.dat"), "second");
    EXPECT_EQ(mode("config001.dat"), fs::perms::owner_read | fs::perms::owner_write);

    // Mode 0744, readable by group and others, stands for a file left readable by everyone.
    // Rewriting it through fileOps must still leave 0600.
    std::ofstream(root / "setup.txt") << "old";
    fs::permissions(root / "setup.txt",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    fileOps->WriteTextFile(WindowsPath("setup.txt"), "a=b\n");
    EXPECT_EQ(mode("setup.txt"), fs::perms::owner_read | fs::perms::owner_write);
    ::umask(saved);
}

TEST_F(StoredConfigFiles, EmptyTextIsStoredAsAnEmptyFileAndReadBackWithoutDecryption) {
    // Empty text gives a zero-byte file rather than an encrypted padding block, and reading a
    // zero-byte file returns empty text.
    handler->WriteConfigFile(WindowsPath("config005.dat"), "");
    EXPECT_TRUE(fs::exists(root / "config005.dat"));
    EXPECT_EQ(fs::file_size(root / "config005.dat"), 0u);
    EXPECT_EQ(handler->ReadConfigFile(WindowsPath("config005.dat")), "");
}

// The file-size limit makes the stream's final write fail, which the stream does not
// report, as a full disk would.
TEST_F(StoredConfigFiles, AWriteCutShortFailsAndTheOldTextStays) {
    const std::string path = WindowsPath("config004.dat");
    handler->WriteConfigFile(path, "old");

    // With SIGXFSZ ignored, writing past the size limit fails with an error instead of the signal
    // ending the test process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // The 500-byte text pads to 512 bytes and encodes to 684 characters, far past 64, so the
    // _TEMP2 write is cut short.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string failure;
    try {
        handler->WriteConfigFile(path, std::string(500, 'n'));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    // The cut write surfaces as this error, and the replacement stops before touching
    // config004.dat.
    EXPECT_EQ(failure, "Failed to write data to the file.");
    EXPECT_EQ(handler->ReadConfigFile(path), "old");
    // The cut copy does not keep the space a full disk lacks.
    EXPECT_FALSE(fs::exists(root / "config004.dat_TEMP2"));
}

TEST_F(StoredConfigFiles, TheNewTextIsFlushedThroughTheLayerBeforeItReplacesTheOld) {
    const std::string path = WindowsPath("config004.dat");
    handler->WriteConfigFile(path, "old");
    // The fault makes FlushFileBuffers on _TEMP2 fail with code 112, as the expected message
    // shows, so the new text is refused before it replaces the old.
    WinApi::Faults::Inject("FlushFileBuffers", (root / "config004.dat_TEMP2").string(), 112);
    std::string failure;
    try {
        handler->WriteConfigFile(path, "new");
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The fault is cleared before the checks, so the final write shows that replacement works
    // again once the flush succeeds.
    WinApi::Faults::Clear();
    EXPECT_EQ(failure, "Failed to flush the file to disk. Error Code: 112");
    EXPECT_EQ(handler->ReadConfigFile(path), "old");
    handler->WriteConfigFile(path, "new");
    EXPECT_EQ(handler->ReadConfigFile(path), "new");
}

// The first read finds no file. The second finds base64 text that the cipher cannot decrypt.
TEST_F(StoredConfigFiles, ReadFailuresSurface) {
    EXPECT_ANY_THROW(handler->ReadConfigFile(WindowsPath("config001.dat")));
    {
        std::ofstream bad(root / "config001.dat", std::ios::binary);
        bad << "bm90IGEgY2lwaGVyIHRleHQ=";
    }
    EXPECT_ANY_THROW(handler->ReadConfigFile(WindowsPath("config001.dat")));
}

// The host's file operations, with a count of the bytes they hand to the reader: what the
// reader holds of a file, whatever its size.
class CountedFileOps : public testing::NiceMock<Testing::MockFileOps> {
public:
    // NiceMock keeps uninteresting calls quiet. ReadTextFile is expected zero times, so any
    // unbounded whole-file read fails the test. real is captured by reference and must outlive
    // this object.
    explicit CountedFileOps(Framework::HostFile::IFileOpsInterface& real) {
        using testing::_;
        ON_CALL(*this, GetFileSizeBytes(_)).WillByDefault([&real](const std::string& path) {
            return real.GetFileSizeBytes(path);
        });
        ON_CALL(*this, ReadFileHead(_, _))
            .WillByDefault([this, &real](const std::string& path, std::uint64_t maxBytes) {
                std::string content = real.ReadFileHead(path, maxBytes);
                // Adds each returned head's length, which is the number of bytes the reader
                // actually received.
                handedUp += content.size();
                return content;
            });
        EXPECT_CALL(*this, ReadTextFile(_)).Times(0);
    }
    std::uint64_t handedUp = 0;
};

// A file over the bound is refused with its reason, without its bytes: unread when its size
// says so, and never read past the bound when its size says nothing (a file that grows, a
// file in /proc). A device that never ends is no file at all.
TEST_F(StoredConfigFiles, AFileLargerThanTheBoundIsRefusedWithoutBeingRead) {
    // 16u << 20 is 16,777,216 bytes.
    const std::uint64_t bound = App::Utils::kMaxConfigFileBytes;
    ASSERT_EQ(bound, 16u << 20);
    // truncate sets the size without writing data, so even the 256 MiB file takes no real disk
    // space.
    const auto sparse = [&](const char* name, std::uint64_t size) {
        std::ofstream(root / name).close();
        ASSERT_EQ(::truncate((root / name).c_str(), static_cast<off_t>(size)), 0);
    };
    sparse("huge.dat", 256u << 20);
    sparse("over.dat", bound + 1);
    sparse("bound.dat", bound);
    // /dev/zero through a symlink: its reported size says nothing of its length, and reading it
    // would never end.
    fs::create_symlink("/dev/zero", root / "zero.dat");
    // mostHandedUp is the most bytes the reader may receive. For a read that succeeds, it is also
    // the expected text length. When the size is unknown, over.dat may be read up to bound + 1
    // bytes, just enough to see it is over the bound.
    const struct {
        const char* name;
        bool sizeKnown;
        std::string failure;  // empty: read whole
        std::uint64_t mostHandedUp;
    } cases[] = {
        {"huge.dat", true, "larger than the 16 MiB a configuration file may have (268435456 bytes)",
         0},
        {"over.dat", true, "larger than the 16 MiB", 0},
        {"over.dat", false, "larger than the 16 MiB", bound + 1},
        {"zero.dat", true, "Failed to open the file.", 0},
        {"bound.dat", true, "", bound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.sizeKnown ? "" : " without its size"));
        CountedFileOps counted(*fileOps);
        // GetFileSizeBytes now throws, so the reader must find the size by reading a bounded head.
        if (!c.sizeKnown) {
            ON_CALL(counted, GetFileSizeBytes(testing::_))
                .WillByDefault(testing::Throw(std::runtime_error("no size")));
        }
        // ConfigFilesFileOps applies no crypto, so the counting ops see every byte the handler
        // reads.
        ConfigFilesHandler plain(std::make_unique<App::Utils::ConfigFilesFileOps>(&counted));
        std::string failure;
        try {
            EXPECT_EQ(plain.ReadConfigFile(WindowsPath(c.name)).size(), c.mostHandedUp);
        } catch (const std::exception& e) {
            failure = e.what();
            // ConfigFileTooLarge is thrown exactly for the "larger" refusals, and not for the
            // /dev/zero open failure.
            EXPECT_EQ(dynamic_cast<const App::Utils::ConfigFileTooLarge*>(&e) != nullptr,
                      failure.find("larger") != std::string::npos);
        }
        if (c.failure.empty()) {
            EXPECT_EQ(failure, "");
        } else {
            EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        }
        EXPECT_LE(counted.handedUp, c.mostHandedUp);
    }
    // The encrypted files (the setup, the server settings, the policy store) alike.
    EXPECT_THROW(handler->ReadConfigFile(WindowsPath("huge.dat")), App::Utils::ConfigFileTooLarge);
}

// A file too large to read is no reason to keep a bad store: a new text replaces it.
TEST_F(StoredConfigFiles, AFileTooLargeToReadIsStillReplaced) {
    // The 64 MiB file is above the 16 MiB read bound. Replacement still succeeds, and the _TEMP1
    // copy of the old file is removed afterwards.
    const std::string path = WindowsPath("config005.dat");
    std::ofstream(root / "config005.dat").close();
    ASSERT_EQ(::truncate((root / "config005.dat").c_str(), 64 << 20), 0);
    handler->WriteConfigFile(path, "new");
    EXPECT_EQ(handler->ReadConfigFile(path), "new");
    EXPECT_FALSE(fs::exists(root / "config005.dat_TEMP1"));
}

// Readers retry every few seconds: the refusal is reported once, and again only after the
// file was read otherwise in between.
TEST_F(StoredConfigFiles, ARefusedReadIsReportedOncePerSpell) {
    // The second constructor argument receives each log line, collected here.
    std::vector<std::string> lines;
    ConfigFilesHandler plain(std::make_unique<App::Utils::ConfigFilesFileOps>(fileOps.get()),
                             [&](const std::string& line) { lines.push_back(line); });
    const std::string path = WindowsPath("config004.dat");
    const auto resize = [&](std::uint64_t size) {
        ASSERT_EQ(::truncate((root / "config004.dat").c_str(), static_cast<off_t>(size)), 0);
    };
    std::ofstream(root / "config004.dat").close();
    // 64u << 20 is 67,108,864 bytes, the size named in the logged line.
    resize(64u << 20);
    for (int retry = 0; retry < 3; ++retry)
        EXPECT_THROW(plain.ReadConfigFile(path), App::Utils::ConfigFileTooLarge);
    // Three refused reads in a row log only one line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Failed to read the configuration file '" + path +
                            "'. Reason: The file is larger than the 16 MiB a configuration file "
                            "may have (67108864 bytes); it is not read.");
    // A successful read of the 10 zero bytes ends the spell, so the next refusal is logged again
    // and the count reaches two.
    resize(10);
    EXPECT_EQ(plain.ReadConfigFile(path), std::string(10, '\0'));
    resize(64u << 20);
    EXPECT_THROW(plain.ReadConfigFile(path), App::Utils::ConfigFileTooLarge);
    EXPECT_EQ(lines.size(), 2u);
}

// What is written can be read back: a text whose stored form would pass the read bound
// is refused before anything is written, and its stored size is known beforehand.
TEST_F(StoredConfigFiles, ATextStoredPastTheReadBoundIsNotWrittenAndTheOldFileStays) {
    const std::uint64_t bound = App::Utils::kMaxConfigFileBytes;
    const std::string path = WindowsPath("config005.dat");
    ConfigFilesHandler plain(std::make_unique<App::Utils::ConfigFilesFileOps>(fileOps.get()));
    // Plain files store the text as it is, so a text of exactly the bound is written and reads
    // back whole.
    std::string text(bound, 'p');
    plain.WriteConfigFile(path, text);
    EXPECT_EQ(plain.ReadConfigFile(path).size(), bound);

    // Base64 of 16-byte blocks: 12,582,911 bytes of text are stored as 16 MiB exactly.
    const struct {
        ConfigFilesHandler* files;
        std::size_t fits;  // the largest text stored within the bound
    } cases[] = {{&plain, bound}, {handler.get(), 12582911}};
    // For the encrypted handler, 16,777,216 base64 characters decode to 12,582,912 bytes, which is
    // 786,432 blocks of 16. Padding adds 1 to 16 bytes, so the largest text is 12,582,911 bytes.
    // One more byte pads to 12,582,928 bytes, or 16,777,240 characters, past the bound.
    for (const auto& c : cases) {
        text.assign(c.fits, 'p');
        EXPECT_EQ(c.files->StoredBytes(text), bound);
        text.push_back('p');
        EXPECT_GT(c.files->StoredBytes(text), bound);
        // "old" is written first, so the refused write has an existing file it must leave
        // unchanged.
        c.files->WriteConfigFile(path, "old");
        try {
            c.files->WriteConfigFile(path, text);
            ADD_FAILURE() << "written";
        } catch (const App::Utils::ConfigFileTooLarge& e) {
            EXPECT_NE(std::string(e.what()).find("more than the 16 MiB a configuration file may "
                                                 "have; it is not written."),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(c.files->ReadConfigFile(path), "old");
        EXPECT_FALSE(fs::exists(root / "config005.dat_TEMP1"));
        EXPECT_FALSE(fs::exists(root / "config005.dat_TEMP2"));
    }
    // The stored size foretold is the written file's, at every padding length.
    for (const std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 1000}) {
        text.assign(length, 'x');
        handler->WriteConfigFile(WindowsPath("config004.dat"), text);
        EXPECT_EQ(handler->StoredBytes(text), fs::file_size(root / "config004.dat")) << length;
    }
}

// Through ConfigFilesFileOps the stored bytes are the text itself, with nothing encrypted or
// encoded.
TEST_F(StoredConfigFiles, PlainFilesPassTheTextThrough) {
    ConfigFilesHandler plain(std::make_unique<App::Utils::ConfigFilesFileOps>(fileOps.get()));
    plain.WriteConfigFile(WindowsPath("setup.txt"), "a=b\n");
    EXPECT_EQ(HostText("setup.txt"), "a=b\n");
    EXPECT_EQ(plain.ReadConfigFile(WindowsPath("setup.txt")), "a=b\n");
}

}  // namespace
