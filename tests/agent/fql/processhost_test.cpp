// Process-query fields against the live host through the process and network
// operations: helper processes and sockets the test starts, compared with
// what /proc, stat(2), pgrep, md5sum and ss report.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/fql/processhandler.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/netops/winnetworkops.h"
#include "framework/windows/procops/winprocops.h"
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/records/sharedrecords.h"
#include "tests/agent/fql/fqlfakes.h"
#include "tests/support/loggers/testloggers.h"
#include "tests/winapi/testutil/tempdir.h"

// Checks that the process-query fields computed by the process, network, file and crypto
// operations agree with what the Linux host itself reports. The fixture copies /bin/sleep under a
// random name and starts a shell in its own process group that runs three copies of it. It waits
// until all three have started, then takes a snapshot of every host process. Each query is a
// three-token list (field operand, operator, value) evaluated over that snapshot or a subset of
// it, and expected pid sets come from /proc, stat(2) and shell tools run through popen. TearDown
// clears the snapshot's parent links, kills the whole process group and removes the temporary
// directory.
extern char** environ;

namespace Qel::Fql {
namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using Ids = std::set<std::int64_t>;

// Empty when the file is gone: a /proc file of a process that ends while it is read fails.
std::string ReadFile(const std::string& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        // A stream that failed to open yields no characters, so a missing file gives an empty
        // string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
        return {};
    }
}

// Linear search of the name table by value; a field with no entry gets "?", which then becomes the
// operand's name.
std::string NameOf(ProcessQueryField field) {
    for (const auto& [name, id] : ProcessQueryFieldNames) {
        if (id == field) return name;
    }
    return "?";
}

// Puts the host path into the drive-letter form the operations report, e.g. "/tmp/x" becomes
// "C:\tmp\x".
std::string WindowsPath(const std::string& hostPath) {
    std::string path = "C:" + hostPath;
    for (auto& c : path) c = c == '/' ? '\\' : c;
    return path;
}

// Runs the command through the shell and returns all of its standard output, or an empty string
// when popen fails; the exit status is ignored.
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
    // The command name sits in parentheses and may itself hold spaces or ')', so the last ')' ends
    // it; +2 skips ") ", e.g. "12 (a b) S 1 ..." leaves "S 1 ...".
    const auto close = stat.rfind(')');
    // An unreadable or vanished process gives no fields at all.
    if (close == std::string::npos) return {};
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;  // [0] state, [1] ppid, ... [19] starttime
}

// Start time in whole seconds since the epoch: boot time plus the starttime tick count divided by
// ticks per second, truncated. For example, btime 1000, starttime 2550 and 100 ticks per second
// give 1025.
std::int64_t StartTime(std::int64_t pid) {
    const auto fields = StatFields(pid);
    // -1 when the process is gone or its stat line is short.
    if (fields.size() < 20) return -1;
    std::istringstream stat(ReadFile("/proc/stat"));
    std::int64_t bootTime = -1;
    for (std::string key; stat >> key;) {
        // Reading the value consumes it, so the loop never takes a number for a key.
        if (key == "btime") stat >> bootTime;
    }
    return bootTime + std::stoll(fields[19]) / sysconf(_SC_CLK_TCK);
}

// The account text of a process owner: uid 0 is SYSTEM, any other uid a
// user of the machine's domain (the host name up to its first dot, upper case).
std::string AccountOf(std::int64_t pid) {
    // The first number after "Uid:" is the real uid; with no such line uid stays 0 and the SYSTEM
    // text is returned.
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    uid_t uid = 0;
    for (std::string key; status >> key;) {
        if (key == "Uid:") {
            status >> uid;
            break;
        }
    }
    if (uid == 0) return "NT AUTHORITY\\SYSTEM";
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string domain(host);
    // For example, a host name "buildhost.example" becomes "buildhost" before upper-casing;
    // anything past 15 characters is cut.
    domain = domain.substr(0, domain.find('.')).substr(0, 15);
    for (auto& c : domain) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const passwd* entry = getpwuid(uid);
    // The user part is empty when the uid has no passwd entry.
    return domain + "\\" + (entry != nullptr ? entry->pw_name : "");
}

