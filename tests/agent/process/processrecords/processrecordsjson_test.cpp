/*
 * These tests check that ProcessBasicInfoToJson writes the same identity members for a
 * ProcessStaticInfo and for a ProcessExInstance built from the same facts, and that a linked
 * parent sets "ppid". They also check that ProcessHandlesToJson writes only the parts of
 * ProcessStats that are present. The last test spawns a sleeping child, reads its figures from
 * /proc through ProcFsProcOps and serialises them. It then compares the parsed JSON with a fresh
 * read of /proc.
 */
#include "agent/process/processrecords/processrecordsjson.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/agent/process/processmgr/fakeprocops.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace {

using Framework::HostProcess::ProcessStats;
using Framework::HostProcess::RunningProcessEntry;
using QelApp::Process::ProcessStaticInfo;

// Condensed output has no whitespace, and Poco objects without insertion order emit members sorted
// by key, which is the order every expected string below is written in.
std::string ToText(const Poco::JSON::Object& object) {
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(object, out);
    return out.str();
}

// One set of inputs feeds both record kinds, so a single expected text must fit both.
struct BasicCase {
    const char* name;
    std::string path;
    bool pathValid;
    std::shared_ptr<std::string> commandLine;
    std::int32_t sessionId;
    std::shared_ptr<Framework::Platfrom::UserInfo> owner;
    std::string expected;
};

