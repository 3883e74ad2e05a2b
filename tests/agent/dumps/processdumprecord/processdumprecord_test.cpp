/*
 * Tests of the process dump record. A fixture feeds fixed instances, statistics and socket
 * counters to ProcessesToJson and checks the exact JSON it produces. Image-path tests check which
 * paths ProcessImageFilePaths keeps, using a double that says whether a path is still a process's
 * running image. A further test checks that GatherFilesInfo does not let a file system that stops
 * answering hold back the other files. The host tests run the dump steps over live processes and
 * compare the result with /proc. They also repeat dumps, with and without a failed publication, to
 * check which summary values each record lists.
 */
#include "agent/dumps/processdumprecord/processdumprecord.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "framework/crypto/cryptoopsdefault.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/netops/winnetworkops.h"
#include "framework/windows/procops/winprocops.h"
#include "framework_app/records/sharedrecords.h"
#include "tests/agent/dumps/testutil/dumpjson.h"
#include "tests/agent/dumps/testutil/hostinstances.h"
#include "tests/agent/dumps/testutil/hostreadings.h"
#include "tests/agent/mocks/hangingfileops.h"
#include "tests/agent/process/processmgr/unusedprocops.h"
#include "tests/winapi/testutil/helperprocess.h"
#include "tests/winapi/testutil/scratchmount.h"
#include "tests/winapi/testutil/tempdir.h"