// Every process of the host as the process manager records it: listed, opened
// and owned through the process operations, linked to its parent.
ProcessSnapshot ReadHostProcesses(Framework::HostProcess::IProcOpsInterface& procOps) {
    Framework::HostProcess::RunningProcessMap processes;
    // The returned map owns each entry, which is moved into its record below.
    procOps.GetRunningProcesses(processes, false);
    ProcessSnapshot snapshot;
    std::map<std::int64_t, std::int64_t> parents;
    for (auto& [pid, entry] : processes) {
        std::shared_ptr<const Framework::Platfrom::UserInfo> owner;
        // Only a process with an open handle gets an owner; if the owner lookup throws, the record
        // keeps a null owner.
        if (entry->processInfo && entry->processInfo->HasProcessHandle()) {
            try {
                owner = std::make_shared<const Framework::Platfrom::UserInfo>(
                    procOps.GetProcessOwnerByInfo(*entry->processInfo));
            } catch (const std::exception&) {
            }
        }
        // The parent pid is saved first because the next statement moves the entry into the
        // record.
        parents[pid] = entry->parentPid;
        snapshot[pid] = std::make_shared<QelApp::Process::ProcessStaticInfo>(
            std::move(*entry), "live-" + std::to_string(pid), owner);
    }
    // Parents are linked in a second pass, once every record exists, so map order does not matter.
    for (const auto& [pid, parent] : parents) {
        const auto it = snapshot.find(parent);
        // A parent outside the snapshot leaves the record without a parent; a pid that names
        // itself is skipped so no record becomes its own parent.
        if (it != snapshot.end() && parent != pid) snapshot[pid]->SetParent(it->second);
    }
    return snapshot;
}

// Clears every parent link set by ReadHostProcesses before dropping the map; it is called before a
// snapshot is discarded or replaced.
void Unlink(ProcessSnapshot& snapshot) {
    for (const auto& [pid, record] : snapshot) record->SetParent(nullptr);
    snapshot.clear();
}

