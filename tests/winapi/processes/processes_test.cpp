#include "winapi/processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/winapi/testutil/helperprocess.h"
#include "tests/winapi/testutil/imagecases.h"
#include "tests/winapi/testutil/killtargets.h"
#include "tests/winapi/testutil/pidnamespace.h"
#include "tests/winapi/testutil/pidreuse.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/files.h"
#include "winapi/modules.h"
#include "winapi/paths.h"
#include "winapi/processes_create.h"
#include "winapi/src/processtree.h"
#include "winapi/src/procfs.h"
#include "winapi/utf.h"

using namespace WinApi;
using TestUtil::HelperProcess;
using TestUtil::WaitFor;

namespace {

// Output of a shell command.
std::string Sh(const std::string& command) {
    return TestUtil::Run(command);
}

std::uint64_t Value(const FILETIME& t) {
    return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A number of a "Name:" line of /proc/<pid>/status, io and the like.
std::uint64_t Field(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1));
    }
    return 0;
}

struct Handle {
    HANDLE h;
    explicit Handle(HANDLE value) : h(value) {}
    ~Handle() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

constexpr DWORD kQuery = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE;

std::u16string ImagePath(HANDLE process) {
    std::vector<WCHAR> buffer(1024);
    const DWORD n = GetModuleFileNameExW(process, nullptr, buffer.data(), 1024);
    return std::u16string(buffer.data(), n);
}

struct PsRow {
    long ppid;
    long threads;
};

std::map<long, PsRow> PsTable() {
    std::map<long, PsRow> rows;
    std::istringstream in(Sh("ps -e -o pid=,ppid=,nlwp="));
    long pid, ppid, threads;
    while (in >> pid >> ppid >> threads) rows[pid] = {ppid, threads};
    return rows;
}

TEST(ToolhelpSnapshot, MatchesPsAroundItAndEndsWithNoMoreFiles) {
    // The snapshot reads each process when the walk reaches it: ps runs around the walk.
    const auto before = PsTable();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    Handle guard(snapshot);

    std::map<long, PROCESSENTRY32W> entries;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    ASSERT_TRUE(Process32FirstW(snapshot, &entry));
    // The idle process comes first, as on Windows.
    EXPECT_EQ(entry.th32ProcessID, 0u);
    EXPECT_EQ(std::u16string(entry.szExeFile), u"[System Process]");
    do {
        entries[entry.th32ProcessID] = entry;
    } while (Process32NextW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    const auto after = PsTable();
    EXPECT_FALSE(Process32NextW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);

    int compared = 0;
    int threadsCompared = 0;
    int threadsDiffer = 0;
    for (const auto& [pid, row] : before) {
        const auto later = after.find(pid);
        if (later == after.end() || later->second.ppid != row.ppid) continue;  // came and went
        const auto found = entries.find(pid);
        ASSERT_NE(found, entries.end()) << "pid " << pid;
        EXPECT_EQ(found->second.th32ParentProcessID, static_cast<DWORD>(row.ppid)) << pid;
        // A thread may start and end between the two ps reads, so thread counts
        // are held to agree for nearly every process, not for each one.
        if (later->second.threads == row.threads) {
            ++threadsCompared;
            if (found->second.cntThreads != static_cast<DWORD>(row.threads)) ++threadsDiffer;
        }
        ++compared;
    }
    EXPECT_GT(compared, 0);
    EXPECT_LE(threadsDiffer * 10, threadsCompared);
    // The test process itself, by its image name.
    const auto self = entries.find(::getpid());
    ASSERT_NE(self, entries.end());
    const std::string exe = TestUtil::ExeOf(::getpid());
    EXPECT_EQ(Utf16To8(self->second.szExeFile), exe.substr(exe.rfind('/') + 1));
}

TEST(ToolhelpSnapshot, RejectsAShortEntryAndWalksAgainFromTheStart) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    Handle guard(snapshot);
    PROCESSENTRY32W entry{};
    entry.dwSize = 100;
    EXPECT_FALSE(Process32FirstW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    entry.dwSize = sizeof entry;
    ASSERT_TRUE(Process32FirstW(snapshot, &entry));
    ASSERT_TRUE(Process32NextW(snapshot, &entry));
    ASSERT_TRUE(Process32FirstW(snapshot, &entry));
    EXPECT_EQ(entry.th32ProcessID, 0u);
    EXPECT_EQ(sizeof(PROCESSENTRY32W), 568u);
    EXPECT_EQ(sizeof(PROCESS_MEMORY_COUNTERS), 72u);
}

std::vector<PROCESSENTRY32W> WalkAll(HANDLE snapshot) {
    std::vector<PROCESSENTRY32W> entries;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        entries.push_back(entry);
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    return entries;
}

// The process the caller last queried comes right after the idle process (a walk for it
// ends there), and every process is listed once, also when walked again; one that has
// ended by then is left out.
TEST(ToolhelpSnapshot, ListsTheLastQueriedProcessFirstAndEveryProcessOnce) {
    auto helper = std::make_unique<HelperProcess>(std::vector<std::string>{"sleep", "600"});
    const auto pid = static_cast<DWORD>(helper->pid());
    ASSERT_TRUE(
        WaitFor([&] { return TestUtil::ExeOf(helper->pid()).find("sleep") != std::string::npos; }));
    {
        Handle process(OpenProcess(kQuery, FALSE, pid));
        ASSERT_NE(process.h, nullptr);
        FILETIME c{}, e{}, k{}, u{};
        ASSERT_TRUE(GetProcessTimes(process.h, &c, &e, &k, &u));
    }
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    ASSERT_NE(snapshot.h, INVALID_HANDLE_VALUE);
    const auto first = WalkAll(snapshot.h);
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0].th32ProcessID, 0u);
    EXPECT_EQ(first[1].th32ProcessID, pid);
    EXPECT_EQ(first[1].th32ParentProcessID, static_cast<DWORD>(::getpid()));
    EXPECT_EQ(first[1].cntThreads, 1u);
    EXPECT_EQ(std::u16string(first[1].szExeFile), u"sleep");
    std::set<DWORD> seen;
    for (const auto& entry : first) EXPECT_TRUE(seen.insert(entry.th32ProcessID).second);
    const auto again = WalkAll(snapshot.h);
    ASSERT_EQ(again.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(again[i].th32ProcessID, first[i].th32ProcessID);
    }