namespace {

using namespace Qel::Dumps;
using DumpTest::ToText;
using QelApp::ProcessDumps::ProcessExInstance;
using QelApp::ProcessDumps::ProcessExInstanceMap;

// Image paths come from the process operations in upper case.
std::string WinUpper(const std::string& hostPath) {
    // Each byte is cast to unsigned char before std::toupper, because passing a negative char to
    // it is undefined.
    std::string path = TestUtil::WinPath8(hostPath);
    for (auto& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return path;
}

// reportedParentPid is always 0 here, and the records show it as "rppid":0 while "ppid" stays -1,
// so ppid is not taken from this field.
std::shared_ptr<ProcessExInstance> Instance(std::int64_t pid, const std::string& path,
                                            bool pathValid, std::int32_t status) {
    auto instance = std::make_shared<ProcessExInstance>();
    instance->pid = pid;
    instance->reportedParentPid = 0;
    instance->path = path;
    instance->pathValid = pathValid;
    instance->status = status;
    return instance;
}

class ProcessesFixture : public ::testing::Test {
protected:
    // Processes 0 and 4 have no valid path; only 100 gets statistics and sockets. The per-process
    // counters give pid 100 a netConsCount of 1 + 2 + 1 = 4. The table totals are set separately
    // to the same numbers and give the networkConnections object: count 4, tcpCons 2, tcpListening
    // 1, udpListening 1.
    void SetUp() override {
        instances[0] = Instance(0, "[System Process]", false, 0);
        instances[4] = Instance(4, "System", false, 1);
        instances[100] = Instance(100, "C:\\a\\b.exe", true, 0);
        // operator[] inserts default statistics for pids 0 and 4, so their records carry neither
        // threadCount nor handles.
        stats[0];
        stats[4];
        stats[100].threadCount = 3;
        stats[100].handleCount = 9;
        auto& counters = table.byProcess[100];
        counters.listeningV4 = 1;
        counters.tcpV4 = 2;
        counters.udpV6 = 1;
        table.listeningV4 = 1;
        table.tcpV4 = 2;
        table.udpV6 = 1;
    }

    // With empty parameter sets and no file information, filesInfo has count 0. The last argument
    // marks the record as the first, and on a first record each processParams summary shows count
    // -1.
    Poco::JSON::Object::Ptr Write(const Framework::HostNet::ConnectionTable* connections) {
        Poco::JSON::Object::Ptr record = new Poco::JSON::Object;
        ProcessesToJson({}, false, instances, stats, {}, connections, crypto, true, *record);
        return record;
    }

    ProcessExInstanceMap instances;
    ProcessStatsMap stats;
    Framework::HostNet::ConnectionTable table;
    Framework::Crypto::CryptoOpsDefault crypto;
};

TEST_F(ProcessesFixture, ProcessObjectsCarryStatusStatisticsAndSocketCounts) {
    const auto record = Write(&table);
    EXPECT_EQ(record->getValue<std::string>("version"), "2");
    EXPECT_EQ(record->getValue<std::string>("type"), "PROCESS");
    const auto info = record->getObject("info");
    EXPECT_EQ(ToText(*info->getObject("networkConnections")),
              R"({"count":4,"tcpCons":2,"tcpListening":1,"udpListening":1})");
    EXPECT_EQ(ToText(*info->getObject("processParams")),
              R"({"binaryPaths":{"count":-1},"fileNames":{"count":-1},"fingerprints":{"count":-1},)"
              R"("users":{"count":-1}})");
    EXPECT_EQ(ToText(*info->getObject("filesInfo")), R"({"count":0,"values":[]})");
    const auto processes = info->getObject("processes");
    ASSERT_EQ(processes->getValue<std::uint64_t>("count"), 3u);
    const auto values = processes->getArray("values");
    // Processes come out in pid order (0, 4, 100). "file" is the part after the last backslash
    // ("b.exe"), or the whole path when there is none.
    EXPECT_EQ(ToText(*values->getObject(0)),
              R"({"file":"[System Process]","isValidPath":false,"netConsCount":0,"path":)"
              R"("[System Process]","pid":0,"ppid":-1,"rppid":0,"status":0})");
    EXPECT_EQ(ToText(*values->getObject(1)),
              R"({"file":"System","isValidPath":false,"netConsCount":0,"path":"System","pid":4,)"
              R"("ppid":-1,"rppid":0,"status":1})");
    EXPECT_EQ(ToText(*values->getObject(2)),
              R"({"file":"b.exe","handles":{"handleCount":9},"isValidPath":true,)"
              R"("netConsCount":4,"path":"C:\\a\\b.exe","pid":100,"ppid":-1,"rppid":0,)"
              R"("status":0,"threadCount":3})");
}

// Without a connection table, neither the summary object nor any per-process socket count is
// written.
TEST_F(ProcessesFixture, WithoutAConnectionTableNoSocketMembers) {
    const auto info = Write(nullptr)->getObject("info");
    EXPECT_FALSE(info->has("networkConnections"));
    const auto values = info->getObject("processes")->getArray("values");
    for (std::size_t i = 0; i < values->size(); ++i) {
        EXPECT_FALSE(values->getObject(i)->has("netConsCount"));
    }
}

// The platform tells of each open process whether the file at a path is its running image:
// of the path it was made with while that is still so, else of none (replaced, removed, or
// the process could no longer be asked).
class ImagePathOps : public Testing::UnusedProcOps {
public:
    // Stands for an open process. path is the image path that is still running, empty once the
    // image is no longer there. ended makes every check throw, as for a process that can no longer
    // be asked.
    struct Open : Framework::HostProcess::IProcessPlatformInfo {
        Open(std::string path, bool ended = false) : path(std::move(path)), ended(ended) {}
        bool HasProcessHandle() const override { return true; }
        std::string path;
        bool ended;
    };
    // A throw for an ended process, false for an empty path, and true only when the path matches
    // exactly.
    bool IsRunningImageByInfo(const Info& info, const std::string& path) override {
        const auto& open = static_cast<const Open&>(info);
        if (open.ended) throw std::runtime_error("Failed to compare the process image. Code: 299");
        return !open.path.empty() && open.path == path;
    }
};

// Only paths whose file is still the running image of an open process that names them name
// files; a path shared with such a process is listed once.
TEST_F(ProcessesFixture, OnlyRunningImagePathsNameFiles) {
    ImagePathOps ops;
    // Pid 200 has no valid path. 201 still runs b.exe, while 202 has the same path but its image
    // no longer matches. 203's image was replaced, 204 has no process information, and 205's check
    // throws. Only b.exe is kept, and only once, because 201 vouches for it.
    instances[200] = Instance(200, "sleep", false, 0);
    instances[201] = Instance(201, "C:\\a\\b.exe", true, 1);
    instances[201]->processInfo = std::make_shared<ImagePathOps::Open>("C:\\a\\b.exe");
    instances[202] = Instance(202, "C:\\a\\b.exe", true, 0);
    instances[202]->processInfo = std::make_shared<ImagePathOps::Open>("");
    instances[203] = Instance(203, "C:\\a\\replaced.exe", true, 0);
    instances[203]->processInfo = std::make_shared<ImagePathOps::Open>("");
    instances[204] = Instance(204, "C:\\a\\unopened.exe", true, 0);
    instances[205] = Instance(205, "C:\\a\\ended.exe", true, 0);
    instances[205]->processInfo = std::make_shared<ImagePathOps::Open>("C:\\a\\ended.exe", true);
    EXPECT_EQ(ProcessImageFilePaths(instances, ops), (StringSet{"C:\\a\\b.exe"}));
}

// The image files of a process dump where one file system stopped answering: the running
// image checks and the file information of its files end at a short deadline, each with a
// failure, and every other file is described meanwhile.
class HungImageOps : public ImagePathOps {
public:
    // Checks of paths under the prefix first call Pass on the gate it shares with the file
    // operations double. The test relies on that call holding them until Finish opens the gate;
    // other paths go straight to the base check.
    HungImageOps(std::string heldPrefix, std::shared_ptr<Testing::Gate> gate)
        : prefix(std::move(heldPrefix)), gate(std::move(gate)) {}
    bool IsRunningImageByInfo(const Info& info, const std::string& path) override {
        if (path.compare(0, prefix.size(), prefix) == 0) gate->Pass();
        return ImagePathOps::IsRunningImageByInfo(info, path);
    }
    const std::string prefix;
    const std::shared_ptr<Testing::Gate> gate;
};

// Skips when a scratch mount cannot be made. Two images lie under the mounted "hung" directory and
// one lies outside it. Each file holds "image " plus its index, which is 7 bytes.
TEST(ProcessDumpFiles, AFileSystemThatDoesNotAnswerHoldsNoOtherFileBack) {
    TestUtil::TempDir dir;
    TestUtil::ScratchMount mount(std::filesystem::path(dir.path()) / "hung");
    if (!mount.Mounted()) GTEST_SKIP() << mount.Why();
    std::string paths[3];
    const char* names[3] = {"hung/a.exe", "hung/b.exe", "c.exe"};
    for (int i = 0; i < 3; ++i) {
        std::ofstream(std::filesystem::path(dir.path()) / names[i]) << "image " << i;
        paths[i] = TestUtil::WinPath8((std::filesystem::path(dir.path()) / names[i]).string());
    }
    // The held prefix is the Windows form of the hung directory with a trailing backslash, so
    // c.exe outside it never reaches the gate.
    const std::string held =
        TestUtil::WinPath8((std::filesystem::path(dir.path()) / "hung").string()) + "\\";
    auto gate = std::make_shared<Testing::Gate>();
    HungImageOps procOps(held, gate);
    Testing::HangingFileOps fileOps(Framework::HostFileWin::MakeFileOps(), held, gate);
    Framework::Crypto::CryptoOpsDefault crypto;
    // The 200 ms work deadline is the short limit after which the held files are reported as
    // failed.
    QelApp::FileCache::FileMetaCache cache(
        QelApp::FileCache::MakeHostFileStampOps(),
        QelApp::FileCache::FileWorkOptions{std::chrono::milliseconds(200)});
    auto& work = cache.Work(QelApp::FileCache::FileWorkUser::Dumps);
    ProcessExInstanceMap instances;
    for (int i = 0; i < 3; ++i) {
        instances[300 + i] = Instance(300 + i, paths[i], true, 0);
        instances[300 + i]->processInfo = std::make_shared<ImagePathOps::Open>(paths[i]);
    }

    // The dump thread hands its results over under this mutex. The main thread waits at most 20 s
    // for done, so a dump that blocks fails the test instead of hanging it.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    StringSet listed;
    QelApp::FileReqs::FileInfoRecordMap files;
    std::thread dump;
    // Whatever way the test leaves: the gate opens, the dump ends, the work that passed the
    // gate ends, and only then do the doubles go.
    struct Finish {
        Testing::Gate& gate;
        std::thread& dump;
        QelApp::FileCache::FileWork& work;
        ~Finish() {
            gate.Open();
            if (dump.joinable()) dump.join();
            work.WaitIdle(std::chrono::seconds(30));
        }
    } finish{*gate, dump, work};
    dump = std::thread([&] {
        // File information is gathered first; the image checks then run through the same cache
        // work, so they are bound by its deadline.
        auto fileInfo = GatherFilesInfo(fileOps, crypto, cache, {paths[0], paths[1], paths[2]}, {});
        auto images = ProcessImageFilePaths(instances, procOps, &work);
        std::lock_guard lock(mutex);
        files = std::move(fileInfo);
        listed = std::move(images);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    // An early return from this assertion still runs Finish, so the held calls are released.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
    // At least one call is still held at the gate after the dump has finished, which shows the
    // dump did not wait for it.
    EXPECT_GE(gate->Waiting(), 1);

    // The file system's images are left out as not known to run; the other one is listed.
    EXPECT_EQ(listed, (StringSet{paths[2]}));
    ASSERT_EQ(files.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        const auto& record = *files.at(paths[i]);
        EXPECT_FALSE(record.exists);
        ASSERT_EQ(record.status.messages.size(), 1u) << paths[i];
        EXPECT_EQ(record.status.messages[0].message, "Failed to check if file exists.");
        EXPECT_EQ(record.status.messages[0].reason,
                  "The file system of the file did not answer in time.");
    }
    const auto& described = *files.at(paths[2]);
    EXPECT_TRUE(described.exists);
    // 7 is the length of "image 2".
    EXPECT_EQ(described.size, 7);
    EXPECT_TRUE(described.fingerprint.has_value());
}

// The process dumper's steps over the real host: processes, owners and statistics through the
// process operations, connections, file information of the image paths, the summary.
class ProcessesOnHost : public ::testing::Test {
protected:
    // A private copy of sleep with extra bytes: a binary of its own path and fingerprint.
    std::string HelperBinary(const std::string& name, const std::string& extra) {
        // The appended bytes give each copy its own contents and so its own fingerprint. owner_all
        // keeps the copy executable.
        const std::string path = dir / name;
        std::filesystem::copy_file("/usr/bin/sleep", path);
        std::ofstream(path, std::ios::app | std::ios::binary) << extra;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    // Every running process, or only those whose pid is in keep.
    ProcessExInstanceMap ReadInstances(const std::set<std::int64_t>* keep = nullptr) {
        Framework::HostProcess::RunningProcessMap running;
        procOps->GetRunningProcesses(running, false);
        ProcessExInstanceMap instances;
        for (auto& [pid, entry] : running) {
            if (keep != nullptr && keep->count(pid) == 0) continue;
            auto instance = DumpTest::HostInstance(pid, *entry, *procOps);
            instance->sessionId = entry->sessionId;
            instances[pid] = instance;
        }
        return instances;
    }

    // Owners are added to the fresh users set. Statistics errors are swallowed, because a process
    // may end between listing and asking. The image file information is recorded against the
    // reported and fresh sets, so its paths, names and fingerprints join the summary. publishFails
    // throws before MarkPublished, so the fresh values of a failed publication are not marked and
    // are listed again later.
    Poco::JSON::Object::Ptr Dump(const ProcessExInstanceMap& instances, bool publishFails) {
        DumpParamSets fresh;
        ProcessStatsMap stats;
        for (const auto& [pid, instance] : instances) {
            if (instance->owner) {
                reported.AddText(fresh, kParamUsers,
                                 App::Utils::FormatAccountName(*instance->owner));
            }
            auto& entry = stats[pid];
            if (instance->processInfo) {
                try {
                    procOps->GetProcessStatsByInfo(*instance->processInfo, true, entry);
                } catch (const std::exception&) {
                }
            }
        }
        const auto table = network->GetConnections({{0}, {}});
        const auto files =
            GatherFilesInfo(*fileOps, crypto, cache, ProcessImageFilePaths(instances, *procOps), {},
                            &reported, &fresh);
        Poco::JSON::Object::Ptr record = new Poco::JSON::Object;
        ProcessesToJson(fresh, false, instances, stats, files, &table, crypto,
                        reported.IsFirstRecord(), *record);
        if (publishFails) throw std::runtime_error("post failed");
        reported.MarkPublished(fresh);
        return record;
    }

    static std::string Params(const Poco::JSON::Object::Ptr& record) {
        return ToText(*record->getObject("info")->getObject("processParams"));
    }

    // A /proc entry whose name is made only of digits is a process.
    static std::set<std::int64_t> ProcPids() {
        std::set<std::int64_t> pids;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") == std::string::npos)
                pids.insert(std::stoll(name));
        }
        return pids;
    }

    TestUtil::TempDir state{true};
    TestUtil::TempDir dir;
    std::shared_ptr<Framework::HostProcess::IProcOpsInterface> procOps =
        Framework::HostProcessWin::MakeProcOps();
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> fileOps =
        Framework::HostFileWin::MakeFileOps();
    std::shared_ptr<Framework::HostNet::INetworkOpsInterface> network =
        Framework::HostNetWin::MakeNetworkOps();
    Framework::Crypto::CryptoOpsDefault crypto;
    QelApp::FileCache::FileMetaCache cache;
    ReportedDumpParams reported;
};

// Only pids present in /proc both before and after the dump must be listed, since other processes
// may start or end meanwhile. The helper's record must show its upper-case Windows path, this test
// as its reported parent, one thread and no sockets. Every file path must use backslashes, and the
// helper's fingerprint must equal its md5sum.
TEST_F(ProcessesOnHost, RecordOfEveryProcessAgreesWithProc) {
    const std::string binary = HelperBinary("dumphelper", "1");
    TestUtil::HelperProcess helper({binary, "100"});
    ASSERT_GT(helper.pid(), 0);
    const auto before = ProcPids();
    const auto record = Dump(ReadInstances(), false);
    const auto after = ProcPids();
    EXPECT_TRUE(DumpTest::ParsesWithPython(ToText(*record)));

    const auto info = record->getObject("info");
    std::map<std::int64_t, Poco::JSON::Object::Ptr> byPid;
    const auto values = info->getObject("processes")->getArray("values");
    for (std::size_t i = 0; i < values->size(); ++i) {
        byPid[values->getObject(i)->getValue<std::int64_t>("pid")] = values->getObject(i);
    }
    for (const auto pid : before) {
        if (after.count(pid) > 0) {
            EXPECT_EQ(byPid.count(pid), 1u) << pid;
        }
    }
    ASSERT_EQ(byPid.count(helper.pid()), 1u);
    const auto mine = byPid.at(helper.pid());
    EXPECT_EQ(mine->getValue<std::string>("path"), WinUpper(binary));
    EXPECT_EQ(mine->getValue<std::int64_t>("rppid"), ::getpid());
    EXPECT_EQ(mine->getValue<std::int64_t>("threadCount"), 1);
    EXPECT_EQ(mine->getValue<std::uint64_t>("netConsCount"), 0u);

    // The pseudo-process is listed but has no file information.
    ASSERT_EQ(byPid.count(0), 1u);
    EXPECT_EQ(byPid.at(0)->getValue<std::string>("path"), "[System Process]");
    const auto files = info->getObject("filesInfo")->getArray("values");
    std::map<std::string, std::string> digests;
    for (std::size_t i = 0; i < files->size(); ++i) {
        const auto file = files->getObject(i);
        const auto path = file->getValue<std::string>("path");
        EXPECT_NE(path.find('\\'), std::string::npos) << path;
        if (file->has("fingerprint")) {
            digests[path] = file->getObject("fingerprint")->getValue<std::string>("value");
        }
    }
    // operator[] yields an empty string when the helper has no fingerprint, so the comparison
    // fails instead of throwing.
    EXPECT_EQ(digests[WinUpper(binary)], DumpTest::Md5sumOf(binary));
}

// A process whose image file is replaced at its path after it was read (another program
// renamed over it, as an update does) lends the dump none of the replacement's facts.
TEST_F(ProcessesOnHost, AReplacedImageGetsNoFileRecord) {
    // Both instances are read while both images are in place. The rename then replaces swapped
    // with a file of other contents, so only kept is still the running image of its process and
    // only kept gets a record.
    const std::string kept = HelperBinary("kept", "k");
    const std::string swapped = HelperBinary("swapped", "s");
    TestUtil::HelperProcess a({kept, "100"});
    TestUtil::HelperProcess b({swapped, "100"});
    const std::set<std::int64_t> keep = {a.pid(), b.pid()};
    const auto instances = ReadInstances(&keep);
    ASSERT_EQ(instances.size(), 2u);
    const std::string replacement = HelperBinary("replacement", "r");
    std::filesystem::rename(replacement, swapped);

    const auto files = Dump(instances, false)->getObject("info")->getObject("filesInfo");
    std::map<std::string, std::string> digests;
    const auto values = files->getArray("values");
    for (std::size_t i = 0; i < values->size(); ++i) {
        const auto file = values->getObject(i);
        digests[file->getValue<std::string>("path")] =
            file->has("fingerprint")
                ? file->getObject("fingerprint")->getValue<std::string>("value")
                : "";
    }
    EXPECT_EQ(digests,
              (std::map<std::string, std::string>{{WinUpper(kept), DumpTest::Md5sumOf(kept)}}));
}

// The first dump throws before publishing, so the next one is still the first record and shows -1
// counts; that publishes helper-a and the test process. After helper-b starts, a failed
// publication leaves its values unmarked. The next dump lists its path, name and fingerprint, but
// no users, since its owner was already published. The dump after that lists nothing new.
TEST_F(ProcessesOnHost, SummariesAcrossPublicationsListOnlyNewValues) {
    const std::string first = HelperBinary("helper-a", "a");
    const std::string second = HelperBinary("helper-b", "b");
    TestUtil::HelperProcess a({first, "100"});
    std::set<std::int64_t> keep = {::getpid(), a.pid()};

    EXPECT_THROW(Dump(ReadInstances(&keep), true), std::runtime_error);
    EXPECT_EQ(Params(Dump(ReadInstances(&keep), false)),
              R"({"binaryPaths":{"count":-1},"fileNames":{"count":-1},"fingerprints":{"count":-1},)"
              R"("users":{"count":-1}})");

    TestUtil::HelperProcess b({second, "100"});
    keep.insert(b.pid());
    EXPECT_THROW(Dump(ReadInstances(&keep), true), std::runtime_error);
    const std::string winSecond = WinUpper(second);
    std::string expected = R"({"binaryPaths":{"count":1,"values":[")";
    // Backslashes are doubled, as they appear in the JSON text.
    for (char c : winSecond) expected += c == '\\' ? std::string("\\\\") : std::string(1, c);
    expected += R"("]},"fileNames":{"count":1,"values":["HELPER-B"]},"fingerprints":{"count":1,)"
                R"("values":[{"fingerprint":{"type":2,"value":")" +
                DumpTest::Md5sumOf(second) + R"("}}]},"users":{"count":0}})";
    EXPECT_EQ(Params(Dump(ReadInstances(&keep), false)), expected);
    EXPECT_EQ(Params(Dump(ReadInstances(&keep), false)),
              R"({"binaryPaths":{"count":0},"fileNames":{"count":0},"fingerprints":{"count":0},)"
              R"("users":{"count":0}})");
}

}  // namespace