TEST(ProcessBasicInfoToJson, WritesTheIdentityMembersOfAnyRecord) {
    auto crypto = Framework::Crypto::MakeCryptoOps();
    using User = Framework::Platfrom::UserInfo;
    // The second case shows that a null command line, session -1 and a null owner each leave their
    // member out. The third shows that an empty command line is left out, and that an owner with
    // empty name and domain yields only "id" and no "user".
    const std::vector<BasicCase> cases = {
        {"full path, owner, session 0", "C:\\Windows\\System32\\svchost.exe", true,
         std::make_shared<std::string>("svchost.exe -k netsvcs"), 0,
         std::make_shared<User>(User{"svc", "HOST", "S-1-5-18"}),
         R"({"commandline":"c3ZjaG9zdC5leGUgLWsgbmV0c3Zjcw==","file":"svchost.exe",)"
         R"("isValidPath":true,"path":"C:\\Windows\\System32\\svchost.exe","pid":7,)"
         R"("ppid":-1,"processOwner":{"user":"HOST\\svc","userInfo":{"domain":"HOST",)"
         R"("id":"S-1-5-18","name":"svc"}},"rppid":3,"sid":0})"},
        {"image name only, no command line, no session", "System", false, nullptr, -1, nullptr,
         R"({"file":"System","isValidPath":false,"path":"System","pid":7,"ppid":-1,"rppid":3})"},
        {"empty command line, owner with only a SID", "C:\\a\\b.exe", true,
         std::make_shared<std::string>(""), 2, std::make_shared<User>(User{"", "", "S-1-5-19"}),
         R"({"file":"b.exe","isValidPath":true,"path":"C:\\a\\b.exe","pid":7,"ppid":-1,)"
         R"("processOwner":{"userInfo":{"id":"S-1-5-19"}},"rppid":3,"sid":2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parent pid 3 with no linked parent gives "ppid" -1 and "rppid" 3 in every expected text.
        RunningProcessEntry entry;
        entry.pid = 7;
        entry.parentPid = 3;
        entry.path = c.path;
        entry.pathFound = c.pathValid;
        entry.commandLine = c.commandLine;
        entry.sessionId = c.sessionId;
        ProcessStaticInfo info(std::move(entry), "0", c.owner);
        Poco::JSON::Object fromStatic;
        QelApp::Process::ProcessBasicInfoToJson(info, *crypto, fromStatic);
        EXPECT_EQ(ToText(fromStatic), c.expected);

        // Filled field for field like the entry above; its JSON must equal the static record's
        // exactly.
        QelApp::ProcessDumps::ProcessExInstance instance;
        instance.pid = 7;
        instance.reportedParentPid = 3;
        instance.path = c.path;
        instance.pathValid = c.pathValid;
        instance.commandLine = c.commandLine;
        instance.sessionId = c.sessionId;
        instance.owner = c.owner;
        Poco::JSON::Object fromInstance;
        QelApp::Process::ProcessBasicInfoToJson(instance, *crypto, fromInstance);
        EXPECT_EQ(ToText(fromInstance), c.expected);
    }
}

TEST(ProcessBasicInfoToJson, WritesTheLinkedParentPid) {
    auto crypto = Framework::Crypto::MakeCryptoOps();
    RunningProcessEntry parentEntry;
    parentEntry.pid = 40;
    auto parent = std::make_shared<ProcessStaticInfo>(std::move(parentEntry), "0", nullptr);
    RunningProcessEntry childEntry;
    childEntry.pid = 41;
    childEntry.parentPid = 40;
    ProcessStaticInfo child(std::move(childEntry), "1", nullptr);
    // Linking the parent record is what makes "ppid" 40 instead of the -1 seen when no parent is
    // set.
    child.SetParent(parent);
    Poco::JSON::Object out;
    QelApp::Process::ProcessBasicInfoToJson(child, *crypto, out);
    EXPECT_EQ(out.getValue<std::int64_t>("ppid"), 40);
    EXPECT_EQ(out.getValue<std::int64_t>("rppid"), 40);
}

TEST(ProcessHandlesToJson, WritesOnlyThePartsThatWereRead) {
    ProcessStats stats;
    stats.handleCount = 12;
    Poco::JSON::Object counts;
    QelApp::Process::ProcessHandlesToJson(stats, counts);
    // Only handleCount was set, so no other member appears.
    EXPECT_EQ(ToText(counts), R"({"handles":{"handleCount":12}})");

    // A zero thread count is still written: presence, not value, decides what appears.
    stats.threadCount = 0;
    // Positions map to used 1, peak 2, private 0, privatePeak 0, pfs 5, then vm used 6 and vm peak
    // 7, as the expected text shows.
    stats.memory = std::make_unique<Framework::HostProcess::ProcessMemoryCounters>(
        Framework::HostProcess::ProcessMemoryCounters{1, 2, 0, 0, 5, 6, 7});
    stats.times = std::make_unique<Framework::HostProcess::ProcessTimes>();
    // The last counter is the largest uint64 and must come out as that exact unsigned number. A
    // default ProcessTimes gives creationTime -1 and zero kernel and user.
    stats.io = std::make_unique<Framework::HostProcess::ProcessIoCounters>(
        Framework::HostProcess::ProcessIoCounters{1, 2, 3, 4, 5, 18446744073709551615ull});
    Poco::JSON::Object all;
    QelApp::Process::ProcessHandlesToJson(stats, all);
    EXPECT_EQ(ToText(all),
              R"({"handles":{"handleCount":12},"io":{"otherCount":3,)"
              R"("otherTransfer":18446744073709551615,"readCount":1,"readTransfer":4,)"
              R"("writeCount":2,"writeTransfer":5},"ram":{"peak":2,"pfs":5,"private":0,)"
              R"("privatePeak":0,"used":1},"threadCount":0,"times":{"creationTime":-1,)"
              R"("kernel":0,"user":0},"vm":{"private":{"peak":7,"used":6}}})");
}

// Reads a process's figures from /proc as the platform's process operations report them.
class ProcFsProcOps : public Testing::UnusedProcOps {
public:
    // The thread count is read only when asked for. Handles are the entries of the fd folder. Page
    // faults are minflt plus majflt, and clock ticks become milliseconds; for example, 250 ticks
    // at 100 per second give 2500. io is never set.
    void GetProcessStats(std::int64_t pid, bool withThreadCount, ProcessStats& stats) override {
        const std::string dir = "/proc/" + std::to_string(pid);
        if (withThreadCount) stats.threadCount = StatusValue(dir, "Threads:");
        stats.handleCount = 0;
        for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator(dir + "/fd")) {
            ++stats.handleCount;
        }
        const auto fields = StatFields(dir);
        const std::uint64_t tick = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
        stats.memory = std::make_unique<Framework::HostProcess::ProcessMemoryCounters>();
        // status reports kB, hence the factor 1024.
        stats.memory->workingSet = StatusValue(dir, "VmRSS:") * 1024;
        stats.memory->peakWorkingSet = StatusValue(dir, "VmHWM:") * 1024;
        stats.memory->pageFaultCount = std::stoull(fields[9]) + std::stoull(fields[11]);
        stats.times = std::make_unique<Framework::HostProcess::ProcessTimes>();
        stats.times->userTime = std::stoull(fields[13]) * 1000 / tick;
        stats.times->kernelTime = std::stoull(fields[14]) * 1000 / tick;
    }

    static std::int64_t StatusValue(const std::string& dir, const std::string& key) {
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
            // The key must start the line; stoll skips the spaces after it and stops before " kB".
            if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
        }
        // A missing key throws rather than yielding zero.
        throw std::runtime_error("no " + key);
    }
    // Fields of /proc/<pid>/stat from the state on (index 0 is the pid).
    static std::vector<std::string> StatFields(const std::string& dir) {
        std::ifstream stat(dir + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::vector<std::string> fields{"pid", "comm"};
        // Splitting after the last ')' keeps a command name with spaces or parentheses out of the
        // fields. The two placeholders make the index match the stat field number minus one, so
        // the state is index 2.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        for (std::string field; rest >> field;) fields.push_back(field);
        return fields;
    }
};

