// Process-query fields against the live host: helper processes the test
// starts, compared with what /proc, stat(2), pgrep and md5sum report.

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/fql/processhandler.h"
#include "framework/windows/fileops/winfileops.h"
#include "agent/fileinfo/filemetacache.h"
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/records/sharedrecords.h"
#include "tests/agent/fql/fqlfakes.h"
#include "tests/support/loggers/testloggers.h"

extern char** environ;

namespace Qel::Fql {
namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using Ids = std::set<std::int64_t>;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string WindowsPath(const std::string& hostPath) {
    std::string path = "C:" + hostPath;
    for (auto& c : path) c = c == '/' ? '\\' : c;
    return path;
}

std::string Shell(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    return output;
}

// Fields of /proc/<pid>/stat after the command name.
std::vector<std::string> StatFields(std::int64_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;  // [0] state, [1] ppid, ... [19] starttime
}

std::int64_t StartTime(std::int64_t pid) {
    const auto fields = StatFields(pid);
    if (fields.size() < 20) return -1;
    std::istringstream stat(ReadFile("/proc/stat"));
    std::int64_t bootTime = -1;
    for (std::string key; stat >> key;) {
        if (key == "btime") stat >> bootTime;
    }
    return bootTime + std::stoll(fields[19]) / sysconf(_SC_CLK_TCK);
}

// A process the test observes by pid and start time, so a reused pid is never mistaken for it.
class ProcInfo : public Framework::HostProcess::IProcessPlatformInfo {
public:
    explicit ProcInfo(std::int64_t pid) : pid(pid), startTicks(StartTicks(pid)) {}
    bool HasProcessHandle() const override { return !startTicks.empty(); }
    bool Exited() const {
        const auto fields = StatFields(pid);
        return fields.size() < 20 || fields[19] != startTicks || fields[0] == "Z" ||
               fields[0] == "X";
    }
    static std::string StartTicks(std::int64_t pid) {
        const auto fields = StatFields(pid);
        return fields.size() < 20 ? std::string() : fields[19];
    }
    const std::int64_t pid;
    const std::string startTicks;
};

// The process operations the matching needs, read from /proc.
void UseProcOps(Testing::MockProcOps& procOps) {
    ON_CALL(procOps, HasProcessExitedByInfo(_)).WillByDefault([](const auto& info) {
        return static_cast<const ProcInfo&>(info).Exited();
    });
    ON_CALL(procOps, GetProcessCpuTimesByInfo(_)).WillByDefault([](const auto& info) {
        Framework::HostProcess::ProcessTimes times;
        times.creationTime = StartTime(static_cast<const ProcInfo&>(info).pid);
        return times;
    });
}

Framework::Platfrom::UserInfo OwnerOf(uid_t uid) {
    if (uid == 0) return {"SYSTEM", "NT AUTHORITY", "S-1-5-18"};
    const passwd* entry = getpwuid(uid);
    return {entry != nullptr ? entry->pw_name : "", "HOST", "S-1-5-21-1-2-3-" + std::to_string(1000 + uid)};
}

// Every process of the host as the process manager would record it, linked to its parent.
ProcessSnapshot ReadHostProcesses() {
    ProcessSnapshot snapshot;
    std::map<std::int64_t, std::int64_t> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::int64_t pid = std::stoll(name);
        const auto fields = StatFields(pid);
        if (fields.size() < 20) continue;
        Framework::HostProcess::RunningProcessEntry process;
        process.pid = pid;
        std::error_code error;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        process.pathFound = !error;
        process.path = error ? ReadFile("/proc/" + name + "/comm") : WindowsPath(exe.string());
        std::string commandLine = ReadFile("/proc/" + name + "/cmdline");
        while (!commandLine.empty() && commandLine.back() == '\0') commandLine.pop_back();
        for (auto& c : commandLine) c = c == '\0' ? ' ' : c;
        if (!commandLine.empty()) process.commandLine = std::make_shared<std::string>(commandLine);
        process.processInfo = std::make_shared<ProcInfo>(pid);
        struct stat info {};
        std::shared_ptr<const Framework::Platfrom::UserInfo> owner;
        if (stat(("/proc/" + name).c_str(), &info) == 0) {
            owner = std::make_shared<const Framework::Platfrom::UserInfo>(OwnerOf(info.st_uid));
        }
        snapshot[pid] = std::make_shared<QelApp::Process::ProcessStaticInfo>(
            std::move(process), "live-" + name, owner);
        parents[pid] = std::stoll(fields[1]);
    }
    for (const auto& [pid, parent] : parents) {
        const auto it = snapshot.find(parent);
        if (it != snapshot.end() && parent != pid) snapshot[pid]->SetParent(it->second);
    }
    return snapshot;
}

void Unlink(ProcessSnapshot& snapshot) {
    for (const auto& [pid, record] : snapshot) record->SetParent(nullptr);
    snapshot.clear();
}

template <typename Condition>
bool WaitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::int64_t> ChildrenOf(std::int64_t parent, const std::string& hostPath) {
    std::vector<std::int64_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto fields = StatFields(std::stoll(name));
        std::error_code error;
        if (fields.size() > 1 && fields[1] == std::to_string(parent) &&
            fs::read_symlink(entry.path() / "exe", error) == hostPath) {
            children.push_back(std::stoll(name));
        }
    }
    return children;
}

class FqlProcessHost : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        name_ = "qfq" + std::to_string(random() % 100000000);
        dir_ = fs::temp_directory_path() / ("fqlhost-" + name_);
        fs::create_directories(dir_);
        binary_ = (dir_ / name_).string();
        fs::copy_file("/bin/sleep", binary_);
        fs::permissions(binary_, fs::perms::owner_all);

        // One shell with three copies of the binary.
        const std::string script = "\"$0\" 300 & \"$0\" 300 & \"$0\" 300 & wait";
        std::vector<std::string> args{"/bin/sh", "-c", script, binary_};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        ASSERT_EQ(posix_spawn(&shell_, "/bin/sh", nullptr, &attributes, argv.data(), environ), 0);
        posix_spawnattr_destroy(&attributes);
        ASSERT_TRUE(WaitFor([&] { return ChildrenOf(shell_, binary_).size() == 3; }));
        copies_ = ChildrenOf(shell_, binary_);
        snapshot_ = ReadHostProcesses();
        UseProcOps(procOps_);
    }

    void TearDown() override {
        Unlink(snapshot_);
        if (shell_ > 0) {
            kill(-shell_, SIGKILL);
            waitpid(shell_, nullptr, 0);
        }
        std::error_code error;
        fs::remove_all(dir_, error);
    }

    Ids Query(ProcessQueryField field, OperatorCode code, const std::string& text,
              const ProcessSnapshot& snapshot) {
        std::string name = "?";
        for (const auto& [fieldName, id] : ProcessQueryFieldNames) {
            if (id == field) name = fieldName;
        }
        EUList tokens;
        const FqlDataType type = ProcessQueryFieldTypes.at(field);
        tokens.push_back(MakeProcessQueryOperand(field, name, type));
        tokens.push_back(MakeOperator(code, "op"));
        auto value = std::make_unique<ValueOperand>(type);
        if (type == FqlDataType::String) {
            value->SetText(text);
        } else {
            value->SetUInt64(std::stoull(text));
        }
        tokens.push_back(std::move(value));
        Ids ids;
        EvaluateProcessQuery(*context_, snapshot, tokens, false, ids);
        return ids;
    }
    Ids Query(ProcessQueryField field, OperatorCode code, const std::string& text) {
        return Query(field, code, text, snapshot_);
    }

    std::string name_;
    fs::path dir_;
    std::string binary_;
    pid_t shell_ = -1;
    std::vector<std::int64_t> copies_;
    ProcessSnapshot snapshot_;

    App::Utils::AppManager appManager_{nullptr};
    NiceMock<::Testing::MockLogger> logger_;
    NiceMock<Testing::MockProcOps> procOps_;
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> fileOps_ = Framework::HostFileWin::MakeFileOps();
    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> cryptoOps_ =
        Framework::Crypto::MakeCryptoOps();
    QelApp::FileCache::FileMetaCache fileMetaCache_;
    std::unique_ptr<ProcessQueryContext> context_ = MakeProcessQueryContext(
        appManager_, logger_, procOps_, nullptr, *fileOps_, *cryptoOps_, fileMetaCache_);
};