    helper.reset();  // killed and reaped
    Handle later(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    for (const auto& entry : WalkAll(later.h)) EXPECT_NE(entry.th32ProcessID, pid);
}

// The Toolhelp name of pid, or nothing when the snapshot does not list it.
std::u16string ToolhelpName(DWORD pid) {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    for (const auto& entry : WalkAll(snapshot.h)) {
        if (entry.th32ProcessID == pid) return entry.szExeFile;
    }
    return {};
}

// A copy of a host program at path, runnable.
void CopyProgram(const std::string& from, const std::string& path) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream(path, std::ios::binary) << in.rdbuf();
    ::chmod(path.c_str(), 0700);
}

// Whether the file at a host path is the process's running image, by the layer's call.
std::optional<bool> IsImageFile(HANDLE process, const std::string& hostPath) {
    BOOL isImage = FALSE;
    if (!IsProcessImageFileW(process, FromHostPath(hostPath).c_str(), &isImage)) return {};
    return isImage != FALSE;
}

// A process keeps the name and path it started from, whatever becomes of its file (as
// Windows reports them); only the running-image call tells whether the file at that path is
// still the image, and never says so of the replacement or the decoy.
TEST(ProcessImage, AProcessKeepsTheNameAndPathItStartedFrom) {
    TestUtil::TempDir dir;
    TestUtil::ImageCases images(dir.path(), "img");
    ASSERT_TRUE(images.Ready());
    for (const auto& c : images.cases) {
        SCOPED_TRACE(c.label);
        const std::string name = c.path.substr(c.path.rfind('/') + 1);
        Handle process(OpenProcess(kQuery, FALSE, static_cast<DWORD>(c.pid())));
        ASSERT_NE(process.h, nullptr);
        EXPECT_EQ(ImagePath(process.h), FromHostPath(c.path));
        EXPECT_EQ(ToolhelpName(static_cast<DWORD>(c.pid())), Utf8To16(name));
        EXPECT_EQ(IsImageFile(process.h, c.path), c.stillImage);
        if (!c.other.empty()) {
            EXPECT_EQ(IsImageFile(process.h, c.other), false);
        }
    }
    // A link elsewhere to a removed image is that image.
    Handle linked(OpenProcess(kQuery, FALSE, static_cast<DWORD>(images.cases[2].pid())));
    EXPECT_EQ(IsImageFile(linked.h, dir / "img-kept/linked"), true);
}

// A program run from a memory file keeps the path the kernel names it by; no file on disk
// is its image.
TEST(ProcessImage, AProgramRunFromMemoryKeepsItsKernelName) {
    const int memory = ::memfd_create("qelmem", 0);
    ASSERT_GE(memory, 0);
    {
        std::ifstream in("/bin/sleep", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_EQ(::write(memory, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    HelperProcess helper({"/proc/self/fd/" + std::to_string(memory), "600"});
    ::close(memory);
    ASSERT_GT(helper.pid(), 0);
    ASSERT_EQ(TestUtil::ExeOf(helper.pid()), "/memfd:qelmem (deleted)");
    Handle process(OpenProcess(kQuery, FALSE, static_cast<DWORD>(helper.pid())));
    EXPECT_EQ(ImagePath(process.h), u"C:\\memfd:qelmem");
    EXPECT_EQ(ToolhelpName(static_cast<DWORD>(helper.pid())), u"memfd:qelmem");
    EXPECT_EQ(IsImageFile(process.h, "/memfd:qelmem"), false);
}

std::optional<std::pair<ULONGLONG, ULONGLONG>> ImageFileId(HANDLE process,
                                                           ULONGLONG* start = nullptr) {
    ULONGLONG volume = 0;
    ULONGLONG file = 0;
    ULONGLONG programStart = 0;
    ULONGLONG stamp = 0;
    if (!GetProcessImageFileId(process, &volume, &file, &programStart, &stamp)) {
        return std::nullopt;
    }
    if (start != nullptr) *start = programStart;
    return std::pair{volume, file};
}

std::pair<ULONGLONG, ULONGLONG> FileIdOf(const std::string& hostPath) {
    struct stat st {};
    EXPECT_EQ(::stat(hostPath.c_str(), &st), 0) << hostPath;
    return {st.st_dev, st.st_ino};
}

// The running-image calls fail as the other queries do: on a process that has ended, on a
// handle without the rights, and where a fault is injected.
TEST(ProcessImage, TheRunningImageCallsFailLikeTheOtherQueries) {
    HelperProcess helper({"sleep", "600"});
    ASSERT_GT(helper.pid(), 0);
    const std::string image = TestUtil::ExeOf(helper.pid());
    Handle process(OpenProcess(kQuery, FALSE, static_cast<DWORD>(helper.pid())));
    Handle limited(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(helper.pid())));
    EXPECT_EQ(IsImageFile(process.h, image), true);
    EXPECT_EQ(IsImageFile(process.h, "/nonexistent/qel-image"), false);
    EXPECT_EQ(ImageFileId(process.h), FileIdOf(image));

    EXPECT_EQ(IsImageFile(limited.h, image), std::nullopt);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ImageFileId(limited.h), std::nullopt);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    Faults::Inject("IsProcessImageFileW", std::to_string(helper.pid()), 31);
    Faults::Inject("GetProcessImageFileId", std::to_string(helper.pid()), 32);
    EXPECT_EQ(IsImageFile(process.h, image), std::nullopt);
    EXPECT_EQ(GetLastError(), 31u);
    EXPECT_EQ(ImageFileId(process.h), std::nullopt);
    EXPECT_EQ(GetLastError(), 32u);
    Faults::Clear();
    helper.Kill();
    EXPECT_EQ(IsImageFile(process.h, image), std::nullopt);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PARTIAL_COPY));
    EXPECT_EQ(ImageFileId(process.h), std::nullopt);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PARTIAL_COPY));
}

// The running image opened through a process is the file it runs, whatever its path names
// now (another file renamed over it, the file removed, a decoy beside it): the path given
// reaches that very file while the handle is open, also once the process has ended. The call
// fails as the other image calls do.
TEST(ProcessImage, TheRunningImageOpensAsTheFileTheProcessRunsWhateverItsPathNames) {
    TestUtil::TempDir dir;
    TestUtil::ImageCases images(dir.path(), "open");
    ASSERT_TRUE(images.Ready());
    const auto open = [](HANDLE process, std::string& host) {
        WCHAR path[MAX_PATH];
        DWORD length = MAX_PATH;
        HANDLE image = OpenProcessImageFileW(process, path, &length);
        if (image != INVALID_HANDLE_VALUE) host = ToHostPath(std::u16string(path, length));
        return image;
    };
    for (const auto& c : images.cases) {
        SCOPED_TRACE(c.label);
        const std::string exe = "/proc/" + std::to_string(c.pid()) + "/exe";
        Handle process(OpenProcess(kQuery, FALSE, static_cast<DWORD>(c.pid())));
        std::string host;
        Handle image(open(process.h, host));
        ASSERT_NE(image.h, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_EQ(FileIdOf(host), FileIdOf(exe));
        EXPECT_EQ(ReadText(host), ReadText(exe));
        if (!c.other.empty()) {
            EXPECT_NE(ReadText(host), ReadText(c.other));
        }
    }

    HelperProcess helper({"sleep", "600"});
    ASSERT_GT(helper.pid(), 0);
    const std::string program = TestUtil::ExeOf(helper.pid());
    Handle process(OpenProcess(kQuery, FALSE, static_cast<DWORD>(helper.pid())));
    Handle limited(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(helper.pid())));
    std::string host;
    EXPECT_EQ(open(limited.h, host), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    WCHAR shortPath[4];
    DWORD length = 4;
    EXPECT_EQ(OpenProcessImageFileW(process.h, shortPath, &length), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_GT(length, 4u);
    Faults::Inject("OpenProcessImageFileW", std::to_string(helper.pid()), 33);
    EXPECT_EQ(open(process.h, host), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 33u);
    Faults::Clear();
    Handle image(open(process.h, host));
    ASSERT_NE(image.h, INVALID_HANDLE_VALUE);
    helper.Kill();
    EXPECT_EQ(FileIdOf(host), FileIdOf(program));
    EXPECT_EQ(open(process.h, host), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PARTIAL_COPY));
}

// Marks laid out alike in every run name no run: a process whose address randomisation is
// off (setarch -R, inherited by what it runs) gives no start, one laid out at random does.
TEST(ProcessImage, AProcessWithoutAddressRandomisationGivesNoStart) {
    const auto own = ProcFs::ReadStat(::getpid());
    if (!own || own->execMarks == 0) GTEST_SKIP() << "the host does not randomise addresses";
    struct Case {
        const char* label;
        std::vector<std::string> args;
        bool start;
    };
    const std::vector<Case> cases{{"laid out at random", {"sleep", "600"}, true},
                                  {"randomisation off", {"setarch", "-R", "sleep", "600"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HelperProcess helper(c.args);
        ASSERT_GT(helper.pid(), 0);
        // Running sleep, laid out.
        ASSERT_TRUE(WaitFor([&] {
            const auto stat = ProcFs::ReadStat(helper.pid());
            return stat && stat->comm == "sleep" && stat->execMarks != 0;
        }));
        Handle process(OpenProcess(kQuery, FALSE, static_cast<DWORD>(helper.pid())));
        ULONGLONG start = 0;
        ASSERT_EQ(ImageFileId(process.h, &start), FileIdOf(TestUtil::ExeOf(helper.pid())));
        EXPECT_EQ(start != 0, c.start);
    }
}

// A process that runs its own path again after another file was put there keeps its path
// and runs another file: only the file's identity tells the two images apart.
TEST(ProcessImage, AnotherFileRunAtTheSamePathIsAnotherImage) {
    TestUtil::TempDir dir;
    const std::string path = dir / "again";
    CopyProgram("/bin/sh", path);
    CopyProgram("/bin/sh", path + ".new");
    std::ofstream(path + ".new", std::ios::app) << "another file";
    const std::string go = dir / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    const std::string script = "read line < \"$1\"; exec \"$0\" -c \"read line < $1\" \"$0\"";
    HelperProcess helper({path, "-c", script, path, go});
    ASSERT_GT(helper.pid(), 0);
    Handle process(OpenProcess(kQuery, FALSE, static_cast<DWORD>(helper.pid())));
    const auto first = ImageFileId(process.h);
    ASSERT_EQ(first, FileIdOf(path));
    ASSERT_EQ(ImagePath(process.h), FromHostPath(path));

    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    const auto second = FileIdOf(path);
    ASSERT_NE(second, *first);
    EXPECT_EQ(ImageFileId(process.h), first);  // still running the first
    const int writer = ::open(go.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "go\n", 3), 3);
    ::close(writer);
    ASSERT_TRUE(WaitFor([&] { return ImageFileId(process.h) == second; }));
    EXPECT_EQ(ImagePath(process.h), FromHostPath(path));
    EXPECT_EQ(IsImageFile(process.h, path), true);
}

// While a process execs back and forth between two files, every path read between two
// readings of one program (the same file and start) is that program's own: a reading never
// pairs one program's path with another's file, and no record keeps such a pair.
TEST(ProcessImage, ReadingsWhileAProcessExecsPairNoPathWithAnotherProgramsFile) {
    TestUtil::TempDir dir;
    const std::string first = dir / "first";
    const std::string second = dir / "second";
    CopyProgram("/bin/sh", first);
    CopyProgram("/bin/sh", second);
    const std::map<std::pair<ULONGLONG, ULONGLONG>, std::u16string> pathOf{
        {FileIdOf(first), FromHostPath(first)}, {FileIdOf(second), FromHostPath(second)}};
    // Each run execs the other file at once, for ever.
    const std::string script = "exec \"$1\" -c \"$2\" \"$1\" \"$0\" \"$2\"";
    HelperProcess helper({first, "-c", script, first, second, script});
    ASSERT_GT(helper.pid(), 0);
    Handle process(OpenProcess(kQuery, FALSE, static_cast<DWORD>(helper.pid())));
    ASSERT_NE(process.h, nullptr);
    std::size_t checked = 0;
    std::map<std::u16string, std::size_t> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < deadline; ++i) {
        ULONGLONG startBefore = 0;
        ULONGLONG startAfter = 0;
        const auto before = ImageFileId(process.h, &startBefore);
        const std::u16string path = ImagePath(process.h);
        const auto after = ImageFileId(process.h, &startAfter);
        ASSERT_TRUE(before && after);
        if (before != after || startBefore != startAfter || startBefore == 0) continue;
        ++checked;
        ++seen[path];
        ASSERT_EQ(path, pathOf.at(*before)) << "reading " << i;
    }
    EXPECT_GT(checked, 100u);
    EXPECT_EQ(seen.size(), 2u);
}

// A reading through the handle of a process whose pid another has taken since fails, and
// leaves the record of the process that holds the pid now: that one keeps its start path.
TEST(ProcessImage, AReadingForAnEarlierHolderOfThePidLeavesTheLiveProcessesRecord) {
    if (TestUtil::RunInOwnPidNamespace() == TestUtil::PidNamespace::Ran) return;
    TestUtil::TempDir dir;
    const std::string path = dir / "live";
    CopyProgram("/bin/sleep", path);
    auto earlier = std::make_unique<HelperProcess>(std::vector<std::string>{"sleep", "600"});
    const pid_t pid = earlier->pid();
    Handle old(OpenProcess(kQuery, FALSE, static_cast<DWORD>(pid)));
    ASSERT_NE(old.h, nullptr);
    const auto earlierStart = TestUtil::StartTicksOf(pid);
    ASSERT_TRUE(earlierStart.has_value());
    earlier.reset();
    ASSERT_TRUE(TestUtil::WaitForTickAfter(*earlierStart));
    std::unique_ptr<HelperProcess> live;
    for (int attempt = 0; attempt < 200 && live == nullptr; ++attempt) {
        if (!TestUtil::SteerNextPid(pid)) break;
        auto candidate = std::make_unique<HelperProcess>(std::vector<std::string>{path, "600"});
        if (candidate->pid() == pid) live = std::move(candidate);
    }
    if (live == nullptr) GTEST_SKIP() << "the host gave the pid to another process";
    Handle fresh(OpenProcess(kQuery, FALSE, static_cast<DWORD>(pid)));
    ASSERT_NE(fresh.h, nullptr);
    ASSERT_EQ(ImagePath(fresh.h), FromHostPath(path));

    std::vector<WCHAR> buffer(1024);
    EXPECT_EQ(GetModuleFileNameExW(old.h, nullptr, buffer.data(), 1024), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PARTIAL_COPY));
    EXPECT_FALSE(ImageFileId(old.h).has_value());
    ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0);
    EXPECT_EQ(ImagePath(fresh.h), FromHostPath(path));
    EXPECT_EQ(ToolhelpName(static_cast<DWORD>(pid)), u"live");
}

// The layer keeps the start path of each process it has seen while the process lives: a
// walk of all processes drops those of the processes that have ended.
TEST(ProcessImage, StartPathsOfEndedProcessesGoAtTheNextWalk) {
    const auto walk = [] {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more;
             more = Process32NextW(snapshot, &entry)) {
        }
        CloseHandle(snapshot);
    };
    HelperProcess kept({"sleep", "600"});
    std::vector<std::unique_ptr<HelperProcess>> ending;
    for (int i = 0; i < 10; ++i) {
        ending.push_back(std::make_unique<HelperProcess>(std::vector<std::string>{"sleep", "600"}));
        ASSERT_GT(ending.back()->pid(), 0);
    }
    walk();
    std::vector<pid_t> ended;
    for (auto& helper : ending) {
        EXPECT_TRUE(ProcFs::HasImageRecord(helper->pid()));
        ended.push_back(helper->pid());
        helper->Kill();
    }
    walk();
    for (const pid_t pid : ended) EXPECT_FALSE(ProcFs::HasImageRecord(pid)) << pid;
    EXPECT_TRUE(ProcFs::HasImageRecord(kept.pid()));
}

// A host name holding a backslash has no Windows form: the image of a process run from it is
// reported as not found, never as the path of the file that the same text would name.
TEST(ProcessImage, AnImageNameWithABackslashNamesNoOtherFile) {
    TestUtil::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "bs").c_str(), 0700), 0);
    CopyProgram("/bin/sleep", dir / "bs\\x");
    CopyProgram("/bin/true", dir / "bs/x");
    HelperProcess helper({dir / "bs\\x", "600"});
    ASSERT_GT(helper.pid(), 0);
    Handle process(OpenProcess(kQuery, FALSE, static_cast<DWORD>(helper.pid())));
    std::vector<WCHAR> buffer(1024);
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameExW(process.h, nullptr, buffer.data(), 1024), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FromHostPath(dir / "bs\\x"), u"");
    EXPECT_EQ(ToHostPath(FromHostPath(dir / "bs/x")), dir / "bs/x");
}

TEST(ToolhelpSnapshot, InjectedFailuresReachTheCaller) {
    Faults::Inject("CreateToolhelp32Snapshot", "", 8);
    EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 8u);
    Faults::Clear();
    Faults::Inject("Process32NextW", "", 31);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    Handle guard(snapshot);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    EXPECT_TRUE(Process32FirstW(snapshot, &entry));
    EXPECT_FALSE(Process32NextW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), 31u);
    Faults::Clear();
}

TEST(OpenProcessHandle, FiguresOfAHelperMatchProc) {
    HelperProcess helper({"sleep", "600"});
    ASSERT_GT(helper.pid(), 0);
    const std::string proc = "/proc/" + std::to_string(helper.pid());
    Handle process(OpenProcess(kQuery, FALSE, static_cast<DWORD>(helper.pid())));
    ASSERT_NE(process.h, nullptr) << GetLastError();

    // Image path, and the truncation protocol.
    EXPECT_EQ(ImagePath(process.h), FromHostPath(TestUtil::ExeOf(helper.pid())));
    WCHAR small[5];
    EXPECT_EQ(GetModuleFileNameExW(process.h, nullptr, small, 5), 5u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(small), u"C:\\u");

    // Creation time against ps's start time (whole seconds), CPU times against stat.
    FILETIME created{}, exited{}, kernel{}, user{};
    ASSERT_TRUE(GetProcessTimes(process.h, &created, &exited, &kernel, &user));
    const long long started =
        std::stoll(Sh("date -d \"$(ps -o lstart= -p " + std::to_string(helper.pid()) + ")\" +%s"));
    const long long unixCreated =
        static_cast<long long>(Value(created) / 10000000ull) - 11644473600ll;
    EXPECT_LE(std::llabs(unixCreated - started), 1);
    EXPECT_EQ(Value(exited), 0u);
    EXPECT_LT(Value(kernel) + Value(user), 100000000ull);  // an idle sleep: under 10 s of CPU

    // Memory against status and stat.
    PROCESS_MEMORY_COUNTERS memory{};
    ASSERT_TRUE(GetProcessMemoryInfo(process.h, &memory, sizeof memory));
    const std::string status = ReadText(proc + "/status");
    EXPECT_EQ(memory.WorkingSetSize, Field(status, "VmRSS") * 1024);
    EXPECT_EQ(memory.PeakWorkingSetSize, Field(status, "VmHWM") * 1024);
    EXPECT_EQ(memory.PagefileUsage, (Field(status, "VmData") + Field(status, "VmStk")) * 1024);
    std::istringstream stat(
        ReadText(proc + "/stat").substr(ReadText(proc + "/stat").rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string f; stat >> f;) fields.push_back(f);
    EXPECT_EQ(memory.PageFaultCount, std::stoull(fields[7]) + std::stoull(fields[9]));
    EXPECT_FALSE(GetProcessMemoryInfo(process.h, &memory, 40));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // I/O against io, handles against fd.
    IO_COUNTERS io{};
    ASSERT_TRUE(GetProcessIoCounters(process.h, &io));
    const std::string ioText = ReadText(proc + "/io");
    EXPECT_EQ(io.ReadOperationCount, Field(ioText, "syscr"));
    EXPECT_EQ(io.WriteOperationCount, Field(ioText, "syscw"));
    EXPECT_EQ(io.ReadTransferCount, Field(ioText, "rchar"));
    EXPECT_EQ(io.WriteTransferCount, Field(ioText, "wchar"));
    DWORD handles = 0;
    ASSERT_TRUE(GetProcessHandleCount(process.h, &handles));
    EXPECT_EQ(std::to_string(handles), Sh("ls " + proc + "/fd | wc -l"));

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process.h, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(process.h, 0), WAIT_TIMEOUT);
}

// The queries of one pass share their reads of /proc; the figures must still follow the
// process, and fail once it has ended however recently they were read.
TEST(OpenProcessHandle, FiguresFollowTheProcessAndFailOnceItHasEnded) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    constexpr std::size_t kGrowth = 64u << 20;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[1]);
        char byte = 0;
        if (::read(pipeFds[0], &byte, 1) != 1) ::_exit(1);
        void* memory =
            ::mmap(nullptr, kGrowth, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) ::_exit(1);
        for (std::size_t at = 0; at < kGrowth; at += 4096) static_cast<char*>(memory)[at] = 1;
        while (::read(pipeFds[0], &byte, 1) != 0) {
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(pipeFds[0]);
    Handle process(OpenProcess(kQuery | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child)));
    ASSERT_NE(process.h, nullptr);
    FILETIME created{}, exited{}, kernel{}, user{};
    PROCESS_MEMORY_COUNTERS before{};
    ASSERT_TRUE(GetProcessTimes(process.h, &created, &exited, &kernel, &user));
    ASSERT_TRUE(GetProcessMemoryInfo(process.h, &before, sizeof before));

    ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
    PROCESS_MEMORY_COUNTERS after{};
    EXPECT_TRUE(WaitFor([&] {
        return GetProcessMemoryInfo(process.h, &after, sizeof after) &&
               after.WorkingSetSize >= before.WorkingSetSize + kGrowth;
    }));

    // Read just before the end, then asked again at once.
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(process.h, TOKEN_QUERY, &token));
    CloseHandle(token);
    ASSERT_TRUE(GetProcessMemoryInfo(process.h, &after, sizeof after));
    ASSERT_TRUE(TerminateProcess(process.h, 3));
    ASSERT_EQ(WaitForSingleObject(process.h, 20000), WAIT_OBJECT_0);
    EXPECT_FALSE(GetProcessMemoryInfo(process.h, &after, sizeof after));
    EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
    EXPECT_FALSE(OpenProcessToken(process.h, TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
    FILETIME again{};
    ASSERT_TRUE(GetProcessTimes(process.h, &again, &exited, &kernel, &user));
    EXPECT_EQ(Value(again), Value(created));
    ::close(pipeFds[1]);
    ::waitpid(child, nullptr, 0);
}

// An ended process answers the CPU times last read through the handle, never zero; a
// handle that read none fails.
TEST(OpenProcessHandle, TimesOfAnEndedProcessAreTheLastOnesRead) {
    auto busy = std::make_unique<HelperProcess>(
        std::vector<std::string>{"sh", "-c", "while :; do :; done"});
    Handle process(OpenProcess(kQuery, FALSE, static_cast<DWORD>(busy->pid())));
    ASSERT_NE(process.h, nullptr);
    FILETIME created{}, exited{}, kernel{}, user{};
    ASSERT_TRUE(WaitFor([&] {
        return GetProcessTimes(process.h, &created, &exited, &kernel, &user) &&
               Value(kernel) + Value(user) > 0;
    }));
    busy.reset();  // killed and reaped
    FILETIME created2{}, kernel2{}, user2{};
    ASSERT_TRUE(GetProcessTimes(process.h, &created2, &exited, &kernel2, &user2));
    EXPECT_EQ(Value(created2), Value(created));
    EXPECT_EQ(Value(kernel2), Value(kernel));
    EXPECT_EQ(Value(user2), Value(user));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::u16string line = u"cmd.exe /c exit 0";
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &info));
    Handle child(info.hProcess);
    Handle thread(info.hThread);
    ASSERT_EQ(WaitForSingleObject(child.h, 20000), WAIT_OBJECT_0);
    EXPECT_FALSE(GetProcessTimes(child.h, &created2, &exited, &kernel2, &user2));
    EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
}

// A child of the layer, once the layer has reaped it, tells when it ended (without the
// process-event connector): not before its creation, in the same base; 0 while it runs.
TEST(OpenProcessHandle, AReapedChildTellsWhenItEnded) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::u16string line = u"C:\\usr\\bin\\sleep 600";
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &info));
    Handle child(info.hProcess);
    Handle thread(info.hThread);
    FILETIME created{}, exited{}, kernel{}, user{};
    ASSERT_TRUE(GetProcessTimes(child.h, &created, &exited, &kernel, &user));
    EXPECT_EQ(Value(exited), 0u);

    ASSERT_TRUE(TerminateProcess(child.h, 1));
    ASSERT_EQ(WaitForSingleObject(child.h, 20000), WAIT_OBJECT_0);
    FILETIME again{};
    EXPECT_TRUE(WaitFor([&] {
        return GetProcessTimes(child.h, &again, &exited, &kernel, &user) && Value(exited) != 0;
    }));
    const auto after = std::chrono::steady_clock::now();
    EXPECT_EQ(Value(again), Value(created));
    EXPECT_GE(Value(exited), Value(created));
    // Within the time the test watched it, plus the tick the creation time is cut to.
    const auto watched =
        std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count() / 100;
    EXPECT_LE(Value(exited), Value(created) + static_cast<std::uint64_t>(watched) +
                                 10000000u / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
}

TEST(OpenProcessHandle, TokenUserIsTheOwnerOfTheProcessBySizeProtocol) {
    // A helper running as another account: its SID is that uid's.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(1);
    }
    ASSERT_GT(child, 0);
    const std::string proc = "/proc/" + std::to_string(child);
    ASSERT_TRUE(WaitFor([&] { return Sh("stat -c %u " + proc) == "65534"; }));
    ASSERT_TRUE(WaitFor([&] { return TestUtil::ExeOf(child).find("sleep") != std::string::npos; }));

    Handle process(OpenProcess(kQuery, FALSE, static_cast<DWORD>(child)));
    ASSERT_NE(process.h, nullptr);
    HANDLE tokenHandle = nullptr;
    ASSERT_TRUE(OpenProcessToken(process.h, TOKEN_QUERY, &tokenHandle));
    Handle token(tokenHandle);
    DWORD size = 0;
    EXPECT_FALSE(GetTokenInformation(token.h, TokenUser, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(size, sizeof(TOKEN_USER));
    std::vector<std::uint64_t> buffer((size + 7) / 8);
    ASSERT_TRUE(GetTokenInformation(token.h, TokenUser, buffer.data(), size, &size));
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    EXPECT_EQ(SidToText(static_cast<const SID*>(user->User.Sid)),
              SidTextForUid(static_cast<std::uint32_t>(std::stoul(Sh("stat -c %u " + proc)))));

    // Our own process runs as root: SYSTEM.
    HANDLE ownToken = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &ownToken));
    Handle own(ownToken);
    ASSERT_TRUE(GetTokenInformation(own.h, TokenUser, buffer.data(), size, &size) ||
                GetLastError() == ERROR_INSUFFICIENT_BUFFER);
    buffer.assign((size + 7) / 8, 0);
    ASSERT_TRUE(GetTokenInformation(own.h, TokenUser, buffer.data(), size, &size));
    EXPECT_EQ(SidToText(static_cast<const SID*>(
                  reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid)),
              SidTextForUid(::geteuid()));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(OpenProcessHandle, TerminateEndsTheProcessWithTheGivenCode) {
    HelperProcess helper({"sleep", "600"});
    Handle process(
        OpenProcess(kQuery | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(helper.pid())));
    ASSERT_NE(process.h, nullptr);
    ASSERT_TRUE(TerminateProcess(process.h, 7));
    EXPECT_EQ(WaitForSingleObject(process.h, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process.h, &code));
    EXPECT_EQ(code, 7u);
    // A second kill of the ended process is refused, as on Windows.
    EXPECT_FALSE(TerminateProcess(process.h, 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(WIFSIGNALED(helper.Reap()));
}

TEST(OpenProcessHandle, ExitCodeOfAnEndedChildComesFromItsStatus) {
    HelperProcess helper({"sleep", "600"});
    Handle process(OpenProcess(kQuery, FALSE, static_cast<DWORD>(helper.pid())));
    ASSERT_NE(process.h, nullptr);
    // Not reaped yet: the layer reads the status without taking it.
    ::kill(helper.pid(), SIGKILL);
    EXPECT_EQ(WaitForSingleObject(process.h, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process.h, &code));
    EXPECT_EQ(code, 128u + SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(helper.Reap()));
}

TEST(OpenProcessHandle, RightsTheHandleLacksAreRefused) {
    HelperProcess helper({"sleep", "600"});
    Handle limited(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(helper.pid())));
    ASSERT_NE(limited.h, nullptr);
    EXPECT_FALSE(TerminateProcess(limited.h, 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    WCHAR buffer[260];
    EXPECT_EQ(GetModuleFileNameExW(limited.h, nullptr, buffer, 260), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Handle terminateOnly(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(helper.pid())));
    FILETIME a{}, b{}, c{}, d{};
    EXPECT_FALSE(GetProcessTimes(terminateOnly.h, &a, &b, &c, &d));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(GetProcessTimes(reinterpret_cast<HANDLE>(0x4), &a, &b, &c, &d));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(OpenProcessHandle, OpenFailsWithInvalidParameterForNoSuchProcessAndInjectedErrors) {
    EXPECT_EQ(OpenProcess(kQuery, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    pid_t gone;
    {
        HelperProcess helper({"sleep", "600"});
        gone = helper.pid();
    }
    if (::access(("/proc/" + std::to_string(gone)).c_str(), F_OK) != 0) {
        EXPECT_EQ(OpenProcess(kQuery, FALSE, static_cast<DWORD>(gone)), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    HelperProcess helper({"sleep", "600"});
    const std::string key = std::to_string(helper.pid());
    Faults::Inject("OpenProcess", key, ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenProcess(kQuery, FALSE, static_cast<DWORD>(helper.pid())), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Faults::Clear();

    // Token failures.
    Handle process(OpenProcess(kQuery, FALSE, static_cast<DWORD>(helper.pid())));
    HANDLE token = nullptr;
    Faults::Inject("OpenProcessToken", key, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(OpenProcessToken(process.h, TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Faults::Clear();
    Faults::Inject("GetTokenInformation", key, 1312);
    ASSERT_TRUE(OpenProcessToken(process.h, TOKEN_QUERY, &token));
    Handle guard(token);
    DWORD size = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), 1312u);
    Faults::Clear();
}

TEST(OpenProcessHandle, FaultsFromTheStateFileApplyToo) {
    TestUtil::TempDir state(true);
    HelperProcess helper({"sleep", "600"});
    state.Write("faults.json", "[{\"function\": \"OpenProcess\", \"key\": \"" +
                                   std::to_string(helper.pid()) + "\", \"error\": 5}]");
    EXPECT_EQ(OpenProcess(kQuery, FALSE, static_cast<DWORD>(helper.pid())), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// In a pid namespace of its own where one can be had, so that no other process of the
// host takes the pid first.
TEST(OpenProcessHandle, StillNamesItsProcessAfterThePidIsReused) {
    if (TestUtil::RunInOwnPidNamespace() == TestUtil::PidNamespace::Ran) return;
    auto first = std::make_unique<HelperProcess>(std::vector<std::string>{"sleep", "600"});
    const pid_t pid = first->pid();
    Handle old(OpenProcess(kQuery | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    ASSERT_NE(old.h, nullptr);
    FILETIME created{}, e{}, k{}, u{};
    ASSERT_TRUE(GetProcessTimes(old.h, &created, &e, &k, &u));
    const auto firstStart = TestUtil::StartTicksOf(pid);
    ASSERT_TRUE(firstStart.has_value());
    first.reset();  // killed and reaped: the pid is free
    // A process is known by its pid and its start time in clock ticks, so a holder of the
    // same pid that starts within the same tick cannot be told apart: let that tick pass.
    ASSERT_TRUE(TestUtil::WaitForTickAfter(*firstStart));

    // Another process with the same pid; other processes of the host may take it first.
    std::unique_ptr<HelperProcess> second;
    for (int attempt = 0; attempt < 200 && second == nullptr; ++attempt) {
        if (!TestUtil::SteerNextPid(pid)) break;
        auto candidate = std::make_unique<HelperProcess>(std::vector<std::string>{"sleep", "601"});
        if (candidate->pid() == pid) second = std::move(candidate);
    }

    EXPECT_EQ(WaitForSingleObject(old.h, 0), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    ASSERT_TRUE(GetExitCodeProcess(old.h, &code));
    EXPECT_NE(code, STILL_ACTIVE);
    EXPECT_EQ(GetModuleFileNameExW(old.h, nullptr, std::vector<WCHAR>(260).data(), 260), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
    PROCESS_MEMORY_COUNTERS memory{};
    EXPECT_FALSE(GetProcessMemoryInfo(old.h, &memory, sizeof memory));
    FILETIME again{};
    ASSERT_TRUE(GetProcessTimes(old.h, &again, &e, &k, &u));
    EXPECT_EQ(Value(again), Value(created));
    EXPECT_FALSE(TerminateProcess(old.h, 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    if (second == nullptr) GTEST_SKIP() << "the host gave the pid to another process";
    const auto secondStart = TestUtil::StartTicksOf(pid);
    ASSERT_TRUE(secondStart.has_value());
    ASSERT_GT(*secondStart, *firstStart);
    // The new holder of the pid is untouched and is another process.
    EXPECT_EQ(::kill(pid, 0), 0);
    Handle fresh(OpenProcess(kQuery, FALSE, static_cast<DWORD>(pid)));
    ASSERT_NE(fresh.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(fresh.h, 0), WAIT_TIMEOUT);
}

TEST(PseudoProcessHandle, PseudoHandleNamesTheCallingProcess) {
    EXPECT_EQ(GetCurrentProcess(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(::gettid()));
    WCHAR own[1024];
    const DWORD n = GetModuleFileNameW(nullptr, own, 1024);
    EXPECT_EQ(ImagePath(GetCurrentProcess()), std::u16string(own, n));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 0), WAIT_TIMEOUT);
}

TEST(FileTimeCompare, CompareOrdersByTheWholeValue) {
    struct Case {
        FILETIME a, b;
        LONG expected;
    } cases[] = {
        {{0, 1}, {0xFFFFFFFF, 0}, 1},
        {{5, 2}, {5, 2}, 0},
        {{4, 2}, {5, 2}, -1},
        {{0, 0}, {1, 0}, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(CompareFileTime(&c.a, &c.b), c.expected);
}

TEST(CrtSystem, TaskkillWithTreeEndsAThreeLevelTree) {
    // A unique sleep length marks the tree's sleeps; "slee[p]" keeps pgrep's own shell out.
    const std::string marker = "9" + std::to_string(::getpid()) + "7";
    const std::string sleep = "sleep " + marker;
    HelperProcess top(
        {"sh", "-c", "sh -c '" + sleep + " & " + sleep + " & wait' & " + sleep + " & wait"});
    const std::u16string command = u"taskkill /F /T /PID " + Utf8To16(std::to_string(top.pid()));
    struct TreeGuard {
        const std::u16string& command;
        ~TreeGuard() { _wsystem(command.c_str()); }
    } guard{command};
    const std::string pattern = "'^slee[p] " + marker + "$'";
    ASSERT_TRUE(WaitFor([&] { return Sh("pgrep -c -f " + pattern) == "3"; }));
    ASSERT_TRUE(WaitFor([&] { return Sh("pgrep -c -f '^sh -c slee[p] " + marker + "'") == "1"; }));

    EXPECT_EQ(_wsystem(command.c_str()), 0);
    EXPECT_TRUE(WIFSIGNALED(top.Reap()));
    EXPECT_TRUE(WaitFor([&] { return Sh("pgrep -r R,S,D,T,t -f " + pattern).empty(); }))
        << Sh("ps -e -o pid,ppid,stat,args | grep slee[p]");
    EXPECT_TRUE(Sh("pgrep -r R,S,D,T,t -f '^sh -c slee[p] " + marker + "'").empty());
}

TEST(CrtSystem, TaskkillOfAGoneProcessAndOtherTexts) {
    pid_t gone;
    {
        HelperProcess helper({"sleep", "600"});
        gone = helper.pid();
    }
    const std::u16string command = u"taskkill /F /T /PID " + Utf8To16(std::to_string(gone));
    if (::access(("/proc/" + std::to_string(gone)).c_str(), F_OK) != 0) {
        EXPECT_EQ(_wsystem(command.c_str()), 128);
    }
    EXPECT_EQ(_wsystem(u"exit 3"), 3);

    // The caller is refused, as are its children through it.
    HelperProcess child({"sleep", "600"});
    const std::u16string own = u"taskkill /F /T /PID " + Utf8To16(std::to_string(::getpid()));
    EXPECT_EQ(_wsystem(own.c_str()), 1);
    EXPECT_EQ(::kill(child.pid(), 0), 0);
    EXPECT_EQ(Sh("ps -o stat= -p " + std::to_string(child.pid())).substr(0, 1), "S");
    EXPECT_NE(_wsystem(nullptr), 0);
}

// The command's gate: several "/PID n", each a decimal pid; anything else is no taskkill.
TEST(TaskKill, ParsesSeveralPidsAndNothingElse) {
    const auto request = ParseTaskKill({"/F", "/t", "/PID", "12", "/pid", "7", "/PID", "12"});
    ASSERT_TRUE(request.has_value());
    EXPECT_TRUE(request->force);
    EXPECT_TRUE(request->tree);
    std::vector<pid_t> pids;
    for (const auto& root : request->roots) pids.push_back(root.pid);
    EXPECT_EQ(pids, (std::vector<pid_t>{12, 7, 12}));

    const std::vector<std::vector<std::string>> others = {
        {},
        {"/F", "/T"},
        {"/PID"},
        {"/PID", "5", "/PID"},
        {"/PID", "5", "/PID", "x"},
        {"/PID", "5", "/PID", "-1"},
        {"/PID", "5", "/PID", "2147483648"},
        {"/PID", "5", "/IM", "sh"},
    };
    for (const auto& words : others) {
        std::string text;
        for (const auto& word : words) text += word + " ";
        EXPECT_FALSE(ParseTaskKill(words).has_value()) << text;
    }
}

// Each pid stands for the process of the handle this thread used last on it while that
// handle is open, however many other handles it used since; nothing pins it for another
// thread, nor once the handle is closed.
TEST(TaskKill, EachPidIsPinnedByTheHandleThisThreadUsedOnIt) {
    HelperProcess first({"sleep", "600"});
    HelperProcess second({"sleep", "600"});
    Handle firstHandle(OpenProcess(kQuery, FALSE, static_cast<DWORD>(first.pid())));
    Handle secondHandle(OpenProcess(kQuery, FALSE, static_cast<DWORD>(second.pid())));
    ASSERT_NE(firstHandle.h, nullptr);
    ASSERT_NE(secondHandle.h, nullptr);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(firstHandle.h, &code));
    ASSERT_TRUE(GetExitCodeProcess(secondHandle.h, &code));
    const std::vector<std::string> words = {"/PID", std::to_string(first.pid()), "/PID",
                                            std::to_string(second.pid())};

    const auto request = ParseTaskKill(words);
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(request->roots.size(), 2u);
    EXPECT_EQ(request->roots[0].startTicks, TestUtil::StartTicksOf(first.pid()));
    EXPECT_EQ(request->roots[1].startTicks, TestUtil::StartTicksOf(second.pid()));

    std::optional<TaskKillRequest> elsewhere;
    std::thread([&] { elsewhere = ParseTaskKill(words); }).join();
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_FALSE(elsewhere->roots[0].startTicks.has_value());
    EXPECT_FALSE(elsewhere->roots[1].startTicks.has_value());

    CloseHandle(firstHandle.h);
    firstHandle.h = nullptr;
    const auto closed = ParseTaskKill(words);
    ASSERT_TRUE(closed.has_value());
    EXPECT_FALSE(closed->roots[0].startTicks.has_value());
    EXPECT_EQ(closed->roots[1].startTicks, TestUtil::StartTicksOf(second.pid()));
}

// One kill over several roots ends every root's tree, a root below another counting once;
// each root is judged alone, and the command answers for the worst: refused, else not
// found, else done. A root whose pid now names a process of another start time is not
// found, and that process is left running.
TEST(TaskKill, SeveralRootsEndEveryTreeAndTheWorstRootAnswers) {
    enum class Extra { TakenPid, Caller };
    struct Case {
        const char* name;
        std::vector<Extra> extras;
        int expected;
    } cases[] = {
        {"every root found", {}, kTaskKillDone},
        {"a pid another process took", {Extra::TakenPid}, kTaskKillNotFound},
        {"the caller and a pid another took", {Extra::Caller, Extra::TakenPid}, kTaskKillRefused},
    };
    int trees = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestUtil::SleepTree first("6" + std::to_string(::getpid()) + std::to_string(trees++));
        TestUtil::SleepTree second("6" + std::to_string(::getpid()) + std::to_string(trees++));
        ASSERT_TRUE(first.Started());
        ASSERT_TRUE(second.Started());
        HelperProcess bystander({"sleep", "600"});
        const auto bystanderStart = TestUtil::StartTicksOf(bystander.pid());
        ASSERT_TRUE(bystanderStart.has_value());

        TaskKillRequest request;
        request.force = true;
        request.tree = true;
        request.roots = {{first.pid(), {}}, {first.inner(), {}}};
        for (const Extra extra : c.extras) {
            if (extra == Extra::TakenPid)
                request.roots.push_back({bystander.pid(), *bystanderStart + 1});
            if (extra == Extra::Caller) request.roots.push_back({::getpid(), {}});
        }
        request.roots.push_back({second.pid(), {}});
        if (c.extras.empty()) {
            // Through the command, as the agent issues it.
            std::u16string command = u"taskkill /F /T";
            for (const auto& root : request.roots)
                command += u" /PID " + Utf8To16(std::to_string(root.pid));
            EXPECT_EQ(_wsystem(command.c_str()), c.expected);
        } else {
            EXPECT_EQ(RunTaskKill(request), c.expected);
        }
        EXPECT_TRUE(first.Ended());
        EXPECT_TRUE(second.Ended());
        EXPECT_EQ(TestUtil::StateLetter(bystander.pid()), 'S');
    }
}

// A process that cannot halt (waiting in vfork) holds the kill up to its deadline; roots
// that cannot halt share the one deadline of the kill, not one each, and cut short the search
// of no other tree: every level of a tree beside them is killed.
TEST(TaskKill, RootsThatCannotHaltShareOneDeadline) {
    std::vector<std::unique_ptr<TestUtil::VforkWaiter>> roots;
    std::u16string command = u"taskkill /F /T";
    for (int i = 0; i < 6; ++i) {
        roots.push_back(std::make_unique<TestUtil::VforkWaiter>());
        ASSERT_TRUE(roots.back()->Waiting());
        command += u" /PID " + Utf8To16(std::to_string(roots.back()->pid()));
    }
    TestUtil::SleepTree tree("7" + std::to_string(::getpid()));
    ASSERT_TRUE(tree.Started());
    command += u" /PID " + Utf8To16(std::to_string(tree.pid()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(_wsystem(command.c_str()), kTaskKillDone);
    // The deadline is 5 s: one of them each would take six.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    for (const auto& root : roots) EXPECT_TRUE(root->Ended()) << root->pid();
    EXPECT_TRUE(tree.Ended()) << "a level of the tree beside them outlived the kill";
}

TEST(CrtSystem, TheShellGetsDefaultSignalsWhatTheCallerIgnores) {
    struct sigaction previous {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    // A shell that inherited SIG_IGN could not be ended by SIGPIPE.
    const int result = _wsystem(u"kill -PIPE $$; exit 5");
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(result, -1);
}

}  // namespace
