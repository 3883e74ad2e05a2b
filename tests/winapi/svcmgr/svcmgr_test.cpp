/*
 * Tests the service control manager emulation, whose database is services.json in a temporary
 * directory that each test writes before opening the manager. It covers the Windows size-query
 * protocol for configuration, case-insensitive names, resumable enumeration in name order with
 * type and state filters, and access checks and handle lifetime. It also covers real child
 * processes: descriptor inheritance, reaping, stopping a child that ignores SIGTERM, and judging
 * entries saved as running after their process has ended. Calls see the file as it is when they
 * run, so rewriting it between calls changes later results. A damaged file must fail every call
 * and stay unwritten.
 */
#include "winapi/svcmgr.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/winapi/testutil/tempdir.h"
#include "winapi/handles.h"
#include "winapi/utf.h"

using namespace WinApi;

namespace {

class ServiceManagerTest : public ::testing::Test {
protected:
    // The seed has three services: beta depends on alpha and gamma, Alpha has a description, and
    // gamma has type 1 and state 4 (SERVICE_KERNEL_DRIVER, SERVICE_RUNNING).
    void SetUp() override {
        state.Write("services.json", R"({"services": [
            {"name": "beta", "displayName": "Beta", "binaryPath": "C:\\b.exe", "account": "svc",
             "dependencies": ["alpha", "gamma"]},
            {"name": "Alpha", "binaryPath": "C:\\a.exe", "description": "First"},
            {"name": "gamma", "type": 1, "state": 4}]})");
        // manager stays open for the whole test and is closed in TearDown.
        manager = OpenSCManagerW(nullptr, u"ServicesActive", SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override { CloseServiceHandle(manager); }

    TestUtil::TempDir state{true};
    SC_HANDLE manager = nullptr;
};

}  // namespace

TEST_F(ServiceManagerTest, ConfigurationUsesTheSizeProtocolAndPointsIntoTheBuffer) {
    // Lookup ignores case, so "BETA" opens the entry named "beta".
    SC_HANDLE service = OpenServiceW(manager, u"BETA", SERVICE_QUERY_CONFIG);
    ASSERT_NE(service, nullptr);
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // uint64 elements keep the buffer 8-byte aligned for the structure. needed / 8 + 1 rounds up,
    // so for example 100 bytes gives 13 elements, or 104 bytes.
    std::vector<std::uint64_t> buffer(needed / 8 + 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
    const auto* begin = reinterpret_cast<const char*>(buffer.data());
    // The string pointers must point into the caller's buffer, where the strings are packed after
    // the structure.
    const auto inside = [&](const void* p) { return p >= begin && p < begin + needed; };
    EXPECT_TRUE(inside(config->lpBinaryPathName));
    EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"C:\\b.exe");
    EXPECT_EQ(std::u16string(config->lpDisplayName), u"Beta");
    EXPECT_EQ(std::u16string(config->lpServiceStartName), u"svc");
    EXPECT_EQ(std::u16string(config->lpDependencies), u"alpha");
    // The dependencies form a NUL-separated list: "alpha" and its NUL take 6 characters, so
    // "gamma" starts at offset 6.
    EXPECT_EQ(std::u16string(config->lpDependencies + 6), u"gamma");
    // A seed entry without a start type reads as demand start.
    EXPECT_EQ(config->dwStartType, SERVICE_DEMAND_START);

    // No description: the text pointer is null. Querying status needs the access.
    ASSERT_TRUE(QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION,
                                     reinterpret_cast<BYTE*>(buffer.data()), needed, &needed));
    // Only Alpha has a description, so beta's text pointer is null.
    EXPECT_EQ(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data())->lpDescription, nullptr);
    SERVICE_STATUS_PROCESS status{};
    // The handle was opened with SERVICE_QUERY_CONFIG alone, so a status query is denied.
    EXPECT_FALSE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                      reinterpret_cast<BYTE*>(&status), sizeof status, &needed));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseServiceHandle(service));
    // A second close of the same handle fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseServiceHandle(service));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ServiceManagerTest, EnumerationResumesInNameOrderAndFilters) {
    std::vector<std::u16string> names;
    DWORD resume = 0;
    BOOL done = FALSE;
    // The cap of 10 calls ends the loop if the enumeration never reports completion.
    for (int call = 0; call < 10 && !done; ++call) {
        // Room for one entry at a time.
        std::vector<std::uint64_t> buffer(16);
        DWORD needed = 0, returned = 0;
        // 128 bytes fit one entry with its names, so each call returns one entry and fails with
        // ERROR_MORE_DATA until the call that returns the last entry.
        done = EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32 | SERVICE_DRIVER,
                                     SERVICE_STATE_ALL, reinterpret_cast<BYTE*>(buffer.data()), 128,
                                     &needed, &returned, &resume, nullptr);
        if (!done) {
            EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        }
        const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
        for (DWORD i = 0; i < returned; ++i) names.emplace_back(entries[i].lpServiceName);
    }
    // Names sort without regard to case, so "Alpha" comes before "beta".
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));

    std::vector<std::uint64_t> buffer(512);
    DWORD needed = 0, returned = 0;
    resume = 0;
    ASSERT_TRUE(EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                      SERVICE_INACTIVE, reinterpret_cast<BYTE*>(buffer.data()),
                                      4096, &needed, &returned, &resume, nullptr));
    // Of the three seeded services, gamma is the one excluded.
    EXPECT_EQ(returned, 2u);  // the running driver is neither a Win32 service nor inactive
}

namespace {

// Polls condition every 10 ms until it holds, returning false once 20 seconds have passed.
bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// /proc/<pid> remains while a process is a zombie, so this becomes true only once the process has
// been reaped.
bool Gone(DWORD pid) {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

// SigIgn is a hex mask with bit n-1 set for each ignored signal n. The function returns false when
// the file or line is missing.
bool IgnoresTerm(DWORD pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigIgn:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
    return false;
}

// The call's result is ignored, so on failure the zeroed structure comes back with state 0 and pid
// 0.
SERVICE_STATUS_PROCESS Status(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                         sizeof status, &needed);
    return status;
}

}  // namespace

// The child of a service is reaped when it ends, also once the database no longer lists
// the service and nobody asks for it.
TEST_F(ServiceManagerTest, AServiceChildIsReapedWithoutAQuery) {
    SC_HANDLE service =
        CreateServiceW(manager, u"sleeper", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"C:\\bin\\sleep 600", nullptr,
                       nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    // A descriptor of the agent's that is not close-on-exec, at a number the child's own
    // would not take.
    const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int held = ::fcntl(source, F_DUPFD, 900);
    ::close(source);
    ASSERT_GE(held, 0);
    // held stays open across StartServiceW and is closed right after; the check below uses only
    // its number.
    const BOOL started = StartServiceW(service, 0, nullptr);
    ::close(held);
    ASSERT_TRUE(started);
    const DWORD pid = Status(service).dwProcessId;
    ASSERT_NE(pid, 0u);
    // The child must not have inherited the descriptor at that number.
    EXPECT_FALSE(
        std::filesystem::exists("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(held)));
    // The database no longer lists sleeper and nothing queries it, yet the killed child must still
    // be reaped.
    state.Write("services.json", R"({"services": []})");
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
    CloseServiceHandle(service);
}

// A child that ignores SIGTERM takes seconds to stop: meanwhile the database answers
// other calls and shows the service stopping.
TEST_F(ServiceManagerTest, StoppingWaitsOutsideTheDatabaseLock) {
    SC_HANDLE service =
        CreateServiceW(manager, u"stubborn", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       u"C:\\bin\\sh -c \"trap '' TERM; while :; do sleep 1; done\"", nullptr,
                       nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    const DWORD pid = Status(service).dwProcessId;
    ASSERT_NE(pid, 0u);
    // The shell ignores SIGTERM from here on.
    ASSERT_TRUE(Eventually([&] { return IgnoresTerm(pid); }));
    // ControlService runs on another thread because it does not return until the child has
    // stopped.
    auto stopping = std::async(std::launch::async, [service] {
        SERVICE_STATUS status{};
        return ControlService(service, SERVICE_CONTROL_STOP, &status);
    });
    // While the stop call is still running, Status must answer and report STOP_PENDING, which
    // shows that the wait does not hold the database.
    EXPECT_TRUE(Eventually([&] {
        return stopping.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               Status(service).dwCurrentState == SERVICE_STOP_PENDING;
    }));
    // The 30-second limit allows for the seconds the child takes to stop.
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(stopping.get());
    EXPECT_EQ(Status(service).dwCurrentState, SERVICE_STOPPED);
    EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
    CloseServiceHandle(service);
}

// A later agent reads a running entry whose process has ended, or whose pid another
// process took, as stopped.
TEST_F(ServiceManagerTest, ARunningEntryWhoseProcessIsGoneReadsStopped) {
    SC_HANDLE started =
        CreateServiceW(manager, u"sleeper", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"C:\\bin\\sleep 600", nullptr,
                       nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(started, nullptr);
    ASSERT_TRUE(StartServiceW(started, 0, nullptr));
    const DWORD pid = Status(started).dwProcessId;
    ASSERT_NE(pid, 0u);
    // The database keeps what names the process: its start time and the boot.
    std::ifstream in(state / "services.json");
    const auto saved = Poco::JSON::Parser()
                           .parse(std::string(std::istreambuf_iterator<char>(in), {}))
                           .extract<Poco::JSON::Object::Ptr>();
    Poco::JSON::Object::Ptr entry;
    for (const auto& item : *saved->getArray("services")) {
        auto o = item.extract<Poco::JSON::Object::Ptr>();
        if (o->getValue<std::string>("name") == "sleeper") entry = o;
    }
    ASSERT_FALSE(entry.isNull());
    // Field 22 of /proc/<pid>/stat is the process start time in clock ticks.
    const std::string stat = TestUtil::Run("cut -d' ' -f22 /proc/" + std::to_string(pid) + "/stat");
    EXPECT_EQ(std::to_string(entry->getValue<std::uint64_t>("startTicks")), stat);
    const std::string boot = TestUtil::Run("cat /proc/sys/kernel/random/boot_id");
    EXPECT_EQ(entry->getValue<std::string>("bootId"), boot);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return Gone(pid); }));
    CloseServiceHandle(started);

    // The test process itself serves as a live process whose pid, start ticks and boot id are
    // known.
    const std::string self = std::to_string(::getpid());
    const std::string selfTicks = TestUtil::Run("cut -d' ' -f22 /proc/" + self + "/stat");
    const std::string& bootId = boot;
    // One tick later than the real start time, standing for another process that took the same
    // pid.
    const std::string otherTicks = std::to_string(std::stoull(selfTicks) + 1);
    struct Case {
        const char* name;
        std::string entry;
        DWORD state;
    };
    // An entry with only a pid is judged by whether that pid exists. An entry that also has start
    // ticks and a boot id must match both, so "pidtaken" and "rebooted" read as stopped even
    // though the pid is alive.
    const Case cases[] = {
        {"dead",
         R"("pid": )" + std::to_string(pid) + R"(, "startTicks": )" +
             std::to_string(entry->getValue<std::uint64_t>("startTicks")) + R"(, "bootId": ")" +
             bootId + "\"",
         SERVICE_STOPPED},
        {"deadseeded", R"("pid": )" + std::to_string(pid), SERVICE_STOPPED},
        {"pidtaken",
         R"("pid": )" + self + R"(, "startTicks": )" + otherTicks + R"(, "bootId": ")" + bootId +
             "\"",
         SERVICE_STOPPED},
        {"rebooted",
         R"("pid": )" + self + R"(, "startTicks": )" + selfTicks +
             R"(, "bootId": "00000000-0000-0000-0000-000000000000")",
         SERVICE_STOPPED},
        {"live",
         R"("pid": )" + self + R"(, "startTicks": )" + selfTicks + R"(, "bootId": ")" + bootId +
             "\"",
         SERVICE_RUNNING},
        {"liveseeded", R"("pid": )" + self, SERVICE_RUNNING},
    };
    std::string seed;
    for (const auto& c : cases) {
        if (!seed.empty()) seed += ",";
        // Each case becomes an entry saved with state 4 (SERVICE_RUNNING) plus its own process
        // fields.
        seed += std::string(R"({"name": ")") + c.name + R"(", "state": 4, )" + c.entry + "}";
    }
    state.Write("services.json", "{\"services\": [" + seed + "]}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SC_HANDLE service = OpenServiceW(manager, Utf8To16(c.name).c_str(), SERVICE_QUERY_STATUS);
        ASSERT_NE(service, nullptr);
        const auto status = Status(service);
        EXPECT_EQ(status.dwCurrentState, c.state);
        // A stopped reading reports pid 0; a running one reports this process's pid.
        EXPECT_EQ(status.dwProcessId, c.state == SERVICE_RUNNING ? ::getpid() : 0);
        CloseServiceHandle(service);
    }
}

TEST_F(ServiceManagerTest, ADamagedDatabaseFailsEveryCallAndIsNeverOverwritten) {
    const std::string whole = R"({"services": [{"name": "alpha", "binaryPath": "C:\\a.exe"},
        {"name": "beta", "binaryPath": "C:\\b.exe"}]})";
    const auto read = [&] {
        std::ifstream in(state / "services.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The damaged texts are: cut short, services given as an object instead of an array, an entry
    // without a name, an empty name, and a top-level array.
    const std::string damaged[] = {
        whole.substr(0, whole.size() / 2),  // cut short
        R"({"services": {"name": "alpha"}})",
        R"({"services": [{"binaryPath": "C:\\a.exe"}, {"name": "beta"}]})",
        R"({"services": [{"name": ""}]})",
        "[]",
    };
    for (const auto& text : damaged) {
        // alpha is opened while the file is whole, so the checks below also cover a handle that
        // predates the damage.
        state.Write("services.json", whole);
        SC_HANDLE alpha = OpenServiceW(manager, u"alpha", SERVICE_ALL_ACCESS);
        ASSERT_NE(alpha, nullptr) << text;

        state.Write("services.json", text);
        EXPECT_EQ(OpenServiceW(manager, u"beta", SERVICE_QUERY_STATUS), nullptr) << text;
        EXPECT_EQ(GetLastError(), ERROR_REGISTRY_CORRUPT) << text;
        DWORD needed = 0, returned = 0;
        EXPECT_FALSE(EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                           SERVICE_STATE_ALL, nullptr, 0, &needed, &returned,
                                           nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_REGISTRY_CORRUPT) << text;
        EXPECT_EQ(
            CreateServiceW(manager, u"delta", nullptr, SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           u"C:\\d.exe", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
        EXPECT_EQ(GetLastError(), ERROR_REGISTRY_CORRUPT) << text;
        // Even a change made through the handle opened earlier is refused.
        EXPECT_FALSE(ChangeServiceConfigW(alpha, SERVICE_NO_CHANGE, SERVICE_DISABLED,
                                          SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_REGISTRY_CORRUPT) << text;
        // Closing the handle still succeeds while the database is damaged.
        EXPECT_TRUE(CloseServiceHandle(alpha));
        EXPECT_EQ(read(), text) << "the damaged file is left as it was";
    }

    // Mended, it is a database again.
    state.Write("services.json", whole);
    SC_HANDLE beta = OpenServiceW(manager, u"beta", SERVICE_QUERY_STATUS);
    EXPECT_NE(beta, nullptr);
    CloseServiceHandle(beta);
}