template <typename Condition>
bool WaitFor(Condition condition) {
    // Polls every 10 ms for at most 20 s and returns false on timeout; a condition that already
    // holds returns true at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::int64_t> ChildrenOf(std::int64_t parent, const std::string& hostPath) {
    std::vector<std::int64_t> children;
    // A process may vanish during the scan; it then yields no stat fields or a failed readlink and
    // is skipped.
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
    // The random "qfq" name is at most 11 characters, below the kernel's 15-character command name
    // limit, so pgrep -x and name queries see it whole. The copy gives the helpers their own image
    // path and hash.
    void SetUp() override {
        std::random_device random;
        name_ = "qfq" + std::to_string(random() % 100000000);
        dir_ = fs::temp_directory_path() / ("fqlhost-" + name_);
        fs::create_directories(dir_);
        binary_ = (dir_ / name_).string();
        fs::copy_file("/bin/sleep", binary_);
        // Permissions become 0700: owner read, write and execute only.
        fs::permissions(binary_, fs::perms::owner_all);

        // One shell with three copies of the binary.
        const std::string script = "\"$0\" 300 & \"$0\" 300 & \"$0\" 300 & wait";
        // The fourth argument becomes the script's $0, so each "$0" runs the copied binary; wait
        // keeps the shell alive as the copies' parent.
        std::vector<std::string> args{"/bin/sh", "-c", script, binary_};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // With group 0 the shell leads a new process group whose id is its pid, so TearDown's
        // kill(-shell_) reaches the shell and every copy.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        ASSERT_EQ(posix_spawn(&shell_, "/bin/sh", nullptr, &attributes, argv.data(), environ), 0);
        posix_spawnattr_destroy(&attributes);
        // The snapshot is taken only after all three copies run the binary, so it records them
        // with their image.
        ASSERT_TRUE(WaitFor([&] { return ChildrenOf(shell_, binary_).size() == 3; }));
        copies_ = ChildrenOf(shell_, binary_);
        snapshot_ = ReadHostProcesses(*procOps_);
    }

    void TearDown() override {
        // Links are dropped before the processes are killed.
        Unlink(snapshot_);
        if (shell_ > 0) {
            // The negative pid signals the whole group; waitpid then reaps the shell.
            kill(-shell_, SIGKILL);
            waitpid(shell_, nullptr, 0);
        }
        std::error_code error;
        fs::remove_all(dir_, error);
    }

    // The value is typed from the field's type: a String field takes the text as is, and any other
    // type parses it with stoull, so numeric fields need digit text. Returns the pids that match.
    Ids Query(ProcessQueryField field, OperatorCode code, const std::string& text,
              const ProcessSnapshot& snapshot) {
        const std::string name = NameOf(field);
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
    // For value types such as port or address ranges that a text cannot carry; the operand takes
    // the value's own type and the query runs over snapshot_.
    Ids Query(ProcessQueryField field, OperatorCode code, std::unique_ptr<ValueOperand> value) {
        EUList tokens;
        tokens.push_back(MakeProcessQueryOperand(field, NameOf(field), value->DataType()));
        tokens.push_back(MakeOperator(code, "op"));
        tokens.push_back(std::move(value));
        Ids ids;
        EvaluateProcessQuery(*context_, snapshot_, tokens, false, ids);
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

    // The layer keeps its state in the test's own directory.
    TestUtil::TempDir state_{true};
    App::Utils::AppManager appManager_{nullptr};
    NiceMock<::Testing::MockLogger> logger_;
    std::shared_ptr<Framework::HostProcess::IProcOpsInterface> procOps_ =
        Framework::HostProcessWin::MakeProcOps();
    std::shared_ptr<Framework::HostNet::INetworkOpsInterface> networkOps_ =
        Framework::HostNetWin::MakeNetworkOps();
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> fileOps_ =
        Framework::HostFileWin::MakeFileOps();
    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> cryptoOps_ =
        Framework::Crypto::MakeCryptoOps();
    QelApp::FileCache::FileMetaCache fileMetaCache_;
    // Declared last because it takes references to the members above, which are therefore
    // constructed before it and destroyed after it.
    std::unique_ptr<ProcessQueryContext> context_ = MakeProcessQueryContext(
        appManager_, logger_, *procOps_, *networkOps_, *fileOps_, *cryptoOps_, fileMetaCache_);
};

TEST_F(FqlProcessHost, CountsTheCopiesLikePgrepAndDropsAKilledOne) {
    // The manager reports its initial collection done and hands out a copy of the snapshot from
    // SetUp on each call.
    NiceMock<Testing::MockProcessMgr> processMgr;
    ON_CALL(processMgr, IsInitialCollectionDone()).WillByDefault(Return(true));
    // The manager has not yet noticed an exit: the exit test must.
    ON_CALL(processMgr, CopyProcessMap(_)).WillByDefault([&](ProcessSnapshot& out) {
        out = snapshot_;
    });
    ProcessFQLOperandHandler handler(appManager_, logger_, *procOps_, *networkOps_, processMgr,
                                     *fileOps_, *cryptoOps_, fileMetaCache_);
    auto query = MakeProcessQuerySelector();
    query->name = "copies";
    query->tokens.push_back(MakeProcessQueryOperand(ProcessQueryField::ProcessName, "process.name",
                                                    FqlDataType::String));
    query->tokens.push_back(MakeOperator(OperatorCode::Equal, "equal"));
    auto value = std::make_unique<ValueOperand>(FqlDataType::String);
    value->SetText(name_);
    query->tokens.push_back(std::move(value));
    // The count operand below finds this query by its name "copies".
    handler.Queries()["copies"] = query;

    auto count = MakeProcessOperand(ProcessConditionField::ProcessCount, "copies.count",
                                    FqlDataType::UInt64, "copies");
    ASSERT_TRUE(handler.GetValue(*count, 0));
    EXPECT_EQ(count->GetUInt64(), 3u);
    // pgrep -c prints the number of processes whose name matches exactly, followed by a newline.
    EXPECT_EQ(std::to_string(count->GetUInt64()) + "\n", Shell("pgrep -c -x " + name_));

    // Ended once it is a zombie or gone: a copy still on its way out (its image already
    // dropped) has not ended yet.
    const auto killed = StatFields(copies_[0]);
    ASSERT_GE(killed.size(), 20u);
    kill(static_cast<pid_t>(copies_[0]), SIGKILL);
    ASSERT_TRUE(WaitFor([&] {
        const auto now = StatFields(copies_[0]);
        // Done when the pid is gone, now belongs to another process (different start time), or is
        // a zombie.
        return now.size() < 20 || now[19] != killed[19] || now[0] == "Z";
    }));
    ASSERT_TRUE(handler.GetValue(*count, 0));
    // The handler keeps the count from its first evaluation until Reset.
    EXPECT_EQ(count->GetUInt64(), 3u) << "kept until the next condition";
    // After Reset the same snapshot is evaluated again, so the drop to 2 comes from the handler
    // finding the killed copy gone.
    handler.Reset();
    ASSERT_TRUE(handler.GetValue(*count, 0));
    EXPECT_EQ(count->GetUInt64(), 2u);
    EXPECT_EQ(std::to_string(count->GetUInt64()) + "\n", Shell("pgrep -c -x " + name_));
}

TEST_F(FqlProcessHost, ImageFingerprintAndTheShellAboveTheCopies) {
    // Only the helpers' own subtree: hashing every image of the host is not this test's business.
    ProcessSnapshot helpers;
    // at() throws if the shell or a copy is missing from the snapshot.
    helpers[shell_] = snapshot_.at(shell_);
    for (auto pid : copies_) helpers[pid] = snapshot_.at(pid);
    // md5sum prints the 32 hex digits of the hash before the file name; only the hash is kept.
    const std::string md5 = Shell("md5sum " + binary_).substr(0, 32);
    const Ids copies(copies_.begin(), copies_.end());
    EXPECT_EQ(Query(ProcessQueryField::FileMd5, OperatorCode::CsEqual, md5, helpers), copies);

    // The shell and everything above it have a copy below them; the copies do not.
    // Image paths are canonical (upper case): names compare case-insensitively.
    const Ids parents = Query(ProcessQueryField::AnyChildName, OperatorCode::Equal, name_);
    EXPECT_TRUE(parents.count(shell_));
    // The test process spawned the shell, so it is above a copy too.
    EXPECT_TRUE(parents.count(getpid()));
    for (auto pid : copies_) EXPECT_FALSE(parents.count(pid));
}

// The copies' image is replaced at its path after they were recorded (another program
// renamed over it, as an update does): no file field reports the replacement's facts for them.
TEST_F(FqlProcessHost, AReplacedImageLendsTheCopiesNoFileFacts) {
    ProcessSnapshot helpers;
    for (auto pid : copies_) helpers[pid] = snapshot_.at(pid);
    // Kept in the same directory so the rename below replaces the path in one step on one file
    // system; the running copies keep the file they were started from.
    const std::string replacement = (dir_ / "replacement").string();
    fs::copy_file("/bin/true", replacement);
    const std::string md5 = Shell("md5sum " + replacement).substr(0, 32);
    const auto size = std::to_string(fs::file_size(replacement));
    fs::rename(replacement, binary_);

    EXPECT_EQ(Query(ProcessQueryField::FileMd5, OperatorCode::CsEqual, md5, helpers), Ids{});
    // A String field, so the empty text is taken as is; an empty result means no MD5 is reported
    // for the copies at all.
    EXPECT_EQ(Query(ProcessQueryField::FileMd5, OperatorCode::IsNotEmpty, "", helpers), Ids{});
    EXPECT_EQ(Query(ProcessQueryField::FileSize, OperatorCode::Equal, size, helpers), Ids{});
    // Their names are still theirs.
    const Ids copies(copies_.begin(), copies_.end());
    EXPECT_EQ(Query(ProcessQueryField::ProcessName, OperatorCode::Equal, name_, helpers), copies);
}

TEST_F(FqlProcessHost, ProcessFieldsMatchProcAndStat) {
    const std::int64_t copy = copies_[1];
    struct stat image {};
    ASSERT_EQ(stat(binary_.c_str(), &image), 0);
    const std::string shellExe = fs::read_symlink("/proc/" + std::to_string(shell_) + "/exe");
    // The expected owner text comes from a copy's own uid.
    const std::string me = AccountOf(copy);

    using F = ProcessQueryField;
    using O = OperatorCode;
    const Ids copies(copies_.begin(), copies_.end());
    Ids sameSecond;
    // The copies may start on both sides of a second boundary, so the creation-time case expects
    // only those in the same second as the chosen copy.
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
        // Other host processes may match values such as the user or a file size, so only the
        // copies' pids are compared.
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
    // The shell's parent is this test process, whose image is not the shell, so the shell must not
    // match.
    EXPECT_EQ(Query(F::ParentName, O::Equal, fs::path(shellExe).filename().string()).count(shell_),
              0u);
}

// A socket closed when the test ends.
struct Socket {
    // Owns the descriptor and closes it on destruction; copying is deleted so the descriptor is
    // closed once.
    explicit Socket(int fd = -1) : fd(fd) {}
    ~Socket() {
        if (fd >= 0) close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd;
};

// A listener on a loopback address; -1 when the port is taken.
int Listen(int family, std::uint16_t port) {
    // Close-on-exec keeps spawned helpers from inheriting the listener, which would make them
    // owners of the server port too.
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int yes = 1;
    // Lets a port still in TIME_WAIT be bound again.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int bound = -1;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // Backlog of 8; a failed bind or listen closes the socket and reports -1.
    if (bound != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Any family other than AF_INET is read as IPv6.
std::uint16_t PortOf(const sockaddr_storage& address) {
    return address.ss_family == AF_INET
               ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
               : ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// One socket as `ss -tu...pH` shows it (with both protocols the first column is the protocol):
// state, local and peer port, and every owning pid.
struct SsSocket {
    std::string netid;
    std::string state;
    std::uint16_t localPort = 0;
    std::uint16_t peerPort = 0;
    std::set<std::int64_t> pids;
};

std::uint16_t PortText(const std::string& endpoint) {
    const auto colon = endpoint.rfind(':');
    if (colon == std::string::npos) return 0;
    const std::string port = endpoint.substr(colon + 1);
    return port.empty() || port == "*" ? 0 : static_cast<std::uint16_t>(std::stoul(port));
}

std::vector<SsSocket> SsSockets(const std::string& options) {
    std::vector<SsSocket> sockets;
    // With H there is no header line, so every line is one socket; errors are discarded.
    std::istringstream lines(Shell("ss " + options + " 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        SsSocket socket;
        std::string receiveQueue, sendQueue, local, peer;
        // Columns in ss order: protocol, state, both queues, then local and peer address.
        words >> socket.netid >> socket.state >> receiveQueue >> sendQueue >> local >> peer;
        socket.localPort = PortText(local);
        socket.peerPort = PortText(peer);
        // Every "pid=" of the users column adds its number, e.g. users:(("x",pid=12,fd=3)) adds
        // 12; stoll stops at the comma.
        for (auto at = line.find("pid="); at != std::string::npos; at = line.find("pid=", at + 4)) {
            socket.pids.insert(std::stoll(line.substr(at + 4)));
        }
        sockets.push_back(socket);
    }
    return sockets;
}

std::unique_ptr<ValueOperand> Text(const std::string& text) {
    auto value = std::make_unique<ValueOperand>(FqlDataType::String);
    value->SetText(text);
    return value;
}

std::unique_ptr<ValueOperand> Number(std::uint64_t number) {
    auto value = std::make_unique<ValueOperand>(FqlDataType::UInt64);
    value->SetUInt64(number);
    return value;
}

std::unique_ptr<ValueOperand> PortsValue(const std::string& text) {
    auto value = std::make_unique<ValueOperand>(FqlDataType::PortRange);
    // The range text is parsed when the value is built, not when the query runs.
    value->SetPortRange(ParsePortRange(text));
    return value;
}

std::unique_ptr<ValueOperand> AddressesValue(const std::string& text) {
    auto value = std::make_unique<ValueOperand>(FqlDataType::AddressRange);
    value->SetAddressRange(ParseNetworkAddressRange(text));
    return value;
}

TEST_F(FqlProcessHost, NetworkFieldsFindTheSocketOwnersAsSsDoes) {
    // A server port below 1024 makes the helper's connection outgoing (the tests run as root).
    // The port is the test's alone on both loopback addresses (IPv6 where the host has it).
    const bool withIpv6 = Socket(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)).fd >= 0 &&
                          Socket(Listen(AF_INET6, 0)).fd >= 0;
    Socket listener;
    Socket listener6;
    std::uint16_t serverPort = 0;
    // Takes the first port from 901 to 999 that is free on IPv4 and, when IPv6 works, on IPv6 too;
    // the loop ends once listener holds a descriptor.
    for (std::uint16_t port = 901; port < 1000 && listener.fd < 0; ++port) {
        Socket v4(Listen(AF_INET, port));
        Socket v6(withIpv6 ? Listen(AF_INET6, port) : -1);
        // On continue, whichever of the two bound is closed with its Socket.
        if (v4.fd < 0 || (withIpv6 && v6.fd < 0)) continue;
        // The descriptors move into the outer sockets, leaving -1 behind so the loop's sockets
        // close nothing.
        std::swap(listener.fd, v4.fd);
        std::swap(listener6.fd, v6.fd);
        serverPort = port;
    }
    if (listener.fd < 0) GTEST_SKIP() << "no loopback port below 1024 could be bound";

    // The helper connects, then becomes a copy of the binary that keeps the connection.
    const std::string script =
        "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(serverPort) + " && exec \"$0\" 300";
    std::vector<std::string> args{"/bin/bash", "-c", script, binary_};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t helper = -1;
    ASSERT_EQ(posix_spawn(&helper, "/bin/bash", nullptr, nullptr, argv.data(), environ), 0);
    // Kills and reaps the helper on every way out of the test, failed assertions included.
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{helper};
    pollfd ready{listener.fd, POLLIN, 0};
    // Waits at most 20 s for the helper's connection to arrive.
    ASSERT_EQ(poll(&ready, 1, 20000), 1);
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    Socket accepted(
        accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC));
    ASSERT_GE(accepted.fd, 0);
    const std::uint16_t clientPort = PortOf(peer);
    // Waits until the helper has executed the binary, then replaces the snapshot so it holds the
    // helper with that image.
    ASSERT_TRUE(WaitFor([&] {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(helper) + "/exe", error) == binary_;
    }));
    Unlink(snapshot_);
    snapshot_ = ReadHostProcesses(*procOps_);
    const std::int64_t self = getpid();
    ASSERT_TRUE(snapshot_.count(self) && snapshot_.count(helper));

    // The same sockets as ss sees them: listeners, connections and their owners.
    const auto sockets = SsSockets("-tuanpH");
    Ids serverSide;  // a socket on the server port, or a connection to it
    // Per pid, the TCP sockets ss shows as listening and as established; UDP sockets are not
    // counted.
    std::map<std::int64_t, std::uint64_t> listening, active;
    for (const auto& socket : sockets) {
        if (socket.localPort == serverPort || socket.peerPort == serverPort) {
            serverSide.insert(socket.pids.begin(), socket.pids.end());
        }
        for (auto pid : socket.pids) {
            if (socket.netid != "tcp") continue;
            if (socket.state == "LISTEN") ++listening[pid];
            if (socket.state == "ESTAB") ++active[pid];
        }
    }
    EXPECT_TRUE(serverSide.count(self) && serverSide.count(helper));
    Ids ssListeners;
    for (const auto& socket : SsSockets("-ltunpH")) {
        if (socket.netid == "tcp" && socket.localPort == serverPort)
            ssListeners.insert(socket.pids.begin(), socket.pids.end());
    }
    // Only the test process listens on the server port: the listeners are close-on-exec, so the
    // helper never has them.
    EXPECT_EQ(ssListeners, Ids{self});

    using F = ProcessQueryField;
    using O = OperatorCode;
    const std::string port = std::to_string(serverPort);
    // Whoever listens on, is connected on, or connects to the server port.
    EXPECT_EQ(Query(F::NetworkServerPort, O::Equal, PortsValue(port)), serverSide);
    // The helper's own port is the client side of its connection, no server port.
    const Ids clientPortOwners =
        Query(F::NetworkServerPort, O::Equal, PortsValue(std::to_string(clientPort)));
    EXPECT_FALSE(clientPortOwners.count(helper));
    EXPECT_FALSE(clientPortOwners.count(self));
    for (const std::int64_t pid : {self, static_cast<std::int64_t>(helper)}) {
        EXPECT_TRUE(Query(F::NetworkTcpListenCount, O::Equal, Number(listening[pid])).count(pid))
            << pid;
        EXPECT_TRUE(Query(F::NetworkActiveCount, O::Equal, Number(active[pid])).count(pid)) << pid;
        EXPECT_TRUE(Query(F::NetworkServerIp, O::Equal, AddressesValue("127.0.0.0/8")).count(pid));
        EXPECT_TRUE(Query(F::NetworkClientIp, O::Equal, AddressesValue("127.0.0.1")).count(pid));
    }
    // The test process listens on the IPv4 server port and, when it was bound, the IPv6 one.
    EXPECT_EQ(listening[self], listener6.fd >= 0 ? 2u : 1u);
    EXPECT_EQ(active[helper], 1u);

    // The test process takes the connection in; the helper makes it to one server.
    const Ids inbound = Query(F::NetworkDirection, O::Equal, Text("inbound"));
    const Ids outbound = Query(F::NetworkDirection, O::Equal, Text("outbound"));
    EXPECT_TRUE(inbound.count(self));
    EXPECT_FALSE(inbound.count(helper));
    EXPECT_TRUE(outbound.count(helper));
    EXPECT_FALSE(outbound.count(self));
    EXPECT_TRUE(Query(F::NetworkInboundCount, O::Equal, Number(1)).count(self));
    EXPECT_TRUE(Query(F::NetworkOutboundCount, O::Equal, Number(1)).count(helper));
    EXPECT_TRUE(Query(F::NetworkState, O::Equal, Text("listening")).count(self));
    EXPECT_FALSE(Query(F::NetworkState, O::Equal, Text("listening")).count(helper));
    // Only an IPv6 listener makes the test process match the ipv6 type.
    EXPECT_EQ(Query(F::NetworkType, O::Equal, Text("ipv6")).count(self),
              listener6.fd >= 0 ? 1u : 0u);

    // A copy without sockets is counted with none; the helper's name finds the helper too.
    EXPECT_TRUE(Query(F::NetworkCount, O::Equal, Number(0)).count(copies_[0]));
    EXPECT_TRUE(Query(F::ProcessName, O::Equal, Text(name_)).count(helper));
}

}  // namespace
}  // namespace Qel::Fql