TEST(ProcessHandlesToJson, AgreesWithProcOfARunningProcess) {
    // A sleeping child with two extra descriptors: its figures hold still.
    pid_t child = -1;
    // The shell opens descriptors 5 and 6, then execs sleep in the same pid, which inherits them
    // along with 0 to 2.
    const char* argv[] = {"/bin/sh", "-c", "exec 5</dev/null 6</dev/null; exec sleep 60", nullptr};
    ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    const std::string dir = "/proc/" + std::to_string(child);
    // Polling stops after 20 seconds, and the assertion below then fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Asleep in the new image: its loader has finished.
    auto isSleepImage = [&] {
        std::ifstream comm(dir + "/comm");
        std::string name;
        comm >> name;
        // State "S" means sleeping, so the counters read next hold still.
        return name == "sleep" && ProcFsProcOps::StatFields(dir)[2] == "S";
    };
    while (!isSleepImage() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(isSleepImage());

    ProcFsProcOps ops;
    ProcessStats stats;
    ops.GetProcessStats(child, true, stats);
    Poco::JSON::Object out;
    QelApp::Process::ProcessHandlesToJson(stats, out);
    // Parsing the condensed text back checks the serialised form, not just the in-memory object.
    auto parsed = Poco::JSON::Parser().parse(ToText(out)).extract<Poco::JSON::Object::Ptr>();

    std::size_t fds = 0;
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator(dir + "/fd")) ++fds;
    // Descriptors 0 to 2 plus 5 and 6 give at least five.
    EXPECT_GE(fds, 5u);
    EXPECT_EQ(parsed->getObject("handles")->getValue<std::size_t>("handleCount"), fds);
    // sleep runs a single thread.
    EXPECT_EQ(parsed->getValue<std::int64_t>("threadCount"), 1);
    const auto fields = ProcFsProcOps::StatFields(dir);
    const auto tick = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
    EXPECT_EQ(parsed->getObject("times")->getValue<std::uint64_t>("user"),
              std::stoull(fields[13]) * 1000 / tick);
    EXPECT_EQ(parsed->getObject("times")->getValue<std::uint64_t>("kernel"),
              std::stoull(fields[14]) * 1000 / tick);
    EXPECT_EQ(parsed->getObject("ram")->getValue<std::uint64_t>("used"),
              static_cast<std::uint64_t>(ProcFsProcOps::StatusValue(dir, "VmRSS:")) * 1024);
    EXPECT_EQ(parsed->getObject("ram")->getValue<std::uint64_t>("pfs"),
              std::stoull(fields[9]) + std::stoull(fields[11]));
    // ProcFsProcOps never fills io, so the serialiser must leave it out.
    EXPECT_FALSE(parsed->has("io"));

    // The child is killed and reaped so that no zombie outlives the test.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace
