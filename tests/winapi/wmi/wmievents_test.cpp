// Process events of the notification queries, from real processes of this host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../testutil/boundedcall.h"
#include "../testutil/helperprocess.h"
#include "../testutil/hungfuse.h"
#include "../testutil/pidnamespace.h"
#include "../testutil/tempdir.h"
#include "../testutil/upgrades.h"
#include "comref.h"
#include "tests/winapi/testutil/pidreuse.h"
#include "winapi/faults.h"
#include "winapi/files.h"
#include "winapi/paths.h"
#include "winapi/processes.h"
#include "winapi/utf.h"
#include "winapi/wmi.h"

extern char** environ;

using namespace WinApi;
using TestUtil::ComRef;

namespace {

constexpr auto kBound = std::chrono::seconds(20);
constexpr char16_t kCreation[] =
    u"SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA 'Win32_Process'";
constexpr char16_t kDeletion[] =
    u"SELECT * FROM __InstanceDeletionEvent WITHIN 1 WHERE TargetInstance ISA 'Win32_Process'";

struct Seen {
    LONG pid = -1;
    LONG parent = -1;  // ParentProcessId
    std::string path;
    std::string name;
    bool hasPrevious = false;
    std::chrono::steady_clock::time_point at;  // when the sink got it
    std::size_t batch = 0;                     // the Indicate it came in, counted from 1
};

std::string Text(IWbemClassObject* object, const char16_t* name) {
    VARIANT value;
    VariantInit(&value);
    std::string text;
    if (SUCCEEDED(object->Get(name, 0, &value, nullptr, nullptr)) && value.vt == VT_BSTR) {
        text = Utf16To8(value.bstrVal);
    }
    VariantClear(&value);
    return text;
}

class RecordingSink final : public IWbemObjectSink {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IWbemObjectSink) {
            *ppv = static_cast<IWbemObjectSink*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }

    HRESULT Indicate(LONG count, IWbemClassObject** objects) override {
        const std::size_t batchNumber = ++batches;
        std::vector<Seen> batch;
        for (LONG i = 0; i < count; ++i) {
            Seen seen;
            VARIANT target;
            VariantInit(&target);
            if (SUCCEEDED(objects[i]->Get(u"TargetInstance", 0, &target, nullptr, nullptr)) &&
                target.vt == VT_UNKNOWN) {
                IWbemClassObject* instance = nullptr;
                if (SUCCEEDED(target.punkVal->QueryInterface(
                        IID_IWbemClassObject, reinterpret_cast<void**>(&instance)))) {
                    VARIANT pid;
                    VariantInit(&pid);
                    instance->Get(u"ProcessId", 0, &pid, nullptr, nullptr);
                    if (pid.vt == VT_I4) seen.pid = pid.lVal;
                    VARIANT parent;
                    VariantInit(&parent);
                    instance->Get(u"ParentProcessId", 0, &parent, nullptr, nullptr);
                    if (parent.vt == VT_I4) seen.parent = parent.lVal;
                    seen.path = Text(instance, u"ExecutablePath");
                    seen.name = Text(instance, u"Name");
                    instance->Release();
                }
            }
            VariantClear(&target);
            seen.hasPrevious =
                SUCCEEDED(objects[i]->Get(u"PreviousInstance", 0, nullptr, nullptr, nullptr));
            seen.at = std::chrono::steady_clock::now();
            seen.batch = batchNumber;
            if (onEach) onEach(seen);
            batch.push_back(seen);
        }
        {
            std::lock_guard lock(mutex);
            events.insert(events.end(), batch.begin(), batch.end());
        }
        cv.notify_all();
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG flags, HRESULT result, BSTR, IWbemClassObject*) override {
        std::lock_guard lock(mutex);
        statuses.emplace_back(flags, result);
        return WBEM_S_NO_ERROR;
    }

    bool WaitFor(const std::function<bool(const Seen&)>& match, std::size_t count = 1) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kBound, [&] {
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), match)) >=
                   count;
        });
    }

    // Runs on the event thread for each event before it is recorded.
    std::function<void(const Seen&)> onEach;
    std::atomic<ULONG> refs{1};
    std::atomic<std::size_t> batches{0};
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Seen> events;
    std::vector<std::pair<LONG, HRESULT>> statuses;
};

struct Bstr {
    explicit Bstr(const char16_t* text) : value(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(value); }
    BSTR value;
};

class WmiEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ComRef<IWbemLocator> locator;
        ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IWbemLocator, locator.PutVoid()),
                  S_OK);
        Bstr ns(u"ROOT\\CIMV2");
        ASSERT_EQ(locator->ConnectServer(ns.value, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                         services.Put()),
                  WBEM_S_NO_ERROR);
    }
    void TearDown() override {
        services.Reset();
        Faults::Clear();
        Wmi::SetEventSource(Wmi::EventSource::Host);
        CoUninitialize();
    }

    HRESULT Subscribe(const char16_t* query, IWbemObjectSink* sink) {
        Bstr wql(u"WQL");
        Bstr text(query);
        return services->ExecNotificationQueryAsync(wql.value, text.value, WBEM_FLAG_SEND_STATUS,
                                                    nullptr, sink);
    }

    ComRef<IWbemServices> services;
};

pid_t Spawn(std::vector<std::string> args, int stdinFd = -1) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void Reap(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

class WmiHostEventsTest : public WmiEventsTest, public ::testing::WithParamInterface<bool> {};

// With the connector (as root) and with the poll, a program that starts by exec in a running
// shell is reported again, and a forked child that never execs is reported by the poll.
TEST_P(WmiHostEventsTest, ReportsCreationExecOfKnownProcessForkAndDeletion) {
    if (!GetParam()) Faults::Inject("ProcessEventConnector", "", 1);
    RecordingSink created, deleted;
    ASSERT_EQ(Subscribe(kCreation, &created), WBEM_S_NO_ERROR);
    ASSERT_EQ(Subscribe(kDeletion, &deleted), WBEM_S_NO_ERROR);

    int gate[2], hold[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    const pid_t shell = Spawn({"/bin/sh", "-c", "read line; exec /bin/sleep 30"}, gate[0]);
    ASSERT_GT(shell, 0);
    const pid_t forked = fork();
    if (forked == 0) {
        // Leaves when the test closes its end of the pipe.
        close(hold[1]);
        char c;
        while (read(hold[0], &c, 1) < 0) {
        }
        _exit(0);
    }
    ASSERT_GT(forked, 0);
    close(gate[0]);
    close(hold[0]);

    EXPECT_TRUE(created.WaitFor([&](const Seen& s) { return s.pid == shell && !s.hasPrevious; }));
    // The connector is refused outside the host's first network namespace; the poll serves.
    if (GetParam()) {
        EXPECT_NE(Wmi::ActiveEventSourceKind(), "");
    } else {
        EXPECT_EQ(Wmi::ActiveEventSourceKind(), "poll");
    }
    EXPECT_TRUE(created.WaitFor([&](const Seen& s) { return s.pid == forked; }));
    ASSERT_EQ(write(gate[1], "go\n", 3), 3);
    EXPECT_TRUE(created.WaitFor([&](const Seen& s) {
        return s.pid == shell && s.path == "C:\\usr\\bin\\sleep" && s.hasPrevious;
    }));
    close(gate[1]);
    // An exited process that is not reaped yet has ended, and is not seen anew.
    kill(shell, SIGKILL);
    EXPECT_TRUE(deleted.WaitFor([&](const Seen& s) { return s.pid == shell; }));
    close(hold[1]);
    waitpid(forked, nullptr, 0);
    EXPECT_TRUE(deleted.WaitFor([&](const Seen& s) { return s.pid == forked; }));
    Reap(shell);
    {
        std::lock_guard lock(created.mutex);
        EXPECT_EQ(std::count_if(created.events.begin(), created.events.end(),
                                [&](const Seen& s) { return s.pid == shell && !s.hasPrevious; }),
                  1);
    }

    EXPECT_EQ(services->CancelAsyncCall(&created), WBEM_S_NO_ERROR);
    EXPECT_EQ(services->CancelAsyncCall(&deleted), WBEM_S_NO_ERROR);
    EXPECT_EQ(created.refs.load(), 1u);
    EXPECT_EQ(deleted.refs.load(), 1u);
    EXPECT_EQ(Wmi::ActiveEventSourceKind(), "");
}

INSTANTIATE_TEST_SUITE_P(Sources, WmiHostEventsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Connector" : "Poll"; });

// What the layer tells of one process's image, in each of its readings.
struct ImageReadings {
    std::string toolhelpName;
    std::string moduleFileName;
    std::string wmiName;
    std::string wmiPath;
    BOOL fileAtPathIsImage = TRUE;
};

ImageReadings ReadImage(IWbemServices& services, pid_t pid) {
    ImageReadings readings;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == static_cast<DWORD>(pid))
            readings.toolhelpName = Utf16To8(entry.szExeFile);
    }
    CloseHandle(snapshot);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE,
                                 static_cast<DWORD>(pid));
    if (process != nullptr) {
        char16_t path[1024];
        const DWORD length = GetModuleFileNameExW(process, nullptr, path, 1024);
        readings.moduleFileName = Utf16To8(std::u16string(path, length));
        IsProcessImageFileW(process, path, &readings.fileAtPathIsImage);
        CloseHandle(process);
    }
    Bstr wql(u"WQL");
    Bstr query(
        Utf8To16("SELECT ProcessId, Name, ExecutablePath FROM Win32_Process WHERE ProcessId = " +
                 std::to_string(pid))
            .c_str());
    ComRef<IEnumWbemClassObject> rows;
    if (services.ExecQuery(wql.value, query.value, WBEM_FLAG_FORWARD_ONLY, nullptr, rows.Put()) ==
        WBEM_S_NO_ERROR) {
        IWbemClassObject* row = nullptr;
        ULONG returned = 0;
        if (rows->Next(WBEM_INFINITE, 1, &row, &returned) == WBEM_S_NO_ERROR && returned == 1) {
            readings.wmiName = Text(row, u"Name");
            readings.wmiPath = Text(row, u"ExecutablePath");
            row->Release();
        }
    }
    return readings;
}

// A program keeps the name and path it started from through every upgrade that puts a new
// file at its path, and so does a worker it forks afterwards without exec; neither is
// reported as a new program (the poll looks at every process again at each interval).
TEST_P(WmiHostEventsTest, UpgradesKeepTheStartPathInEveryReadingAndRaiseNoExec) {
    if (!GetParam()) Faults::Inject("ProcessEventConnector", "", 1);
    TestUtil::TempDir dir;
    RecordingSink created;
    ASSERT_EQ(Subscribe(kCreation, &created), WBEM_S_NO_ERROR);
    const std::string never = dir.path() + "/never";
    ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);

    struct Server {
        std::string image;
        std::string go;
        std::string workerFile;
        std::unique_ptr<TestUtil::HelperProcess> process;
        pid_t worker = 0;
    };
    std::vector<Server> servers(TestUtil::Upgrades().size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        auto& server = servers[i];
        const std::string base = dir.path() + "/srv" + std::to_string(i);
        server.image = base;
        server.go = base + "-go";
        server.workerFile = base + "-worker";
        {
            std::ifstream in("/bin/sh", std::ios::binary);
            std::ofstream out(server.image, std::ios::binary);
            out << in.rdbuf();
        }
        ASSERT_EQ(::chmod(server.image.c_str(), 0700), 0);
        ASSERT_EQ(::mkfifo(server.go.c_str(), 0600), 0);
        // Builtins only: the worker is a fork that never execs.
        server.process = std::make_unique<TestUtil::HelperProcess>(std::vector<std::string>{
            server.image, "-c", "read l < \"$1\"; { read l < \"$2\"; } & echo $! > \"$3\"; wait",
            "srv", server.go, never, server.workerFile});
        ASSERT_GT(server.process->pid(), 0);
    }
    const auto windowsPath = [](const std::string& host) { return Utf16To8(FromHostPath(host)); };
    // Seen before the upgrade, as the agent sees every program it runs.
    for (const auto& server : servers) {
        EXPECT_TRUE(created.WaitFor([&](const Seen& s) {
            return s.pid == server.process->pid() && s.path == windowsPath(server.image);
        }));
    }

    for (std::size_t i = 0; i < servers.size(); ++i) {
        ASSERT_TRUE(TestUtil::Upgrades()[i].apply(servers[i].image))
            << TestUtil::Upgrades()[i].label;
    }
    for (auto& server : servers) {
        int writer = -1;
        ASSERT_TRUE(TestUtil::WaitFor([&] {
            writer = ::open(server.go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer >= 0;
        }));
        ASSERT_EQ(::write(writer, "go\n", 3), 3);
        ::close(writer);
        ASSERT_TRUE(TestUtil::WaitFor([&] {
            std::ifstream in(server.workerFile);
            return static_cast<bool>(in >> server.worker) && server.worker > 0;
        }));
    }
    struct KillWorkers {
        std::vector<Server>& servers;
        ~KillWorkers() {
            for (const auto& server : servers) {
                if (server.worker > 0) ::kill(server.worker, SIGKILL);
            }
        }
    } killWorkers{servers};

    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto& server = servers[i];
        const std::string name = "srv" + std::to_string(i);
        // Reported, once the poll or the connector found it, with the path it started from.
        EXPECT_TRUE(created.WaitFor([&](const Seen& s) {
            return s.pid == server.worker && s.path == windowsPath(server.image) && s.name == name;
        })) << TestUtil::Upgrades()[i].label;
        for (const pid_t pid : {server.process->pid(), server.worker}) {
            SCOPED_TRACE(std::string(TestUtil::Upgrades()[i].label) +
                         (pid == server.worker ? ", worker" : ""));
            const auto readings = ReadImage(*services.Get(), pid);
            EXPECT_EQ(readings.toolhelpName, name);
            EXPECT_EQ(readings.moduleFileName, windowsPath(server.image));
            EXPECT_EQ(readings.wmiName, name);
            EXPECT_EQ(readings.wmiPath, windowsPath(server.image));
            // The file at the path is the new one, not the image.
            EXPECT_FALSE(readings.fileAtPathIsImage);
        }
    }
    // The poll that reported the workers has looked at the servers after the upgrade too.
    {
        std::lock_guard lock(created.mutex);
        for (const auto& seen : created.events) {
            for (const auto& server : servers) {
                EXPECT_FALSE(seen.hasPrevious &&
                             (seen.pid == server.process->pid() || seen.pid == server.worker))
                    << "exec reported for " << seen.pid << " " << seen.path;
            }
        }
    }
    EXPECT_EQ(services->CancelAsyncCall(&created), WBEM_S_NO_ERROR);
}

// One program runs from a FUSE file system whose server has stopped answering: processes
// started afterwards elsewhere are still reported, also after full scans of /proc, the
// program's own readings answer without waiting, and its end is reported.
TEST_P(WmiHostEventsTest, AProgramOnAFileSystemThatStoppedAnsweringHoldsNoEventBack) {
    if (!GetParam()) Faults::Inject("ProcessEventConnector", "", 1);
    struct ShortScans {
        ShortScans() { Wmi::SetProcessScanInterval(std::chrono::milliseconds(200)); }
        ~ShortScans() { Wmi::SetProcessScanInterval(std::chrono::milliseconds(0)); }
    } shortScans;
    RecordingSink created, deleted;
    TestUtil::HungFuse fuse("/bin/sleep", "hungprog");
    if (!fuse.Mounted()) GTEST_SKIP() << fuse.Why();
    ASSERT_EQ(Subscribe(kCreation, &created), WBEM_S_NO_ERROR);
    ASSERT_EQ(Subscribe(kDeletion, &deleted), WBEM_S_NO_ERROR);
    const std::string hungPath = Utf16To8(FromHostPath(fuse.FilePath()));

    const pid_t hung = Spawn({fuse.FilePath(), "600"});
    ASSERT_GT(hung, 0);
    fuse.Adopt(hung);
    EXPECT_TRUE(
        created.WaitFor([&](const Seen& s) { return s.pid == hung && s.path == hungPath; }));
    fuse.StopAnswering();

    const auto startElsewhere = [&] {
        const pid_t pid = Spawn({"/bin/sleep", "600"});
        fuse.Adopt(pid);
        return pid;
    };
    const pid_t first = startElsewhere();
    EXPECT_TRUE(created.WaitFor([&](const Seen& s) { return s.pid == first; }));
    const auto scans = Wmi::ProcessScansDone();
    EXPECT_TRUE(TestUtil::WaitFor([&] { return Wmi::ProcessScansDone() >= scans + 2; }));
    const pid_t second = startElsewhere();
    EXPECT_TRUE(created.WaitFor([&](const Seen& s) { return s.pid == second; }));

    // Read on a thread of its own: a reading that waits on the server fails the test, not
    // the run.
    ImageReadings readings;
    {
        TestUtil::BoundedCall read([&] { readings = ReadImage(*services.Get(), hung); },
                                   [&] { fuse.TearDown(); });
        EXPECT_TRUE(read.Returned(10));
    }
    EXPECT_EQ(readings.toolhelpName, "hungprog");
    EXPECT_EQ(readings.moduleFileName, hungPath);
    EXPECT_EQ(readings.wmiName, "hungprog");
    EXPECT_EQ(readings.wmiPath, hungPath);

    ::kill(hung, SIGKILL);
    EXPECT_TRUE(deleted.WaitFor([&](const Seen& s) { return s.pid == hung; }));
    // The connection goes first: a runner still waiting on it returns before it is joined.
    fuse.TearDown();
    EXPECT_EQ(services->CancelAsyncCall(&created), WBEM_S_NO_ERROR);
    EXPECT_EQ(services->CancelAsyncCall(&deleted), WBEM_S_NO_ERROR);
}

// Every exec lays a program out afresh only where the host randomises addresses.
bool HostRandomisesAddresses() {
    std::ifstream in("/proc/sys/kernel/randomize_va_space");
    int value = 0;
    return static_cast<bool>(in >> value) && value != 0;
}

void CopyFile(const std::string& from, const std::string& to) {
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(::chmod(to.c_str(), 0700), 0);
}

// Opens a fifo for writing once its reader is there (bounded) and writes a line.
bool WriteLine(const std::string& fifo) {
    int writer = -1;
    if (!TestUtil::WaitFor([&] {
            writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer >= 0;
        })) {
        return false;
    }
    const bool written = ::write(writer, "go\n", 3) == 3;
    ::close(writer);
    return written;
}

std::size_t ExecsOf(RecordingSink& sink, pid_t pid) {
    std::lock_guard lock(sink.mutex);
    return static_cast<std::size_t>(
        std::count_if(sink.events.begin(), sink.events.end(),
                      [&](const Seen& s) { return s.pid == pid && s.hasPrevious; }));
}

// A shell runs through an overlay whose lower layer is a FUSE mount, and forks once before
// that mount stops answering and once after. A sink that looks up the path of every event on
// the event thread, as the agent's does, still gets the processes started elsewhere after
// the stop and after full scans of /proc.
TEST_P(WmiHostEventsTest,
       AProgramOnAMountStackedOnAFileSystemThatStoppedAnsweringHoldsNoEventBack) {
    if (!GetParam()) Faults::Inject("ProcessEventConnector", "", 1);
    struct ShortScans {
        ShortScans() { Wmi::SetProcessScanInterval(std::chrono::milliseconds(200)); }
        ~ShortScans() { Wmi::SetProcessScanInterval(std::chrono::milliseconds(0)); }
    } shortScans;
    TestUtil::TempDir dir;
    // The forks wait on this pipe and end when the test lets go of its end.
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } readEnd{hold[0]}, writeEnd{hold[1]};
    RecordingSink created;
    created.onEach = [](const Seen& seen) {
        char16_t longPath[1024];
        GetLongPathNameW(Utf8To16(seen.path).c_str(), longPath, 1024);
    };
    // On every way out: the FUSE connection goes first, so that a sink waiting on it
    // returns, then the subscription, then the sink.
    struct Cancel {
        IWbemServices* services;
        RecordingSink* sink;
        ~Cancel() { services->CancelAsyncCall(sink); }
    } cancel{services.Get(), &created};
    TestUtil::HungFuse fuse("/bin/sh", "hungsh");
    if (!fuse.Mounted()) GTEST_SKIP() << fuse.Why();
    if (!fuse.StackOverlay()) GTEST_SKIP() << fuse.Why();
    ASSERT_EQ(Subscribe(kCreation, &created), WBEM_S_NO_ERROR);
    const std::string hungPath = Utf16To8(FromHostPath(fuse.OverlayFilePath()));
    const std::string before = dir.path() + "/before";
    const std::string after = dir.path() + "/after";
    for (const auto& fifo : {before, after}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Builtins only: the forks never exec, and the shell runs only code it ran before the stop.
    const pid_t shell = Spawn({fuse.OverlayFilePath(), "-c",
                               "exec 3<&0; read l < \"$0\"; { read l <&3; } & "
                               "read l < \"$1\"; { read l <&3; } & wait",
                               before, after},
                              readEnd.fd);
    ASSERT_GT(shell, 0);
    fuse.Adopt(shell);
    EXPECT_TRUE(
        created.WaitFor([&](const Seen& s) { return s.pid == shell && s.path == hungPath; }));
    ASSERT_TRUE(WriteLine(before));
    EXPECT_TRUE(
        created.WaitFor([&](const Seen& s) { return s.pid != shell && s.path == hungPath; }));
    fuse.StopAnswering();
    ASSERT_TRUE(WriteLine(after));

    const auto startElsewhere = [&] {
        const pid_t pid = Spawn({"/bin/sleep", "600"});
        fuse.Adopt(pid);
        return pid;
    };
    const pid_t first = startElsewhere();
    EXPECT_TRUE(created.WaitFor([&](const Seen& s) { return s.pid == first; }));
    EXPECT_TRUE(created.WaitFor([&](const Seen& s) { return s.path == hungPath; }, 3));
    const auto scans = Wmi::ProcessScansDone();
    EXPECT_TRUE(TestUtil::WaitFor([&] { return Wmi::ProcessScansDone() >= scans + 2; }));
    const pid_t second = startElsewhere();
    EXPECT_TRUE(created.WaitFor([&](const Seen& s) { return s.pid == second; }));

    // The connection goes first: the forks and a sink still waiting on it return.
    fuse.TearDown();
    EXPECT_EQ(services->CancelAsyncCall(&created), WBEM_S_NO_ERROR);
}

// What the agent's sink does with a created process on the event thread: it makes the
// event's image path long, and reads the process's own image path and makes that long too,
// each in upper case (Windows compares paths so): a name the file system's directory
// answers for, while the file itself may not.
void LookAsTheAgentDoes(const Seen& seen) {
    const auto makeLong = [](std::u16string path) {
        for (auto& c : path) {
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        }
        char16_t longPath[1024];
        GetLongPathNameW(path.c_str(), longPath, 1024);
    };
    if (seen.path.empty()) return;
    makeLong(Utf8To16(seen.path));
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE,
                                 static_cast<DWORD>(seen.pid));
    if (process == nullptr) return;
    char16_t image[1024];
    const DWORD length = GetModuleFileNameExW(process, nullptr, image, 1024);
    if (length != 0 && length < 1024) makeLong(std::u16string(image, length));
    CloseHandle(process);
}

// Twelve programs run from files of one mount whose directory answers while every look-up
// of its files hangs, and a sink looks at each program's file on the event thread as the
// agent's does: a program started elsewhere right after them is reported within the poll's
// interval, and so is each of them, once its own look has answered or been given up.
TEST_P(WmiHostEventsTest, ProgramsWhoseFilesDoNotAnswerHoldBackNoOtherProgramsEvent) {
    if (!GetParam()) Faults::Inject("ProcessEventConnector", "", 1);
    constexpr std::size_t kHung = 12;
    RecordingSink created;
    created.onEach = LookAsTheAgentDoes;
    // On every way out: the FUSE connection goes first, so that a look waiting on it
    // returns, then the subscription, then the sink.
    struct Cancel {
        IWbemServices* services;
        RecordingSink* sink;
        ~Cancel() { services->CancelAsyncCall(sink); }
    } cancel{services.Get(), &created};
    TestUtil::HungFuse fuse("/bin/sleep", "heldprog", kHung);
    if (!fuse.Mounted()) GTEST_SKIP() << fuse.Why();
    TestUtil::TempDir dir;
    const std::string elsewhere = dir.path() + "/elsewhere";
    CopyFile("/bin/sleep", elsewhere);
    ASSERT_EQ(Subscribe(kCreation, &created), WBEM_S_NO_ERROR);
    // The programs' own look-ups (their execs) are answered; this process's are held.
    fuse.HoldFileLooksOf(::getpid());

    std::vector<pid_t> hung;
    for (std::size_t i = 0; i < kHung; ++i) {
        const pid_t pid = Spawn({fuse.FilePath(i), "600"});
        ASSERT_GT(pid, 0);
        fuse.Adopt(pid);
        hung.push_back(pid);
    }
    const auto started = std::chrono::steady_clock::now();
    const pid_t other = Spawn({elsewhere, "600"});
    ASSERT_GT(other, 0);
    fuse.Adopt(other);
    ASSERT_TRUE(created.WaitFor([&](const Seen& s) { return s.pid == other; }));
    std::chrono::steady_clock::duration took{};
    {
        std::lock_guard lock(created.mutex);
        for (const auto& seen : created.events) {
            if (seen.pid == other) took = seen.at - started;
        }
    }
    // The poll's second and a margin, short of the 2 s that one look may take.
    EXPECT_LT(took, std::chrono::milliseconds(1800))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    for (const pid_t pid : hung) {
        EXPECT_TRUE(created.WaitFor([&](const Seen& s) { return s.pid == pid; })) << pid;
    }
    EXPECT_GT(fuse.HeldLooks(), 0u);

    // The connection goes first: looks still waiting on it return.
    fuse.TearDown();
    EXPECT_EQ(services->CancelAsyncCall(&created), WBEM_S_NO_ERROR);
}

// A process runs programs from three file systems in turn, exec after exec, each file's
// look-ups hanging for this process (which makes the looks its events wait for): its events
// are held one look's bound in all, not one per file system, and go out together.
TEST_F(WmiEventsTest, AProcessHeldThroughSeveralMountsIsHeldOneBoundInAll) {
    RecordingSink created;
    // On every way out: the FUSE connections go first, so that the looks waiting on them
    // return, then the subscription, then the sink.
    struct Cancel {
        IWbemServices* services;
        RecordingSink* sink;
        ~Cancel() { services->CancelAsyncCall(sink); }
    } cancel{services.Get(), &created};
    TestUtil::TempDir dir;
    TestUtil::HungFuse first("/bin/sh", "hopsh"), second("/bin/sh", "hopsh"),
        third("/bin/sleep", "hopsleep");
    for (const auto* fuse : {&first, &second, &third}) {
        if (!fuse->Mounted()) GTEST_SKIP() << fuse->Why();
    }
    ASSERT_EQ(Subscribe(kCreation, &created), WBEM_S_NO_ERROR);
    // The poll sees at most the programs that run at its scans.
    if (Wmi::ActiveEventSourceKind() != "connector") GTEST_SKIP() << "no connector here";
    for (auto* fuse : {&first, &second, &third}) fuse->HoldFileLooksOf(::getpid());
    const std::string toSecond = dir.path() + "/second", toThird = dir.path() + "/third";
    for (const auto& fifo : {toSecond, toThird}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Each exec once the look at the program before it has begun, so each event is read
    // while its own program runs.
    const pid_t pid =
        Spawn({first.FilePath(), "-c",
               "read l < \"$2\"; exec \"$0\" -c 'read l < \"$1\"; exec \"$0\" 600' \"$1\" \"$3\"",
               second.FilePath(), third.FilePath(), toSecond, toThird});
    ASSERT_GT(pid, 0);
    third.Adopt(pid);
    ASSERT_TRUE(TestUtil::WaitFor([&] { return first.HeldLooks() > 0; }));
    ASSERT_TRUE(WriteLine(toSecond));
    ASSERT_TRUE(TestUtil::WaitFor([&] { return second.HeldLooks() > 0; }));
    ASSERT_TRUE(WriteLine(toThird));
    const auto seenOf = [&] {
        std::lock_guard lock(created.mutex);
        std::string text;
        for (const auto& seen : created.events) {
            if (seen.pid == pid) text += seen.path + " (" + std::to_string(seen.batch) + ") ";
        }
        return text;
    };
    for (const auto* fuse : {&first, &second, &third}) {
        const std::string path = Utf16To8(FromHostPath(fuse->FilePath()));
        EXPECT_TRUE(created.WaitFor([&](const Seen& s) { return s.pid == pid && s.path == path; }))
            << path << " not among " << seenOf();
    }
    std::lock_guard lock(created.mutex);
    std::vector<std::size_t> batches;
    for (const auto& seen : created.events) {
        if (seen.pid == pid) batches.push_back(seen.batch);
    }
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0], batches[1]);
    EXPECT_EQ(batches[1], batches[2]);
}

// Inside a pid namespace of its own, where the poll serves: a parent and its child that one
// scan finds new, the child on the lower pid (pids wrap), are reported parent first.
TEST_F(WmiEventsTest, AScanReportsAParentBeforeItsChildWhateverTheirPids) {
    const auto where = TestUtil::RunInOwnPidNamespace();
    if (where == TestUtil::PidNamespace::Unavailable) GTEST_SKIP() << "no pid namespace here";
    if (where == TestUtil::PidNamespace::Ran) return;
    RecordingSink created;
    // Scans 3 s apart: both start well within one interval.
    ASSERT_EQ(Subscribe(u"SELECT * FROM __InstanceCreationEvent WITHIN 3 WHERE TargetInstance "
                        u"ISA 'Win32_Process'",
                        &created),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(Wmi::ActiveEventSourceKind(), "poll");
    TestUtil::TempDir dir;

    // Until one scan has found both: the pids asked for may be taken, or a scan may fall
    // between the two starts.
    bool tried = false;
    for (int attempt = 0; attempt < 5 && !tried; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string go = dir.path() + "/go" + std::to_string(attempt);
        const std::string childFile = dir.path() + "/child" + std::to_string(attempt);
        ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
        const pid_t wantedParent = 1000 + 10 * attempt;
        const pid_t wantedChild = 500 + 10 * attempt;
        // Right after a scan, the next one is an interval away.
        const auto scans = Wmi::ProcessScansDone();
        ASSERT_TRUE(TestUtil::WaitFor([&] { return Wmi::ProcessScansDone() > scans; }));
        if (!TestUtil::SteerNextPid(wantedParent)) GTEST_SKIP() << "the next pid cannot be set";
        const pid_t parent =
            Spawn({"/bin/sh", "-c", "read l < \"$0\"; /bin/sleep 600 & echo $! > \"$1\"; wait", go,
                   childFile});
        ASSERT_GT(parent, 0);
        ASSERT_TRUE(TestUtil::SteerNextPid(wantedChild));
        ASSERT_TRUE(WriteLine(go));
        pid_t child = 0;
        ASSERT_TRUE(TestUtil::WaitFor([&] {
            std::ifstream in(childFile);
            return static_cast<bool>(in >> child) && child > 0;
        }));
        const bool found = created.WaitFor([&](const Seen& s) { return s.pid == child; });
        {
            std::lock_guard lock(created.mutex);
            const auto at = [&](pid_t pid) {
                return std::find_if(created.events.begin(), created.events.end(),
                                    [&](const Seen& s) { return s.pid == pid; });
            };
            const auto parentSeen = at(parent), childSeen = at(child);
            if (found && child < parent && parentSeen != created.events.end() &&
                childSeen != created.events.end() && parentSeen->batch == childSeen->batch) {
                tried = true;
                EXPECT_LT(parentSeen - created.events.begin(), childSeen - created.events.begin());
            }
        }
        ::kill(child, SIGKILL);
        Reap(parent);
    }
    EXPECT_TRUE(tried) << "no scan found both, the child on the lower pid";
}

// A program that execs its own file again with the same arguments runs another program
// (the poll tells it by the layout every exec makes afresh), and is reported each time; a
// program that rewrites its command line runs the same one, and is not reported.
TEST_P(WmiHostEventsTest, EveryExecIsReportedAndARewrittenCommandLineIsNot) {
    if (!HostRandomisesAddresses()) GTEST_SKIP() << "the host does not randomise addresses";
    if (!GetParam()) Faults::Inject("ProcessEventConnector", "", 1);
    TestUtil::TempDir dir;
    RecordingSink created;
    ASSERT_EQ(Subscribe(kCreation, &created), WBEM_S_NO_ERROR);
    const std::string runner = dir.path() + "/runner";
    CopyFile("/bin/sh", runner);
    const std::string go = dir.path() + "/go";
    const std::string rename = dir.path() + "/rename";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(rename.c_str(), 0600), 0);
    // Each line read execs the same file with the very same arguments.
    const std::string script = "read l < \"$1\"; exec \"$0\" -c \"$2\" \"$0\" \"$1\" \"$2\"";
    TestUtil::HelperProcess again({runner, "-c", script, runner, go, script});
    ASSERT_GT(again.pid(), 0);
    TestUtil::HelperProcess perl(
        {"/usr/bin/perl", "-e",
         "open(my $f, '<', $ARGV[0]) or exit 1; <$f>; $0 = 'qel rewritten'; "
         "open($f, '<', $ARGV[0]) or exit 1; <$f>;",
         rename});
    ASSERT_GT(perl.pid(), 0);
    EXPECT_TRUE(created.WaitFor([&](const Seen& s) { return s.pid == again.pid(); }));
    EXPECT_TRUE(created.WaitFor([&](const Seen& s) { return s.pid == perl.pid(); }));

    for (std::size_t exec = 1; exec <= 2; ++exec) {
        ASSERT_TRUE(WriteLine(go));
        EXPECT_TRUE(created.WaitFor(
            [&](const Seen& s) { return s.pid == again.pid() && s.hasPrevious; }, exec))
            << "exec " << exec;
    }

    ASSERT_TRUE(WriteLine(rename));
    const std::string cmdline = "/proc/" + std::to_string(perl.pid()) + "/cmdline";
    ASSERT_TRUE(TestUtil::WaitFor([&] {
        std::ifstream in(cmdline);
        std::string text;
        return std::getline(in, text, '\0') && text == "qel rewritten";
    }));
    // A process started after the rewrite is reported by a look at every process (the
    // poll), or by its exec (the connector, which tells of no rewrite).
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    const pid_t marker = Spawn({"/bin/sh", "-c", "read line"}, gate[0]);
    close(gate[0]);
    EXPECT_TRUE(created.WaitFor([&](const Seen& s) { return s.pid == marker; }));
    close(gate[1]);
    Reap(marker);
    EXPECT_EQ(ExecsOf(created, perl.pid()), 0u);
    EXPECT_EQ(ExecsOf(created, again.pid()), 2u);
    EXPECT_EQ(services->CancelAsyncCall(&created), WBEM_S_NO_ERROR);
}

// A process first seen after the program it was forked from has exec'd or ended, or
// through a process that has ended since, runs that program and carries its start path,
// whatever upgrade has put another file at the path meanwhile.
TEST_P(WmiHostEventsTest, AForkCarriesTheStartPathOfTheProgramItWasForkedFrom) {
    if (!HostRandomisesAddresses()) GTEST_SKIP() << "the host does not randomise addresses";
    if (!GetParam()) Faults::Inject("ProcessEventConnector", "", 1);
    TestUtil::TempDir dir;
    RecordingSink created;
    ASSERT_EQ(Subscribe(kCreation, &created), WBEM_S_NO_ERROR);
    const std::string never = dir.path() + "/never";
    ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);

    // Builtins only: each worker is a fork that never execs. $1: go, $2: never, $3: the
    // file the worker's pid is written to.
    struct Shape {
        const char* label;
        const char* script;
    };
    const Shape shapes[] = {
        {"the server execs its new file after the fork",
         "read l < \"$1\"; { read l < \"$2\"; } & echo $! > \"$3\"; exec \"$0\""},
        {"through a short-lived middle process",
         "read l < \"$1\"; ( { read l < \"$2\"; } & echo $! > \"$3\" ); read l < \"$2\""},
        {"the server ends after the fork",
         "read l < \"$1\"; { read l < \"$2\"; } & echo $! > \"$3\"; exit 0"},
    };
    struct Server {
        std::string label;
        std::string image;
        std::string go;
        std::string workerFile;
        std::unique_ptr<TestUtil::HelperProcess> process;
        pid_t worker = 0;
    };
    std::vector<Server> servers;
    for (const auto& shape : shapes) {
        for (const auto& upgrade : TestUtil::Upgrades()) {
            Server server;
            server.label = std::string(shape.label) + ", " + upgrade.label;
            const std::string base = dir.path() + "/srv" + std::to_string(servers.size());
            server.image = base;
            server.go = base + "-go";
            server.workerFile = base + "-worker";
            CopyFile("/bin/sh", server.image);
            if (HasFatalFailure()) return;
            EXPECT_EQ(::mkfifo(server.go.c_str(), 0600), 0);
            server.process = std::make_unique<TestUtil::HelperProcess>(
                std::vector<std::string>{server.image, "-c", shape.script, server.image, server.go,
                                         never, server.workerFile});
            ASSERT_GT(server.process->pid(), 0);
            servers.push_back(std::move(server));
        }
    }
    struct KillWorkers {
        std::vector<Server>& servers;
        ~KillWorkers() {
            for (const auto& server : servers) {
                if (server.worker > 0) ::kill(server.worker, SIGKILL);
            }
        }
    } killWorkers{servers};
    const auto windowsPath = [](const std::string& host) { return Utf16To8(FromHostPath(host)); };
    // Seen before the upgrade, as the agent sees every program it runs.
    for (const auto& server : servers) {
        EXPECT_TRUE(created.WaitFor([&](const Seen& s) {
            return s.pid == server.process->pid() && s.path == windowsPath(server.image);
        })) << server.label;
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto& upgrade = TestUtil::Upgrades()[i % TestUtil::Upgrades().size()];
        ASSERT_TRUE(upgrade.apply(servers[i].image)) << servers[i].label;
    }
    for (auto& server : servers) {
        ASSERT_TRUE(WriteLine(server.go)) << server.label;
        ASSERT_TRUE(TestUtil::WaitFor([&] {
            std::ifstream in(server.workerFile);
            return static_cast<bool>(in >> server.worker) && server.worker > 0;
        })) << server.label;
    }

    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto& server = servers[i];
        SCOPED_TRACE(server.label);
        const std::string name = "srv" + std::to_string(i);
        EXPECT_TRUE(created.WaitFor([&](const Seen& s) {
            return s.pid == server.worker && s.path == windowsPath(server.image) && s.name == name;
        }));
        const auto readings = ReadImage(*services.Get(), server.worker);
        EXPECT_EQ(readings.toolhelpName, name);
        EXPECT_EQ(readings.moduleFileName, windowsPath(server.image));
        EXPECT_EQ(readings.wmiName, name);
        EXPECT_EQ(readings.wmiPath, windowsPath(server.image));
        EXPECT_FALSE(readings.fileAtPathIsImage);
        EXPECT_EQ(ExecsOf(created, server.worker), 0u);
    }
    EXPECT_EQ(services->CancelAsyncCall(&created), WBEM_S_NO_ERROR);
}

// Starts argv[0] as a child of this process; without `randomised`, its address-space
// randomisation is turned off first (as setarch -R does), for it and what it runs; with
// `newSession`, in a session of its own. PWD names its working directory: a shell that
// finds it otherwise exports another, and what it execs is then laid out otherwise.
pid_t SpawnLaidOut(std::vector<std::string> args, bool randomised, bool newSession = false) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables{"PWD=" + std::filesystem::current_path().string()};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::string_view(*variable).substr(0, 4) != "PWD=") variables.emplace_back(*variable);
    }
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!randomised) ::personality(::personality(0xffffffff) | ADDR_NO_RANDOMIZE);
        if (newSession) ::setsid();
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Whether a file made in `dir` after one is removed can get its inode (as most local file
// systems give a freed inode again at once), and the file system keeps birth times (without
// them a new file on a freed inode, renamed and its modification time put back, passes for
// the old one renamed).
bool FreedInodesCanBeTried(const std::string& dir) {
    const std::string first = dir + "/probe";
    std::ofstream(first).put('x');
    struct statx born {};
    if (::statx(AT_FDCWD, first.c_str(), 0, STATX_BTIME, &born) != 0 ||
        (born.stx_mask & STATX_BTIME) == 0) {
        ::unlink(first.c_str());
        return false;
    }
    struct stat st {};
    if (::stat(first.c_str(), &st) != 0 || ::unlink(first.c_str()) != 0) return false;
    bool found = false;
    for (int i = 0; i < 512 && !found; ++i) {
        const std::string next = dir + "/probe" + std::to_string(i);
        std::ofstream(next).put('x');
        struct stat again {};
        found = ::stat(next.c_str(), &again) == 0 && again.st_ino == st.st_ino;
    }
    for (int i = 0; i < 512; ++i) ::unlink((dir + "/probe" + std::to_string(i)).c_str());
    return found;
}

// The lines a marks helper's runs wrote: pid and what it did.
std::vector<std::pair<pid_t, std::string>> HelperRuns(const std::string& state) {
    std::vector<std::pair<pid_t, std::string>> runs;
    std::ifstream in(state + "/runs");
    pid_t pid = 0;
    std::string what;
    while (in >> pid >> what) runs.emplace_back(pid, what);
    return runs;
}

// What the marks helper run as pid has done after it set up, once it has (bounded).
std::string SetUpRun(const std::string& state, pid_t pid) {
    std::string done;
    TestUtil::WaitFor([&] {
        for (const auto& [who, what] : HelperRuns(state)) {
            if (who == pid) done = what;
        }
        return !done.empty() && done != "recorded";
    });
    return done;
}

std::size_t CountOf(RecordingSink& sink, const std::function<bool(const Seen&)>& match) {
    std::lock_guard lock(sink.mutex);
    return static_cast<std::size_t>(std::count_if(sink.events.begin(), sink.events.end(), match));
}

// The ways a program can look like the one it replaced, and like an unrelated one: its file
// rewritten in place, or a new file made on the freed inode; the earlier program's marks
// set by the new one (prctl) or not; address-space randomisation on, or off for the process
// and its children. A process runs the first program, then a short-lived one that puts the
// new program there (restoring the modification time where it forges), and runs that with
// the same arguments; then an unrelated process is started from the new file. Every exec is
// reported, and each process carries its own start path in every reading.
TEST_P(WmiHostEventsTest, NoProgramPassesForTheOneItReplacedOrForAnother) {
    if (!HostRandomisesAddresses()) GTEST_SKIP() << "the host does not randomise addresses";
    if (!GetParam()) Faults::Inject("ProcessEventConnector", "", 1);
    TestUtil::TempDir dir;
    const bool freedInodes = FreedInodesCanBeTried(dir.path());
    std::string variant;
    {
        std::ifstream in(QEL_MARKS_HELPER, std::ios::binary);
        variant.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string marker = "qel-marks-helper-variant-0";
    const auto at = variant.find(marker);
    ASSERT_NE(at, std::string::npos);
    variant[at + marker.size() - 1] = '1';
    RecordingSink created;
    ASSERT_EQ(Subscribe(kCreation, &created), WBEM_S_NO_ERROR);

    struct Row {
        std::string label;
        bool inPlace = true;
        bool forged = false;
        bool randomised = true;
        std::string state;
        std::string first;  // the first program's path
        std::string now;    // the new program's path
        pid_t process = -1;
        pid_t unrelated = -1;
        std::size_t execsBefore = 0;
        bool tried = true;
    };
    std::vector<Row> rows;
    bool freedMissed = false;
    for (const bool inPlace : {true, false}) {
        if (!inPlace && !freedInodes) continue;
        for (const bool forged : {false, true}) {
            for (const bool randomised : {true, false}) {
                Row row;
                row.label = std::string(inPlace ? "rewritten in place" : "new file, freed inode") +
                            (forged ? ", marks forged" : ", marks its own") +
                            (randomised ? ", randomised" : ", not randomised");
                row.inPlace = inPlace;
                row.forged = forged;
                row.randomised = randomised;
                row.state = dir / ("row" + std::to_string(rows.size()));
                rows.push_back(row);
            }
        }
    }
    struct Reap {
        std::vector<Row>& rows;
        ~Reap() {
            for (const auto& row : rows) {
                for (const pid_t pid : {row.process, row.unrelated}) {
                    if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
                }
            }
        }
    } reap{rows};
    const auto windowsPath = [](const std::string& host) { return Utf16To8(FromHostPath(host)); };
    for (auto& row : rows) {
        ASSERT_EQ(::mkdir(row.state.c_str(), 0700), 0);
        // Names of one length: without randomisation both programs are laid out alike.
        row.first = row.state + "/prog-a";
        row.now = row.inPlace ? row.first : row.state + "/prog-b";
        CopyFile(QEL_MARKS_HELPER, row.first);
        if (HasFatalFailure()) return;
        std::ofstream(row.state + "/variant", std::ios::binary) << variant;
        std::ofstream(row.state + "/swapper") << QEL_MARKS_HELPER;
        std::ofstream(row.state + "/mode") << (row.inPlace ? "inplace" : "freed");
        std::ofstream(row.state + "/newpath") << row.now;
        if (row.forged) std::ofstream(row.state + "/forge").put('x');
        ASSERT_EQ(::mkfifo((row.state + "/go").c_str(), 0600), 0);
        row.process = SpawnLaidOut({row.first, row.state}, row.randomised);
        ASSERT_GT(row.process, 0);
    }
    for (auto& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_TRUE(TestUtil::WaitFor([&] {
            for (const auto& [pid, what] : HelperRuns(row.state)) {
                if (pid == row.process && what == "recorded") return true;
            }
            return false;
        }));
        EXPECT_TRUE(created.WaitFor([&](const Seen& s) {
            return s.pid == row.process && s.path == windowsPath(row.first);
        }));
    }
    // One at a time: a freed inode is not taken by another row's new file.
    for (auto& row : rows) {
        SCOPED_TRACE(row.label);
        row.execsBefore = CountOf(created, [&](const Seen& s) {
            return s.pid == row.process && s.hasPrevious && s.path == windowsPath(row.now);
        });
        ASSERT_TRUE(WriteLine(row.state + "/go"));
        const auto done = SetUpRun(row.state, row.process);
        // Another process on the file system may take the freed inode first.
        if (!row.inPlace && done == "no-inode") {
            row.tried = false;
            freedMissed = true;
            continue;
        }
        ASSERT_EQ(done, row.forged ? "forged" : "unforged");
    }
    for (auto& row : rows) {
        if (!row.tried) continue;
        SCOPED_TRACE(row.label);
        row.unrelated = SpawnLaidOut({row.now, row.state}, row.randomised);
        ASSERT_GT(row.unrelated, 0);
        ASSERT_EQ(SetUpRun(row.state, row.unrelated), row.forged ? "forged" : "unforged");
    }

    for (const auto& row : rows) {
        if (!row.tried) continue;
        SCOPED_TRACE(row.label);
        const std::string path = windowsPath(row.now);
        const std::string name = row.now.substr(row.now.rfind('/') + 1);
        EXPECT_TRUE(created.WaitFor(
            [&](const Seen& s) { return s.pid == row.process && s.hasPrevious && s.path == path; },
            row.execsBefore + 1));
        EXPECT_TRUE(created.WaitFor(
            [&](const Seen& s) { return s.pid == row.unrelated && s.path == path; }));
        for (const pid_t pid : {row.process, row.unrelated}) {
            SCOPED_TRACE(pid == row.process ? "the process that exec'd" : "the unrelated process");
            const auto readings = ReadImage(*services.Get(), pid);
            EXPECT_EQ(readings.toolhelpName, name);
            EXPECT_EQ(readings.moduleFileName, path);
            EXPECT_EQ(readings.wmiName, name);
            EXPECT_EQ(readings.wmiPath, path);
        }
    }
    EXPECT_EQ(services->CancelAsyncCall(&created), WBEM_S_NO_ERROR);
    if (!freedInodes)
        GTEST_SKIP() << "a freed inode is not given again here, or the file system keeps no birth "
                        "times: only files rewritten in place were tried";
    if (freedMissed) GTEST_SKIP() << "another process took a freed inode: not every row was tried";
}

// A program that execs a hard link of its own file with the same arguments (the link made
// before it started: the file's content and status are unchanged) runs another program,
// named by the link; also where randomisation is off for it, so that the new program is laid
// out as the old one was.
TEST_P(WmiHostEventsTest, AnExecOfAHardLinkOfTheRunningFileIsReportedUnderTheLinksName) {
    if (!GetParam()) Faults::Inject("ProcessEventConnector", "", 1);
    TestUtil::TempDir dir;
    RecordingSink created;
    ASSERT_EQ(Subscribe(kCreation, &created), WBEM_S_NO_ERROR);
    const auto windowsPath = [](const std::string& host) { return Utf16To8(FromHostPath(host)); };
    struct Run {
        bool randomised;
        std::string first;
        std::string link;
        std::string go;
        pid_t pid = -1;
        std::size_t execsBefore = 0;
    };
    std::vector<Run> runs;
    for (const bool randomised : {true, false}) {
        const std::string base = dir / (randomised ? "on" : "no");
        Run run{randomised, base + "-xx", base + "-yy", base + "-go"};
        CopyFile("/bin/sh", run.first);
        if (HasFatalFailure()) return;
        ASSERT_EQ(::link(run.first.c_str(), run.link.c_str()), 0);
        ASSERT_EQ(::mkfifo(run.go.c_str(), 0600), 0);
        runs.push_back(run);
    }
    struct Reap {
        std::vector<Run>& runs;
        ~Reap() {
            for (const auto& run : runs) {
                if (run.pid > 0) ::kill(run.pid, SIGKILL), ::waitpid(run.pid, nullptr, 0);
            }
        }
    } reap{runs};
    // The link's name is as long as the file's, and every other argument stays.
    const std::string script = "read l < \"$1\"; exec \"$2\" -c \"$3\" \"$0\" \"$1\" \"$2\" \"$3\"";
    for (auto& run : runs) {
        run.pid = SpawnLaidOut({run.first, "-c", script, run.first, run.go, run.link, script},
                               run.randomised);
        ASSERT_GT(run.pid, 0);
    }
    for (auto& run : runs) {
        SCOPED_TRACE(run.randomised ? "randomised" : "not randomised");
        ASSERT_TRUE(created.WaitFor(
            [&](const Seen& s) { return s.pid == run.pid && s.path == windowsPath(run.first); }));
        run.execsBefore = ExecsOf(created, run.pid);
        ASSERT_TRUE(WriteLine(run.go));
    }
    for (const auto& run : runs) {
        SCOPED_TRACE(run.randomised ? "randomised" : "not randomised");
        const std::string path = windowsPath(run.link);
        EXPECT_TRUE(created.WaitFor(
            [&](const Seen& s) { return s.pid == run.pid && s.hasPrevious && s.path == path; }, 1));
        EXPECT_EQ(ExecsOf(created, run.pid), run.execsBefore + 1);
        const auto readings = ReadImage(*services.Get(), run.pid);
        EXPECT_EQ(readings.moduleFileName, path);
        EXPECT_EQ(readings.wmiPath, path);
    }
    EXPECT_EQ(services->CancelAsyncCall(&created), WBEM_S_NO_ERROR);
}

// A program's start path passes only along its own line of forks. A run of a file is seen
// and ends; the file is renamed; an unrelated run of it, in a session of its own, forks a
// worker that sets its marks to the ended run's: the same marks, file and content as a
// fork of the ended run whose file was renamed since. The worker keeps its own path.
TEST_P(WmiHostEventsTest, AForkOfAnUnrelatedRunThatSetsAnEndedRunsMarksKeepsItsOwnPath) {
    if (!HostRandomisesAddresses()) GTEST_SKIP() << "the host does not randomise addresses";
    if (!GetParam()) Faults::Inject("ProcessEventConnector", "", 1);
    TestUtil::TempDir dir;
    RecordingSink created;
    ASSERT_EQ(Subscribe(kCreation, &created), WBEM_S_NO_ERROR);
    const std::string state = dir.path();
    const std::string first = dir / "run-a";
    const std::string renamed = dir / "run-b";
    CopyFile(QEL_MARKS_HELPER, first);
    ASSERT_EQ(::mkfifo((state + "/go").c_str(), 0600), 0);
    const auto windowsPath = [](const std::string& host) { return Utf16To8(FromHostPath(host)); };

    TestUtil::HelperProcess ended({first, state});
    ASSERT_GT(ended.pid(), 0);
    ASSERT_TRUE(TestUtil::WaitFor([&] { return !HelperRuns(state).empty(); }));
    ASSERT_TRUE(created.WaitFor(
        [&](const Seen& s) { return s.pid == ended.pid() && s.path == windowsPath(first); }));
    ended.Kill();
    ASSERT_EQ(::rename(first.c_str(), renamed.c_str()), 0);

    std::ofstream(state + "/fork").put('x');
    std::ofstream(state + "/forge").put('x');
    const pid_t unrelated = SpawnLaidOut({renamed, state}, true, true);
    ASSERT_GT(unrelated, 0);
    pid_t worker = -1;
    struct Reap {
        const pid_t& unrelated;
        const pid_t& worker;
        ~Reap() {
            if (worker > 0) ::kill(worker, SIGKILL);
            ::kill(unrelated, SIGKILL);
            ::waitpid(unrelated, nullptr, 0);
        }
    } reap{unrelated, worker};
    ASSERT_TRUE(TestUtil::WaitFor([&] {
        for (const auto& [pid, what] : HelperRuns(state)) {
            if (pid != unrelated && what == "forged") worker = pid;
        }
        return worker > 0;
    }));

    const std::string path = windowsPath(renamed);
    EXPECT_TRUE(created.WaitFor([&](const Seen& s) { return s.pid == worker; }));
    {
        std::lock_guard lock(created.mutex);
        for (const auto& seen : created.events) {
            if (seen.pid == worker) {
                EXPECT_EQ(seen.path, path);
            }
        }
    }
    const auto readings = ReadImage(*services.Get(), worker);
    EXPECT_EQ(readings.toolhelpName, "run-b");
    EXPECT_EQ(readings.moduleFileName, path);
    EXPECT_EQ(readings.wmiName, "run-b");
    EXPECT_EQ(readings.wmiPath, path);
    EXPECT_EQ(services->CancelAsyncCall(&created), WBEM_S_NO_ERROR);
}

// Quick runs, reaped before the runner handles their exec, are reported deleted as well.
TEST_F(WmiEventsTest, EveryCreationOfAShortLivedProcessIsFollowedByItsDeletion) {
    RecordingSink created, deleted;
    ASSERT_EQ(Subscribe(kCreation, &created), WBEM_S_NO_ERROR);
    ASSERT_EQ(Subscribe(kDeletion, &deleted), WBEM_S_NO_ERROR);
    if (Wmi::ActiveEventSourceKind() != "connector") {
        services->CancelAsyncCall(&created);
        services->CancelAsyncCall(&deleted);
        GTEST_SKIP() << "the process-event connector is not available";
    }
    std::set<LONG> children;
    for (int i = 0; i < 300; ++i) {
        const pid_t pid = Spawn({"/bin/true"});
        ASSERT_GT(pid, 0);
        waitpid(pid, nullptr, 0);
        children.insert(pid);
    }
    // Events come in order: once the marker's deletion is in, every child's is.
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    const pid_t marker = Spawn({"/bin/sh", "-c", "read line"}, gate[0]);
    close(gate[0]);
    EXPECT_TRUE(created.WaitFor([&](const Seen& s) { return s.pid == marker; }));
    close(gate[1]);
    waitpid(marker, nullptr, 0);
    EXPECT_TRUE(deleted.WaitFor([&](const Seen& s) { return s.pid == marker; }));

    EXPECT_EQ(services->CancelAsyncCall(&created), WBEM_S_NO_ERROR);
    EXPECT_EQ(services->CancelAsyncCall(&deleted), WBEM_S_NO_ERROR);
    std::set<LONG> createdChildren, deletedChildren;
    for (const auto& s : created.events) {
        if (children.count(s.pid) != 0) createdChildren.insert(s.pid);
    }
    for (const auto& s : deleted.events) {
        if (children.count(s.pid) != 0) deletedChildren.insert(s.pid);
    }
    EXPECT_FALSE(createdChildren.empty());
    std::vector<LONG> neverDeleted;
    for (LONG pid : createdChildren) {
        if (deletedChildren.count(pid) == 0) neverDeleted.push_back(pid);
    }
    EXPECT_TRUE(neverDeleted.empty()) << neverDeleted.size() << " of " << createdChildren.size()
                                      << " created children were never reported deleted";
}

// Cancels a subscription when the test leaves, on every path, before its sink goes.
struct Cancel {
    IWbemServices& services;
    IWbemObjectSink& sink;
    ~Cancel() { services.CancelAsyncCall(&sink); }
};

// The ParentProcessId of a process in a Win32_Process query; -1 without a row.
LONG QueriedParent(IWbemServices& services, pid_t pid) {
    Bstr wql(u"WQL");
    Bstr query(Utf8To16("SELECT ParentProcessId FROM Win32_Process WHERE ProcessId = " +
                        std::to_string(pid))
                   .c_str());
    ComRef<IEnumWbemClassObject> rows;
    LONG parent = -1;
    if (services.ExecQuery(wql.value, query.value, WBEM_FLAG_FORWARD_ONLY, nullptr, rows.Put()) !=
        WBEM_S_NO_ERROR) {
        return parent;
    }
    IWbemClassObject* row = nullptr;
    ULONG returned = 0;
    if (rows->Next(WBEM_INFINITE, 1, &row, &returned) == WBEM_S_NO_ERROR && returned == 1) {
        VARIANT value;
        VariantInit(&value);
        if (SUCCEEDED(row->Get(u"ParentProcessId", 0, &value, nullptr, nullptr)) &&
            value.vt == VT_I4) {
            parent = value.lVal;
        }
        row->Release();
    }
    return parent;
}

// The th32ParentProcessID of a process in a Toolhelp walk; -1 without an entry.
long long ToolhelpParent(pid_t pid) {
    long long parent = -1;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == static_cast<DWORD>(pid)) parent = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    return parent;
}

// /proc's parent of a process (field 4 of stat); -1 when it is gone.
long long ProcParent(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long long parent = -1;
    fields >> state >> parent;
    return parent;
}

// A process keeps the pid of the process that forked it as its parent, as Windows keeps it,
// also when that process ended at once and /proc names the one that took the child over: in
// its creation event (at its exec, or one interval after a fork that never execs), in
// Win32_Process and in Toolhelp.
TEST_F(WmiEventsTest, AChildWhoseCreatorEndedAtOnceKeepsItAsItsParent) {
    RecordingSink created;
    ASSERT_EQ(Subscribe(kCreation, &created), WBEM_S_NO_ERROR);
    const Cancel cancel{*services.Get(), created};
    if (Wmi::ActiveEventSourceKind() != "connector") {
        GTEST_SKIP() << "the process-event connector is not available";
    }
    TestUtil::TempDir dir;
    struct Case {
        const char* label;
        // Run in the background by the creator, which then ends: waits for a line on "$1",
        // then reads "$2" until it is closed.
        const char* child;
        const char* image;  // the path its creation reports; empty: any
    };
    const Case cases[] = {
        {"exec", "{ read l < \"$1\"; exec /bin/cat \"$2\" > /dev/null; }", "C:\\usr\\bin\\cat"},
        {"no exec", "{ read l < \"$1\"; read l < \"$2\"; }", ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.label);
        const std::string go = dir.path() + "/go" + std::to_string(i);
        const std::string hold = dir.path() + "/hold" + std::to_string(i);
        const std::string childFile = dir.path() + "/child" + std::to_string(i);
        ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
        const pid_t creator = Spawn({"/bin/sh", "-c", std::string(c.child) + " & echo $! > \"$3\"",
                                     "creator", go, hold, childFile});
        ASSERT_GT(creator, 0);
        ASSERT_EQ(waitpid(creator, nullptr, 0), creator);
        pid_t child = 0;
        ASSERT_TRUE(TestUtil::WaitFor([&] {
            std::ifstream in(childFile);
            return static_cast<bool>(in >> child) && child > 0;
        }));
        struct Ender {
            pid_t pid;
            ~Ender() { ::kill(pid, SIGKILL); }
        } ender{child};
        // Taken over by another process, as /proc shows it.
        ASSERT_NE(ProcParent(child), creator);
        ASSERT_TRUE(WriteLine(go));

        EXPECT_TRUE(created.WaitFor([&](const Seen& s) {
            return s.pid == child && (*c.image == '\0' || s.path == c.image);
        }));
        {
            std::lock_guard lock(created.mutex);
            for (const auto& seen : created.events) {
                if (seen.pid != child) continue;
                EXPECT_EQ(seen.parent, creator) << seen.path;
            }
        }
        EXPECT_EQ(QueriedParent(*services.Get(), child), creator);
        EXPECT_EQ(ToolhelpParent(child), creator);
        EXPECT_TRUE(WriteLine(hold));
    }
}

// The creator a fork report told of belongs to that one process: a process that takes its
// pid later, unseen by the connector (no subscription then), has the parent /proc shows.
TEST_F(WmiEventsTest, AProcessThatTakesTheRecordedChildsPidHasItsOwnParent) {
    TestUtil::TempDir dir;
    const std::string childFile = dir.path() + "/child";
    pid_t creator = -1;
    pid_t child = 0;
    {
        RecordingSink created;
        ASSERT_EQ(Subscribe(kCreation, &created), WBEM_S_NO_ERROR);
        const Cancel cancel{*services.Get(), created};
        if (Wmi::ActiveEventSourceKind() != "connector") {
            GTEST_SKIP() << "the process-event connector is not available";
        }
        creator = Spawn(
            {"/bin/sh", "-c", "/bin/sleep 600 & echo $! > \"$1\"; wait", "creator", childFile});
        ASSERT_GT(creator, 0);
        ASSERT_TRUE(TestUtil::WaitFor([&] {
            std::ifstream in(childFile);
            return static_cast<bool>(in >> child) && child > 0;
        }));
        EXPECT_TRUE(created.WaitFor(
            [&](const Seen& s) { return s.pid == child && s.path == "C:\\usr\\bin\\sleep"; }));
        EXPECT_EQ(QueriedParent(*services.Get(), child), creator);
    }
    // Ended and reaped by its creator, which then ends, while nothing listens.
    const auto childStart = TestUtil::StartTicksOf(child);
    ASSERT_TRUE(childStart.has_value());
    ::kill(child, SIGKILL);
    ASSERT_EQ(waitpid(creator, nullptr, 0), creator);
    ASSERT_TRUE(TestUtil::WaitForTickAfter(*childStart));

    pid_t successor = -1;
    for (int attempt = 0; attempt < 200 && successor != child; ++attempt) {
        if (successor > 0) Reap(successor);
        if (!TestUtil::SteerNextPid(child)) break;
        successor = Spawn({"/bin/sleep", "600"});
    }
    if (successor != child) {
        if (successor > 0) Reap(successor);
        GTEST_SKIP() << "the host gave the pid to another process";
    }
    EXPECT_EQ(QueriedParent(*services.Get(), successor), ::getpid());
    EXPECT_EQ(ToolhelpParent(successor), ::getpid());
    Reap(successor);
}

// Once the connector has told of the end of a process it reported, GetProcessTimes gives
// the time it ended, in the base of the creation times (boot time plus ticks since boot);
// 0 while it runs.
TEST_F(WmiEventsTest, AnEndedProcessTellsWhenItEnded) {
    RecordingSink creations, deleted;
    ASSERT_EQ(Subscribe(kCreation, &creations), WBEM_S_NO_ERROR);
    const Cancel cancelCreations{*services.Get(), creations};
    ASSERT_EQ(Subscribe(kDeletion, &deleted), WBEM_S_NO_ERROR);
    const Cancel cancelDeleted{*services.Get(), deleted};
    if (Wmi::ActiveEventSourceKind() != "connector") {
        GTEST_SKIP() << "the process-event connector is not available";
    }
    const auto value = [](const FILETIME& t) {
        return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
    };
    const auto before = std::chrono::steady_clock::now();
    const pid_t pid = Spawn({"/bin/sleep", "600"});
    ASSERT_GT(pid, 0);
    struct Ender {
        pid_t pid;
        ~Ender() {
            if (pid > 0) Reap(pid);
        }
    } ender{pid};
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    ASSERT_NE(process, nullptr);
    FILETIME created{}, exited{}, kernel{}, user{};
    ASSERT_TRUE(GetProcessTimes(process, &created, &exited, &kernel, &user));
    EXPECT_EQ(value(exited), 0u);
    // Heard of, as the agent hears of every process it asks about.
    EXPECT_TRUE(creations.WaitFor([&](const Seen& s) { return s.pid == pid; }));

    Reap(pid);
    ender.pid = 0;
    EXPECT_TRUE(deleted.WaitFor([&](const Seen& s) { return s.pid == pid; }));
    const auto after = std::chrono::steady_clock::now();
    FILETIME again{};
    const BOOL read = GetProcessTimes(process, &again, &exited, &kernel, &user);
    CloseHandle(process);
    ASSERT_TRUE(read);
    EXPECT_EQ(value(again), value(created));
    EXPECT_GE(value(exited), value(created));
    // Within the time the test watched it, plus the tick the creation time is cut to.
    const auto watched =
        std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count() / 100;
    EXPECT_LE(value(exited), value(created) + static_cast<std::uint64_t>(watched) +
                                 10000000u / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK)));
}

TEST_F(WmiEventsTest, RejectsQueriesOutsideTheProcessEvents) {
    RecordingSink sink;
    const std::pair<const char16_t*, HRESULT> cases[] = {
        {u"SELECT * FROM __InstanceCreationEvent WHERE TargetInstance ISA 'Win32_Process'",
         WBEM_E_INVALID_QUERY},
        {u"SELECT * FROM __InstanceCreationEvent WITHIN 0 WHERE TargetInstance ISA "
         u"'Win32_Process'",
         WBEM_E_INVALID_QUERY},
        {u"SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA 'Win32_BIOS'",
         WBEM_E_INVALID_CLASS},
        {u"SELECT * FROM __InstanceModificationEvent WITHIN 1 WHERE TargetInstance ISA "
         u"'Win32_Process'",
         WBEM_E_NOT_SUPPORTED},
        {u"SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA 'Win32_Process",
         WBEM_E_INVALID_QUERY},
    };
    for (const auto& [query, expected] : cases) {
        EXPECT_EQ(Subscribe(query, &sink), expected) << Utf16To8(query);
    }
    Bstr sql(u"SQL");
    Bstr text(kCreation);
    EXPECT_EQ(services->ExecNotificationQueryAsync(sql.value, text.value, 0, nullptr, &sink),
              WBEM_E_INVALID_QUERY_TYPE);
    EXPECT_EQ(services->CancelAsyncCall(&sink), WBEM_E_NOT_FOUND);
    EXPECT_EQ(sink.refs.load(), 1u);
}

TEST_F(WmiEventsTest, CancelEndsTheCallAndReleasesTheSinkThroughItsStub) {
    Wmi::SetEventSource(Wmi::EventSource::Seeded);
    RecordingSink sink;
    ComRef<IUnsecuredApartment> apartment;
    ASSERT_EQ(CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER,
                               IID_IUnsecuredApartment, apartment.PutVoid()),
              S_OK);
    ComRef<IUnknown> stub;
    ASSERT_EQ(apartment->CreateObjectStub(&sink, stub.Put()), S_OK);
    EXPECT_EQ(sink.refs.load(), 2u);
    ComRef<IWbemObjectSink> stubSink;
    ASSERT_EQ(stub->QueryInterface(IID_IWbemObjectSink, stubSink.PutVoid()), S_OK);
    ASSERT_EQ(
        CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                          RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
        S_OK);
    ASSERT_EQ(Subscribe(kDeletion, stubSink.Get()), WBEM_S_NO_ERROR);

    Wmi::SeedProcessEvents(
        {{false, Wmi::SeededProcessEvent::Target::Instance, {{"ProcessId", 77}}},
         {true, Wmi::SeededProcessEvent::Target::Instance, {{"ProcessId", 78}}}});
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].pid, 77);

    EXPECT_EQ(services->CancelAsyncCall(stubSink.Get()), WBEM_S_NO_ERROR);
    ASSERT_EQ(sink.statuses.size(), 1u);
    EXPECT_EQ(sink.statuses[0], std::make_pair(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED));
    Wmi::SeedProcessEvents(
        {{false, Wmi::SeededProcessEvent::Target::Instance, {{"ProcessId", 79}}}});
    EXPECT_EQ(sink.events.size(), 1u);
    stubSink.Reset();
    stub.Reset();
    EXPECT_EQ(sink.refs.load(), 1u);
}

// Output and exit status of a shell command.
std::pair<std::string, int> RunShell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {out, -1};
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    return {out, ::pclose(pipe)};
}

TEST(WmiEventRunner, OutlivesTheStaticObjectsAtExit) {
    TestUtil::TempDir dir;
    const std::string root = dir.path() + "/a-source-root-longer-than-a-short-string";
    const auto [out, status] =
        RunShell("QEL_EVENTS_HELPER_LINGER=1 " QEL_EVENTS_HELPER " exit " + root + " 2>&1");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

// In a pid namespace of its own, the connector would name the host's pids.
TEST(WmiEventRunner, PollsInsideAPidNamespaceOfItsOwn) {
    if (RunShell("unshare --pid --fork --mount-proc true 2>&1").second != 0) {
        GTEST_SKIP() << "no permission for a pid namespace";
    }
    const auto [out, status] =
        RunShell("unshare --pid --fork --mount-proc " QEL_EVENTS_HELPER " namespace 2>&1");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("source poll"), std::string::npos) << out;
}

}  // namespace