TEST_F(FqlProcessHost, CountsTheCopiesLikePgrepAndDropsAKilledOne) {
    NiceMock<Testing::MockProcessMgr> processMgr;
    ON_CALL(processMgr, IsInitialCollectionDone()).WillByDefault(Return(true));
    // The manager has not yet noticed an exit: the exit test must.
    ON_CALL(processMgr, CopyProcessMap(_)).WillByDefault([&](ProcessSnapshot& out) {
        out = snapshot_;
    });
    ProcessFQLOperandHandler handler(appManager_, logger_, procOps_, nullptr, processMgr, *fileOps_,
                                     *cryptoOps_, fileMetaCache_);
    auto query = MakeProcessQuerySelector();
    query->name = "copies";
    query->tokens.push_back(MakeProcessQueryOperand(ProcessQueryField::ProcessName, "process.name",
                                                    FqlDataType::String));
    query->tokens.push_back(MakeOperator(OperatorCode::Equal, "equal"));
    auto value = std::make_unique<ValueOperand>(FqlDataType::String);
    value->SetText(name_);
    query->tokens.push_back(std::move(value));
    handler.Queries()["copies"] = query;

    auto count = MakeProcessOperand(ProcessConditionField::ProcessCount, "copies.count",
                                    FqlDataType::UInt64, "copies");
    ASSERT_TRUE(handler.GetValue(*count, 0));
    EXPECT_EQ(count->GetUInt64(), 3u);
    EXPECT_EQ(std::to_string(count->GetUInt64()) + "\n", Shell("pgrep -c -x " + name_));

    kill(static_cast<pid_t>(copies_[0]), SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return ChildrenOf(shell_, binary_).size() == 2; }));
    ASSERT_TRUE(handler.GetValue(*count, 0));
    EXPECT_EQ(count->GetUInt64(), 3u) << "kept until the next condition";
    handler.Reset();
    ASSERT_TRUE(handler.GetValue(*count, 0));
    EXPECT_EQ(count->GetUInt64(), 2u);
    EXPECT_EQ(std::to_string(count->GetUInt64()) + "\n", Shell("pgrep -c -x " + name_));
}

TEST_F(FqlProcessHost, ImageFingerprintAndTheShellAboveTheCopies) {
    // Only the helpers' own subtree: hashing every image of the host is not this test's business.
    ProcessSnapshot helpers;
    helpers[shell_] = snapshot_.at(shell_);
    for (auto pid : copies_) helpers[pid] = snapshot_.at(pid);
    const std::string md5 = Shell("md5sum " + binary_).substr(0, 32);
    const Ids copies(copies_.begin(), copies_.end());
    EXPECT_EQ(Query(ProcessQueryField::FileMd5, OperatorCode::CsEqual, md5, helpers), copies);

    // The shell and everything above it have a copy below them; the copies do not.
    const Ids parents = Query(ProcessQueryField::AnyChildName, OperatorCode::CsEqual, name_);
    EXPECT_TRUE(parents.count(shell_));
    EXPECT_TRUE(parents.count(getpid()));
    for (auto pid : copies_) EXPECT_FALSE(parents.count(pid));
}

TEST_F(FqlProcessHost, ProcessFieldsMatchProcAndStat) {
    const std::int64_t copy = copies_[1];
    struct stat image {};
    ASSERT_EQ(stat(binary_.c_str(), &image), 0);
    const std::string shellExe = fs::read_symlink("/proc/" + std::to_string(shell_) + "/exe");
    const std::string me = App::Utils::FormatAccountName(OwnerOf(geteuid()));

    using F = ProcessQueryField;
    using O = OperatorCode;
    const Ids copies(copies_.begin(), copies_.end());
    Ids sameSecond;
    for (auto pid : copies_) {
        if (StartTime(pid) == StartTime(copy)) sameSecond.insert(pid);
    }
    struct Case {
        F field;
        O op;
        std::string value;
        Ids expected;
    };
    const std::vector<Case> cases{
        {F::ProcessCommandLine, O::CsEqual, binary_ + " 300", copies},
        {F::ProcessCommandLineLength, O::Equal, std::to_string(binary_.size() + 4), copies},
        {F::ProcessPath, O::Equal, WindowsPath(binary_), copies},
        {F::ProcessUser, O::CsEqual, me, copies},
        {F::FileSize, O::Equal, std::to_string(image.st_size), copies},
        {F::FileModifiedOn, O::Equal, std::to_string(image.st_mtime), copies},
        {F::ProcessCreatedOn, O::Equal, std::to_string(StartTime(copy)), sameSecond},
        {F::ParentPath, O::Equal, WindowsPath(shellExe), copies},
    };
    for (const auto& c : cases) {
        const Ids withName = [&] {
            Ids ids = Query(c.field, c.op, c.value);
            Ids own;
            for (auto pid : ids) {
                if (copies.count(pid)) own.insert(pid);
            }
            return own;
        }();
        EXPECT_EQ(withName, c.expected) << c.value;
    }
    // A copy started in the same second or later than the shell, and not before the host booted.
    EXPECT_TRUE(Query(F::ProcessCreatedOn, O::GreaterThanEqual, std::to_string(StartTime(shell_)))
                    .count(copy));
    EXPECT_TRUE(Query(F::ParentName, O::Equal, fs::path(shellExe).filename().string()).count(copy));
    EXPECT_EQ(Query(F::ParentName, O::Equal, fs::path(shellExe).filename().string()).count(shell_),
              0u);
}

}  // namespace
}  // namespace Qel::Fql
