/*
 * Checks a WMI layer through its COM interfaces: a locator connects to a namespace, WQL text goes
 * through ExecQuery, and rows come back from a forward-only enumerator. The WmiTest fixture sets
 * up COM, the locator and a ROOT\CIMV2 connection for each test. Exec, Rows and GetProp turn a
 * query into owned rows and turn each property VARIANT into plain values. Classes are fed in three
 * ways: JSON files under "wmi/" in the fixture's state directory, the live host (compared with ps,
 * /proc, /etc and /sys), or, in WmiSourceTest, a hand-written host tree passed to
 * Wmi::SetSourceRoot. Faults and the source root are process-wide, so SetUp and TearDown reset
 * both around every test.
 */
#include "winapi/wmi.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "../testutil/fifo.h"
#include "../testutil/helperprocess.h"
#include "../testutil/imagecases.h"
#include "../testutil/pidnamespace.h"
#include "../testutil/tempdir.h"
#include "comref.h"
#include "winapi/faults.h"
#include "winapi/paths.h"
#include "winapi/processes.h"
#include "winapi/processes_create.h"
#include "winapi/utf.h"

// Passed to posix_spawn so the spawned shell gets this process's environment.
extern char** environ;

using namespace WinApi;
using TestUtil::ComRef;
using TestUtil::TempDir;
using namespace std::string_literals;

namespace {

// Runs a host command through TestUtil::Run, giving a view of the host that does not depend on the
// WMI code, to compare with query rows.
std::string Shell(const std::string& command) {
    return TestUtil::Run(command);
}

// One property as Get delivered it.
struct Prop {
    // Stays E_FAIL until Get reports; callers read it to tell a missing property
    // (WBEM_E_NOT_FOUND) from a present NULL one.
    HRESULT hr = E_FAIL;
    VARTYPE vt = VT_EMPTY;
    // Filled only for VT_BSTR; 64-bit and unsigned 64-bit figures arrive here as decimal text,
    // e.g. "8589934592".
    std::string text;
    // Filled only for VT_I4, so a uint32 such as 4294967295 shows its raw bits as -1.
    LONG number = 0;
    bool flag = false;
};

// VariantInit comes first so VariantClear is valid even when Get fails or writes nothing. Each
// payload is copied out before VariantClear frees the BSTR.
Prop GetProp(IWbemClassObject* row, const char16_t* name) {
    Prop out;
    VARIANT value;
    VariantInit(&value);
    out.hr = row->Get(name, 0, &value, nullptr, nullptr);
    out.vt = value.vt;
    if (value.vt == VT_BSTR) out.text = Utf16To8(value.bstrVal);
    if (value.vt == VT_I4) out.number = value.lVal;
    if (value.vt == VT_BOOL) out.flag = value.boolVal == VARIANT_TRUE;
    VariantClear(&value);
    return out;
}

// Reads in binary so the NUL separators of /proc/<pid>/cmdline are kept. A file that cannot be
// opened gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class WmiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Faults and the source root are process-wide, so they are reset before COM starts;
        // otherwise a fault file or host tree left by an earlier test would change this one's
        // results.
        Faults::Clear();
        Wmi::SetSourceRoot("");
        // The ASSERTs end SetUp at the first failure, so a test body never runs without a
        // connected services_.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IWbemLocator, locator_.PutVoid()),
                  S_OK);
        ASSERT_EQ(Connect(u"ROOT\\CIMV2", services_), WBEM_S_NO_ERROR);
    }
    void TearDown() override {
        // Both interfaces are released before CoUninitialize, while COM is still initialized for
        // this thread.
        services_.Reset();
        locator_.Reset();
        CoUninitialize();
        Wmi::SetSourceRoot("");
        Faults::Clear();
    }

    // The namespace is passed as a BSTR that lives only for the call. The connected interface goes
    // into the caller's ComRef, so a failed connect can be checked for a null pointer.
    HRESULT Connect(const char16_t* name, ComRef<IWbemServices>& services) {
        BSTR text = SysAllocString(name);
        const HRESULT hr = locator_->ConnectServer(text, nullptr, nullptr, nullptr, 0, nullptr,
                                                   nullptr, services.Put());
        SysFreeString(text);
        return hr;
    }

    // The query is converted from UTF-8 to UTF-16 for the BSTR, and the language defaults to WQL
    // so tests can pass other names. WBEM_FLAG_FORWARD_ONLY asks for a one-pass enumerator.
    HRESULT Exec(const std::string& query, ComRef<IEnumWbemClassObject>& enumerator,
                 const char16_t* language = u"WQL") {
        BSTR lang = SysAllocString(language);
        const std::u16string wide = Utf8To16(query);
        BSTR text = SysAllocString(wide.c_str());
        const HRESULT hr =
            services_->ExecQuery(lang, text, WBEM_FLAG_FORWARD_ONLY, nullptr, enumerator.Put());
        SysFreeString(lang);
        SysFreeString(text);
        return hr;
    }

    // Every row of a query that must succeed.
    std::vector<ComRef<IWbemClassObject>> Rows(const std::string& query) {
        std::vector<ComRef<IWbemClassObject>> rows;
        ComRef<IEnumWbemClassObject> enumerator;
        const HRESULT hr = Exec(query, enumerator);
        EXPECT_EQ(hr, WBEM_S_NO_ERROR) << query;
        if (FAILED(hr)) return rows;
        for (;;) {
            IWbemClassObject* row = nullptr;
            ULONG returned = 0;
            const HRESULT next = enumerator->Next(WBEM_INFINITE, 1, &row, &returned);
            if (returned == 1) rows.emplace_back(row);
            if (next != WBEM_S_NO_ERROR) {
                EXPECT_EQ(next, WBEM_S_FALSE);
                break;
            }
        }
        return rows;
    }

    // The state directory: tests write faults.json and wmi/<Class>.json here for the WMI code to
    // read.
    TempDir state_{true};
    ComRef<IWbemLocator> locator_;
    ComRef<IWbemServices> services_;
};

TEST_F(WmiTest, OnlyTheCimv2NamespaceExists) {
    // Case, a "\\.\" prefix and forward slashes must all name the same namespace.
    for (const char16_t* name : {u"root\\cimv2", u"\\\\.\\ROOT\\CIMV2", u"//./root/cimv2"}) {
        ComRef<IWbemServices> services;
        EXPECT_EQ(Connect(name, services), WBEM_S_NO_ERROR) << Utf16To8(name);
    }
    ComRef<IWbemServices> services;
    EXPECT_EQ(Connect(u"ROOT\\NOSUCH", services), WBEM_E_INVALID_NAMESPACE);
    // A failed connect must leave the out pointer null.
    EXPECT_EQ(services.Get(), nullptr);
    // WMI unavailable, through the state directory's fault file.
    state_.Write("faults.json",
                 R"([{"function": "ConnectServer", "key": "root\\cimv2", "error": 2147944122}])");
    // The fault file is looked at again within a fraction of a second.
    HRESULT result = WBEM_S_NO_ERROR;
    // The fault file is read again only after a short delay, so the connect is retried up to 500
    // times, 10 ms apart (about 5 seconds), until the injected code comes back. services is
    // emptied first so each attempt starts from a null pointer.
    for (int i = 0; i < 500 && result != static_cast<HRESULT>(2147944122u); ++i) {
        services = {};
        result = Connect(u"ROOT\\CIMV2", services);
        if (result != static_cast<HRESULT>(2147944122u)) ::usleep(10000);
    }
    EXPECT_EQ(result, static_cast<HRESULT>(2147944122u));
}

TEST_F(WmiTest, MalformedOrUnknownQueriesFail) {
    // Each malformed query must fail with the listed code and leave no enumerator. The last case
    // has balanced brackets but is nested 200 deep, and it must still be rejected.
    const std::pair<std::string, HRESULT> cases[] = {
        {"SELECT * FROM NoSuchClass", WBEM_E_INVALID_CLASS},
        {"SELEC * FROM Win32_Process", WBEM_E_INVALID_QUERY},
        {"SELECT Bogus FROM Win32_Process", WBEM_E_INVALID_QUERY},
        {"SELECT * FROM Win32_Process WHERE Bogus = 1", WBEM_E_INVALID_QUERY},
        {"SELECT * FROM Win32_Process WHERE Name = 'open", WBEM_E_INVALID_QUERY},
        {"SELECT * FROM Win32_Process WHERE Name =", WBEM_E_INVALID_QUERY},
        {"SELECT * FROM Win32_Process WHERE (Name = 'a'", WBEM_E_INVALID_QUERY},
        {"SELECT ProcessId, FROM Win32_Process", WBEM_E_INVALID_QUERY},
        {"SELECT * FROM Win32_Process trailing", WBEM_E_INVALID_QUERY},
        {"SELECT * FROM Win32_Process WHERE Name = 'a' AND", WBEM_E_INVALID_QUERY},
        {"SELECT * FROM Win32_Process WHERE " + std::string(200, '(') + "Name = 'a'" +
             std::string(200, ')'),
         WBEM_E_INVALID_QUERY},
    };
    for (const auto& [query, expected] : cases) {
        ComRef<IEnumWbemClassObject> enumerator;
        EXPECT_EQ(Exec(query, enumerator), expected) << query;
        EXPECT_EQ(enumerator.Get(), nullptr);
    }
    ComRef<IEnumWbemClassObject> enumerator;
    // Any language other than WQL is refused by type, before the query text is judged.
    EXPECT_EQ(Exec("SELECT * FROM Win32_Process", enumerator, u"SQL"), WBEM_E_INVALID_QUERY_TYPE);
}

TEST_F(WmiTest, WhereConditionsFilterRowsOfAStateClass) {
    std::filesystem::create_directories(state_ / "wmi");
    // The file is named Qel_Sample but queried as qel_sample, so class names match regardless of
    // case. The third row has no Opt key and counts as null, and its Name holds quotes and a
    // backslash.
    state_.Write("wmi/Qel_Sample.json", R"([
        {"Name": "a", "N": 1, "Flag": true, "Opt": null},
        {"Name": "B", "N": 5, "Flag": false, "Opt": "x"},
        {"Name": "c \"q\" \\d", "N": -3}
    ])");
    // Traced results: "Name = \"A\"" matches "a" (strings compare without case). "N = \"5\""
    // matches 5, and "Flag = 1" matches true, because literals are converted. "1 < N" keeps only B
    // (5), so a literal may sit on the left. "Name < 'b'" excludes "B", which compares equal.
    // "Name = 1" matches nothing. Rows keep their file order.
    const std::pair<std::string, std::string> cases[] = {
        {"Name = \"A\"", "a"},
        {"N > 0 AND Flag = TRUE", "a"},
        {"Opt != null", "B"},
        {"Opt <> NULL", "B"},
        {"Opt IS NULL", "a,c \"q\" \\d"},
        {"Opt is not null", "B"},
        {"N >= -3 AND NOT (Name = 'b')", "a,c \"q\" \\d"},
        {"Name = 'c \\\"q\\\" \\\\d'", "c \"q\" \\d"},
        {"1 < N", "B"},
        {"N = \"5\"", "B"},
        {"Name = 'a' OR N = 5", "a,B"},
        {"(Name = 'a' OR N = 5) AND Flag = false", "B"},
        {"Flag = 1", "a"},
        {"N <= 1", "a,c \"q\" \\d"},
        {"Name < 'b'", "a"},
        {"Name = 1", ""},
    };
    for (const auto& [where, expected] : cases) {
        std::string names;
        for (auto& row : Rows("select Name from qel_sample where " + where)) {
            if (!names.empty()) names += ",";
            // Asking for "NAME" finds "Name", so property lookup ignores case too.
            names += GetProp(row.Get(), u"NAME").text;
        }
        EXPECT_EQ(names, expected) << where;
    }
}

TEST_F(WmiTest, ValuesFollowWmiTypesAndUnselectedPropertiesAreNull) {
    std::filesystem::create_directories(state_ / "wmi");
    // 8589934592 (2^33) does not fit in 32 bits, so it shows how a wide integer is delivered: as
    // BSTR text with CIM type CIM_SINT64.
    state_.Write("wmi/Qel_Types.json",
                 R"([{"Text": "t", "Small": 7, "Big": 8589934592, "Flag": false, "None": null}])");
    auto rows = Rows("SELECT * FROM Qel_Types");
    ASSERT_EQ(rows.size(), 1u);
    IWbemClassObject* row = rows[0].Get();
    EXPECT_EQ(GetProp(row, u"text").vt, VT_BSTR);
    const Prop small = GetProp(row, u"Small");
    EXPECT_EQ(small.vt, VT_I4);
    EXPECT_EQ(small.number, 7);
    const Prop big = GetProp(row, u"Big");
    EXPECT_EQ(big.vt, VT_BSTR);
    EXPECT_EQ(big.text, "8589934592");
    const Prop flag = GetProp(row, u"Flag");
    EXPECT_EQ(flag.vt, VT_BOOL);
    EXPECT_FALSE(flag.flag);
    EXPECT_EQ(GetProp(row, u"None").vt, VT_NULL);
    // A key present in no row is not a property at all. Contrast with an unselected one below,
    // which exists but is NULL.
    EXPECT_EQ(GetProp(row, u"Missing").hr, WBEM_E_NOT_FOUND);

    auto partial = Rows("SELECT Text FROM Qel_Types");
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(GetProp(partial[0].Get(), u"Text").text, "t");
    // A property left out of the SELECT list still exists (WBEM_S_NO_ERROR) but holds VT_NULL.
    const Prop unselected = GetProp(partial[0].Get(), u"Small");
    EXPECT_EQ(unselected.hr, WBEM_S_NO_ERROR);
    EXPECT_EQ(unselected.vt, VT_NULL);
    CIMTYPE type = 0;
    // A null VARIANT pointer asks Get for the CIM type alone.
    EXPECT_EQ(partial[0]->Get(u"Big", 0, nullptr, &type, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(type, CIM_SINT64);
}

TEST_F(WmiTest, StateFileReplacesLiveRowsAndMalformedOneFailsTheQuery) {
    std::filesystem::create_directories(state_ / "wmi");
    // A state file for a live class takes over completely: only this one fake row is listed, not
    // the host's processes.
    state_.Write("wmi/win32_process.json",
                 R"([{"ProcessId": 4294967295, "Name": "fake.exe", "WorkingSetSize": 10}])");
    auto rows = Rows("SELECT ProcessId, Name, WorkingSetSize, CommandLine FROM Win32_Process");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(GetProp(rows[0].Get(), u"ProcessId").number, -1);  // uint32 bits in a VT_I4
    EXPECT_EQ(GetProp(rows[0].Get(), u"Name").text, "fake.exe");
    // WorkingSetSize is delivered as text even for a small value like 10, following its type
    // rather than its size.
    EXPECT_EQ(GetProp(rows[0].Get(), u"WorkingSetSize").text, "10");
    EXPECT_EQ(GetProp(rows[0].Get(), u"CommandLine").vt, VT_NULL);

    // A top-level object, a list of non-objects and truncated JSON must each fail the query as a
    // provider failure, not give zero rows.
    for (const char* bad : {"{\"not\": \"a list\"}", "[1, 2]", "[{\"Name\": "}) {
        state_.Write("wmi/win32_process.json", bad);
        ComRef<IEnumWbemClassObject> enumerator;
        EXPECT_EQ(Exec("SELECT * FROM Win32_Process", enumerator), WBEM_E_PROVIDER_FAILURE) << bad;
    }

    std::filesystem::remove(state_ / "wmi/win32_process.json");
    HRESULT fromFifo = S_OK;
    // With a FIFO at the state file's path, the query must still return, and it fails like a
    // malformed file.
    EXPECT_TRUE(TestUtil::ReturnsBesideFifo(state_ / "wmi/win32_process.json", [&] {
        ComRef<IEnumWbemClassObject> enumerator;
        fromFifo = Exec("SELECT * FROM Win32_Process", enumerator);
    }));
    EXPECT_EQ(fromFifo, WBEM_E_PROVIDER_FAILURE);
}

TEST_F(WmiTest, ActivationRowsComeFromTheStateOnly) {
    const std::string query =
        "SELECT LicenseStatus, LicenseStatusReason FROM SoftwareLicensingProduct WHERE "
        "ApplicationID = \"55c92734-d682-4d71-983e-d6ec3f16059f\" AND PartialProductKey != null";
    // With no state file this class has no rows, even on a live host.
    EXPECT_TRUE(Rows(query).empty());
    std::filesystem::create_directories(state_ / "wmi");
    // Only the second row passes: the first has no PartialProductKey (null), the second's
    // upper-case ApplicationID matches without case, and the third names another application.
    state_.Write("wmi/SoftwareLicensingProduct.json", R"([
        {"ApplicationID": "55c92734-d682-4d71-983e-d6ec3f16059f", "LicenseStatus": 5},
        {"ApplicationID": "55C92734-D682-4D71-983E-D6EC3F16059F", "PartialProductKey": "3V66T",
         "LicenseStatus": 1},
        {"ApplicationID": "other", "PartialProductKey": "XXXXX", "LicenseStatus": 2}
    ])");
    auto rows = Rows(query);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(GetProp(rows[0].Get(), u"LicenseStatus").number, 1);
    EXPECT_EQ(GetProp(rows[0].Get(), u"PartialProductKey").vt, VT_NULL);  // not selected
}

TEST_F(WmiTest, EnumeratorEndsWithFalseAndPassesInjectedFailures) {
    std::filesystem::create_directories(state_ / "wmi");
    state_.Write("wmi/Qel_Two.json", R"([{"N": 1}, {"N": 2}, {"N": 3}])");
    ComRef<IEnumWbemClassObject> enumerator;
    ASSERT_EQ(Exec("SELECT * FROM Qel_Two", enumerator), WBEM_S_NO_ERROR);
    IWbemClassObject* objects[2] = {};
    // Starts at 9 so the checks prove Next writes the count.
    ULONG returned = 9;
    EXPECT_EQ(enumerator->Next(WBEM_INFINITE, 2, objects, &returned), WBEM_S_NO_ERROR);
    EXPECT_EQ(returned, 2u);
    objects[0]->Release();
    objects[1]->Release();
    // Only one of the three rows is left, so asking for two gives one row and WBEM_S_FALSE rather
    // than an error.
    EXPECT_EQ(enumerator->Next(WBEM_INFINITE, 2, objects, &returned), WBEM_S_FALSE);
    EXPECT_EQ(returned, 1u);
    // The remaining row is held past the enumerator's release to show rows stay readable on their
    // own.
    ComRef<IWbemClassObject> last(objects[0]);
    enumerator.Reset();  // rows outlive their enumerator
    EXPECT_EQ(GetProp(last.Get(), u"N").number, 3);

    ASSERT_EQ(Exec("SELECT * FROM Qel_Two", enumerator), WBEM_S_NO_ERROR);
    // The Next fault is keyed by the lower-case class name. The ExecQuery fault below is keyed
    // "Win32_BIOS" but must still hit a query spelling it Win32_Bios.
    Faults::Inject("Next", "qel_two", static_cast<DWORD>(WBEM_E_FAILED));
    EXPECT_EQ(enumerator->Next(WBEM_INFINITE, 1, objects, &returned), WBEM_E_FAILED);
    EXPECT_EQ(returned, 0u);
    Faults::Inject("ExecQuery", "Win32_BIOS", static_cast<DWORD>(WBEM_E_FAILED));
    EXPECT_EQ(Exec("SELECT * FROM Win32_Bios", enumerator), WBEM_E_FAILED);
}

// --- Live providers against independent views of the host ---

TEST_F(WmiTest, ProcessRowsMatchProcAndPs) {
    // ps runs before and after the query. Only pids present in both lists must appear, since a
    // process that started or ended in between may be missing from the rows.
    const std::string before = Shell("ps -e -o pid=");
    auto rows = Rows("SELECT ProcessId FROM Win32_Process");
    const std::string after = Shell("ps -e -o pid=");
    std::set<LONG> listed;
    for (auto& row : rows) listed.insert(GetProp(row.Get(), u"ProcessId").number);
    std::set<LONG> first, second;
    std::istringstream a(before), b(after);
    for (LONG pid; a >> pid;) first.insert(pid);
    for (LONG pid; b >> pid;) second.insert(pid);
    // Every process alive throughout is listed.
    for (LONG pid : first) {
        if (second.count(pid)) {
            EXPECT_TRUE(listed.count(pid)) << pid;
        }
    }
    EXPECT_TRUE(listed.count(static_cast<LONG>(::getpid())));
}

TEST_F(WmiTest, SpawnedProcessShowsItsPathParentCommandLineAndFigures) {
    // /bin/sh ignores the arguments after its command's $0, so they only show in the line.
    const char* argv[] = {"/bin/sh", "-c", "sleep 60; :", "arg with space", "q\"uote", "", nullptr};
    pid_t pid = 0;
    // Its own process group, so that the shell and its sleep end together.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    // POSIX_SPAWN_SETPGROUP with group 0 makes the shell lead a new group, so kill(-pid) also
    // reaches its sleep child.
    const int spawned =
        ::posix_spawn(&pid, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ);
    ::posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0);
    struct Reap {
        pid_t pid;
        // Runs on every exit from the test, including a failed ASSERT, so neither process outlives
        // it and the shell is reaped.
        ~Reap() {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    const std::string exeLink = "/proc/" + std::to_string(pid) + "/exe";
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    std::filesystem::path image;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Until the spawn's exec takes effect, the child still shows this test's image and command
    // line. The loop waits up to 20 seconds for /proc/<pid>/exe to differ and for the command line
    // to be longer than 10 bytes.
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        image = std::filesystem::read_symlink(exeLink, ec);
        if (!ec && image != self && Slurp("/proc/" + std::to_string(pid) + "/cmdline").size() > 10)
            break;
        std::this_thread::yield();
    }
    auto rows = Rows(
        "select ProcessId, ParentProcessId, Name, ExecutablePath, CommandLine, "
        "ThreadCount, HandleCount, WorkingSetSize, CreationDate, SessionId "
        "from Win32_Process where ProcessId = " +
        std::to_string(pid));
    ASSERT_EQ(rows.size(), 1u);
    IWbemClassObject* row = rows[0].Get();
    EXPECT_EQ(GetProp(row, u"ParentProcessId").number, ::getpid());
    EXPECT_EQ(GetProp(row, u"ExecutablePath").text, Utf16To8(FromHostPath(image.string())));
    EXPECT_EQ(GetProp(row, u"Name").text, image.filename().string());
    // Each argument with a blank, a quote or no characters is quoted, and an inner quote is
    // escaped with a backslash: q"uote becomes "q\"uote".
    EXPECT_EQ(GetProp(row, u"CommandLine").text,
              "/bin/sh -c \"sleep 60; :\" \"arg with space\" \"q\\\"uote\" \"\"");
    EXPECT_EQ(GetProp(row, u"SessionId").vt, VT_I4);

    // Figures against /proc/<pid>/stat and fd.
    const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    // Skips past the last ')' and its space, so a process name holding parentheses cannot shift
    // fields. f[0] is stat field 3, so field n is f[n - 3]: num_threads (20) is f[17] and
    // starttime (22) is f[19].
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)),
                               std::istream_iterator<std::string>());
    ASSERT_GT(f.size(), 22u);
    EXPECT_EQ(GetProp(row, u"ThreadCount").number, std::stol(f[20 - 3]));
    std::size_t fds = 0;
    for ([[maybe_unused]] auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++fds;
    EXPECT_EQ(GetProp(row, u"HandleCount").number, static_cast<LONG>(fds));
    const long long btime = std::stoll(Shell("awk '/^btime/ {print $2}' /proc/stat"));
    // Boot time in seconds plus start ticks divided by the clock rate, truncated to whole seconds,
    // e.g. 1000 ticks at 100 Hz add 10 seconds.
    const long long start = btime + std::stoll(f[22 - 3]) / ::sysconf(_SC_CLK_TCK);
    const auto when = static_cast<time_t>(start);
    std::tm local{};
    ::localtime_r(&when, &local);
    char expected[16];
    std::strftime(expected, sizeof expected, "%Y%m%d%H%M%S", &local);
    const std::string created = GetProp(row, u"CreationDate").text;
    // CreationDate has 25 characters: local yyyymmddHHMMSS, then '.' and a fraction with offset.
    // Only the first 14 are compared, to the second.
    ASSERT_EQ(created.size(), 25u);
    EXPECT_EQ(created.substr(0, 14), expected);
    EXPECT_EQ(created[14], '.');
    EXPECT_GT(std::stoll(GetProp(row, u"WorkingSetSize").text), 0);
}

// A row names the image a process started from, whatever became of the file since.
TEST_F(WmiTest, ARowKeepsTheImageItsProcessStartedFrom) {
    // For each case from TestUtil::ImageCases, the row's ExecutablePath must be the case's path
    // mapped by FromHostPath, and Name its last path component.
    TestUtil::TempDir dir;
    TestUtil::ImageCases images(dir.path(), "wmi");
    ASSERT_TRUE(images.Ready());
    for (const auto& c : images.cases) {
        SCOPED_TRACE(c.label);
        auto rows = Rows("select Name, ExecutablePath from Win32_Process where ProcessId = " +
                         std::to_string(c.pid()));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(GetProp(rows[0].Get(), u"ExecutablePath").text, Utf16To8(FromHostPath(c.path)));
        EXPECT_EQ(GetProp(rows[0].Get(), u"Name").text, c.path.substr(c.path.rfind('/') + 1));
    }
}

// Start time of a process in clock ticks since boot (field 22 of its stat).
unsigned long long StartTicks(pid_t pid) {
    // Returns 0 when the line has fewer than 20 fields after the name.
    const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)),
                               std::istream_iterator<std::string>());
    return f.size() > 19 ? std::stoull(f[19]) : 0;
}

// A row made after a snapshot walk on the same thread describes the process that holds the
// pid now, also when the one the walk read has ended and another has taken its pid. Inside a
// pid namespace of its own, so that the next pid can be chosen.
TEST_F(WmiTest, ARowAfterAWalkDescribesTheProcessThatHoldsThePidNow) {
    // Only the branch that is neither Unavailable nor Ran goes on to the checks; Ran returns at
    // once.
    const auto where = TestUtil::RunInOwnPidNamespace();
    if (where == TestUtil::PidNamespace::Unavailable) GTEST_SKIP() << "no pid namespace here";
    if (where == TestUtil::PidNamespace::Ran) return;
    const std::string query =
        "select ProcessId, CommandLine, CreationDate from Win32_Process where ProcessId = ";
    auto first =
        std::make_unique<TestUtil::HelperProcess>(std::vector<std::string>{"sleep", "600"});
    const pid_t id = first->pid();
    const unsigned long long firstStart = StartTicks(id);
    auto before = Rows(query + std::to_string(id));
    ASSERT_EQ(before.size(), 1u);
    const std::string firstCreated = GetProp(before[0].Get(), u"CreationDate").text;
    // A full snapshot walk is run and closed, so that the later query comes after a walk that read
    // the first process.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
    }
    CloseHandle(snapshot);
    first.reset();  // ended and reaped

    // The successor starts in a later clock tick, so the two start times differ.
    const long hz = ::sysconf(_SC_CLK_TCK);
    // Waits until the boot clock is more than one tick past the first process's start, so the
    // successor's start tick must differ. With hz = 100, a tick is 10,000,000 ns, and 5.25 s reads
    // as 525 ticks.
    ASSERT_TRUE(TestUtil::WaitFor([&] {
        timespec now{};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        return static_cast<unsigned long long>(now.tv_sec) * hz + now.tv_nsec / (1000000000 / hz) >
               firstStart + 1;
    }));
    std::unique_ptr<TestUtil::HelperProcess> successor;
    // Writing id - 1 to ns_last_pid makes id the next pid handed out in this namespace. Another
    // process may take it first, so up to 20 attempts are made.
    for (int attempt = 0; attempt < 20 && (successor == nullptr || successor->pid() != id);
         ++attempt) {
        successor.reset();
        std::ofstream("/proc/sys/kernel/ns_last_pid") << id - 1;
        successor =
            std::make_unique<TestUtil::HelperProcess>(std::vector<std::string>{"sleep", "601"});
    }
    ASSERT_EQ(successor->pid(), id);
    ASSERT_NE(StartTicks(id), firstStart);

    auto after = Rows(query + std::to_string(id));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(GetProp(after[0].Get(), u"CommandLine").text, "sleep 601");
    // A different CreationDate shows the row was built for the new holder of the pid, not from the
    // earlier walk.
    EXPECT_NE(GetProp(after[0].Get(), u"CreationDate").text, firstCreated);
}

TEST_F(WmiTest, HostClassesMatchOsReleaseCpuinfoAndMeminfo) {
    auto os = Rows("SELECT CAPTION,VERSION,INSTALLDATE,OSARCHITECTURE FROM Win32_OperatingSystem");
    ASSERT_EQ(os.size(), 1u);
    // The check runs only when /etc/os-release yields a PRETTY_NAME; the row's Caption must equal
    // it.
    const std::string pretty = Shell(". /etc/os-release && printf %s \"$PRETTY_NAME\"");
    if (!pretty.empty()) {
        EXPECT_EQ(GetProp(os[0].Get(), u"Caption").text, pretty);
    }
    const std::string release = Shell("uname -r");
    const std::string version = GetProp(os[0].Get(), u"Version").text;
    EXPECT_FALSE(version.empty());
    // Version must be a leading part of the kernel release, e.g. "6.1.0" of "6.1.0-18-amd64".
    EXPECT_EQ(release.substr(0, version.size()), version);
    EXPECT_EQ(GetProp(os[0].Get(), u"OSArchitecture").text,
              sizeof(void*) == 8 ? "64-bit" : "32-bit");

    auto computer = Rows("select * from Win32_ComputerSystem");
    ASSERT_EQ(computer.size(), 1u);
    EXPECT_EQ(GetProp(computer[0].Get(), u"NumberOfLogicalProcessors").number,
              std::stol(Shell("getconf _NPROCESSORS_ONLN")));
    EXPECT_EQ(
        GetProp(computer[0].Get(), u"TotalPhysicalMemory").text,
        std::to_string(std::stoull(Shell("awk '/^MemTotal:/ {print $2}' /proc/meminfo")) * 1024));
    std::string name = Shell("hostname");
    // The expected name is the hostname cut at its first dot and at 15 characters, then
    // upper-cased: "myhost.local" gives "MYHOST".
    name = name.substr(0, std::min<std::size_t>(name.find('.'), 15));
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    EXPECT_EQ(GetProp(computer[0].Get(), u"Name").text, name);

    auto processors = Rows("select * from Win32_Processor");
    const std::string packages = Shell("grep '^physical id' /proc/cpuinfo | sort -u | wc -l");
    // One processor row per distinct physical id, and at least one row when cpuinfo lists none.
    EXPECT_EQ(processors.size(), std::max<std::size_t>(1, std::stoul(packages)));
    ASSERT_FALSE(processors.empty());
    const std::string model = Shell("grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//'");
    if (!model.empty()) {
        EXPECT_EQ(GetProp(processors[0].Get(), u"Name").text, model);
    }
    const std::string cores = Shell("grep -m1 '^cpu cores' /proc/cpuinfo | sed 's/^[^:]*: *//'");
    if (!cores.empty()) {
        EXPECT_EQ(GetProp(processors[0].Get(), u"NumberOfCores").number, std::stol(cores));
    }
    const std::string vendor = Shell("grep -m1 '^vendor_id' /proc/cpuinfo | sed 's/^[^:]*: *//'");
    if (!vendor.empty()) {
        EXPECT_EQ(GetProp(processors[0].Get(), u"Manufacturer").text, vendor);
    }

    auto bios = Rows("select * from Win32_Bios");
    ASSERT_EQ(bios.size(), 1u);
    std::error_code ec;
    // Without the DMI file the BIOS row still exists, with a NULL Manufacturer.
    if (!std::filesystem::exists("/sys/class/dmi/id/bios_vendor", ec)) {
        EXPECT_EQ(GetProp(bios[0].Get(), u"Manufacturer").vt, VT_NULL);
    } else {
        EXPECT_EQ(GetProp(bios[0].Get(), u"Manufacturer").text,
                  Shell("cat /sys/class/dmi/id/bios_vendor"));
    }
}

// A host tree of hand-written files in place of /proc, /etc and /sys.
class WmiSourceTest : public WmiTest {
protected:
    // Creates the parent directories, then writes the file relative to root_. Tests call
    // Wmi::SetSourceRoot only after all their files are in place.
    void Put(const std::string& path, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(root_ / path).parent_path());
        root_.Write(path, content);
    }
    TempDir root_;
};

TEST_F(WmiSourceTest, MissingHostSourcesGiveNullsNotFailures) {
    // An empty tree: list classes give no rows, while single-row classes still give their one row
    // with NULL properties, and no query fails.
    Wmi::SetSourceRoot(root_.path());
    EXPECT_TRUE(Rows("SELECT * FROM Win32_Process").empty());
    EXPECT_TRUE(Rows("SELECT * FROM Win32_Processor").empty());
    auto os = Rows("SELECT * FROM Win32_OperatingSystem");
    ASSERT_EQ(os.size(), 1u);
    EXPECT_EQ(GetProp(os[0].Get(), u"Caption").vt, VT_NULL);
    EXPECT_EQ(GetProp(os[0].Get(), u"LastBootUpTime").vt, VT_NULL);
    auto computer = Rows("SELECT * FROM Win32_ComputerSystem");
    ASSERT_EQ(computer.size(), 1u);
    EXPECT_EQ(GetProp(computer[0].Get(), u"NumberOfLogicalProcessors").vt, VT_NULL);
    EXPECT_EQ(GetProp(computer[0].Get(), u"Manufacturer").vt, VT_NULL);
    auto bios = Rows("SELECT * FROM Win32_BIOS");
    ASSERT_EQ(bios.size(), 1u);
    EXPECT_EQ(GetProp(bios[0].Get(), u"SerialNumber").vt, VT_NULL);
}

TEST_F(WmiSourceTest, HostFilesAreReadAsHostileText) {
    // PRETTY_NAME is single-quoted with backslash-escaped double quotes inside, and must read as:
    // Quoted "OS".
    Put("etc/os-release", "NAME=\"Plain\"\nPRETTY_NAME='Quoted \\\"OS\\\"'\n");
    Put("sys/class/dmi/id/bios_vendor", "  Vendor Inc.  \n");
    // Month 13 and day 45 form no valid date, so ReleaseDate is NULL. A blank serial is an empty
    // string, not NULL.
    Put("sys/class/dmi/id/bios_date", "13/45/2020\n");
    Put("sys/class/dmi/id/product_serial", "\n");
    // Three logical CPUs over physical ids 0 and 1 give two processor rows. Package 0 has no "cpu
    // cores" line and two entries, giving 2 cores and 2 logical processors. Package 1 states 8
    // cores and 2999.6 MHz, which rounds to 3000. The closing "Hardware" line is not a processor.
    Put("proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
        "model name\t: First CPU\nstepping\t: 7\nphysical id\t: 0\ncore id\t: 0\n\n"
        "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: First CPU\nphysical id\t: 0\n"
        "core id\t: 1\n\nprocessor\t: 2\nvendor_id\t: AuthenticAMD\nmodel name\t: Second CPU\n"
        "physical id\t: 1\ncpu cores\t: 8\ncpu MHz\t\t: 2999.6\n\nHardware\t: board\n");
    // A name holding ") (" and a stat line with too few fields.
    Put("proc/77/stat",
        "77 (a) (b c) S 1 77 77 0 -1 0 0 0 0 0 12 34 0 0 20 0 3 0 500 4096 2 0 0 0\n");
    Put("proc/77/cmdline", "prog\0--x=\"a b\"\0tail\\\0"s);
    Put("proc/77/cgroup", "0::/user.slice/user-0.slice/session-c1.scope\n");
    Put("proc/78/stat", "78 (short) S 1 2 3\n");
    // Logins by name: "3" is session 3, logind's own "c1" 0x40000001; a file without a user
    // is none.
    Put("run/systemd/sessions/3", "UID=1000\nUSER=ann\n");
    Put("run/systemd/sessions/c1", "# comment\nUID=0\n");
    Put("run/systemd/sessions/a0", "USER=nobody\n");
    Put("run/systemd/sessions/3.ref", "");
    // Of processes 77, 78 (a short stat line) and 79 (a negative parent id and no cmdline), only
    // 77 is listed.
    Put("proc/79/stat", "79 (neg) S -5 77 77 0 -1 0 0 0 0 0 12 34 0 0 20 0 3 0 500 4096 2 0 0\n");
    Wmi::SetSourceRoot(root_.path());

    auto os = Rows("SELECT Caption FROM Win32_OperatingSystem");
    ASSERT_EQ(os.size(), 1u);
    EXPECT_EQ(GetProp(os[0].Get(), u"Caption").text, "Quoted \"OS\"");
    auto bios = Rows("SELECT * FROM Win32_BIOS");
    ASSERT_EQ(bios.size(), 1u);
    EXPECT_EQ(GetProp(bios[0].Get(), u"Manufacturer").text, "Vendor Inc.");
    EXPECT_EQ(GetProp(bios[0].Get(), u"ReleaseDate").vt, VT_NULL);
    EXPECT_EQ(GetProp(bios[0].Get(), u"SerialNumber").text, "");

    auto processors = Rows("SELECT * FROM Win32_Processor");
    ASSERT_EQ(processors.size(), 2u);
    EXPECT_EQ(GetProp(processors[0].Get(), u"Name").text, "First CPU");
    EXPECT_EQ(GetProp(processors[0].Get(), u"NumberOfCores").number, 2);
    EXPECT_EQ(GetProp(processors[0].Get(), u"NumberOfLogicalProcessors").number, 2);
    utsname names{};
    ::uname(&names);
    if (std::string(names.machine) == "x86_64") {
        EXPECT_EQ(GetProp(processors[0].Get(), u"Caption").text,
                  "Intel64 Family 6 Model 85 Stepping 7");
    }
    EXPECT_EQ(GetProp(processors[1].Get(), u"NumberOfCores").number, 8);
    EXPECT_EQ(GetProp(processors[1].Get(), u"CurrentClockSpeed").number, 3000);
    EXPECT_EQ(GetProp(processors[1].Get(), u"Manufacturer").text, "AuthenticAMD");
    auto computer =
        Rows("SELECT NumberOfLogicalProcessors, NumberOfProcessors FROM Win32_ComputerSystem");
    EXPECT_EQ(GetProp(computer[0].Get(), u"NumberOfLogicalProcessors").number, 3);
    EXPECT_EQ(GetProp(computer[0].Get(), u"NumberOfProcessors").number, 2);

    auto processes = Rows(
        "SELECT ProcessId, Name, CommandLine, ThreadCount, UserModeTime, "
        "ExecutablePath, SessionId FROM Win32_Process");
    ASSERT_EQ(processes.size(), 1u);
    IWbemClassObject* row = processes[0].Get();
    EXPECT_EQ(GetProp(row, u"ProcessId").number, 77);
    // The name ends at the last ')', so "(a) (b c)" gives "a) (b c".
    EXPECT_EQ(GetProp(row, u"Name").text, "a) (b c");
    EXPECT_EQ(GetProp(row, u"CommandLine").text, "prog \"--x=\\\"a b\\\"\" tail\\");
    EXPECT_EQ(GetProp(row, u"ThreadCount").number, 3);
    EXPECT_EQ(GetProp(row, u"SessionId").number, 0x40000001);
    // Field 14 counts 12 clock ticks, and the value is in 100 ns units: 12 × 10,000,000 / CLK_TCK,
    // e.g. 1200000 at 100 Hz.
    EXPECT_EQ(GetProp(row, u"UserModeTime").text,
              std::to_string(12ull * 10000000ull /
                             static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK))));
    // The tree has no exe link, so ExecutablePath is NULL rather than a failure.
    EXPECT_EQ(GetProp(row, u"ExecutablePath").vt, VT_NULL);
}

// The process operations' query reads no stat: the command line is what shows the process.
TEST_F(WmiSourceTest, CommandLineQueryListsTheProcessesWhoseLineCanBeRead) {
    // Process 77 gets its session from the c1 scope in its cgroup. ParentProcessId is not
    // selected, so it is NULL even though the stat has one.
    Put("proc/77/stat", "77 (a) S 1 77 77 0 -1 0 0 0 0 0 12 34 0 0 20 0 3 0 500 4096 2 0 0 0\n");
    Put("proc/77/cmdline", "prog\0two words\0"s);
    Put("proc/77/cgroup", "0::/user.slice/user-0.slice/session-c1.scope\n");
    Put("run/systemd/sessions/c1", "UID=0\n");
    // A kernel thread: an empty line.
    Put("proc/81/stat", "81 (kthread) S 2 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 0 0 0 0 0\n");
    Put("proc/81/cmdline", "");
    // Ended between the listing and the read.
    std::filesystem::create_directories(root_ / "proc/82");
    Wmi::SetSourceRoot(root_.path());

    auto rows = Rows("select ProcessID,CommandLine,SessionID from Win32_Process");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(GetProp(rows[0].Get(), u"ProcessId").number, 77);
    EXPECT_EQ(GetProp(rows[0].Get(), u"CommandLine").text, "prog \"two words\"");
    EXPECT_EQ(GetProp(rows[0].Get(), u"SessionId").number, 0x40000001);
    EXPECT_EQ(GetProp(rows[0].Get(), u"ParentProcessId").vt, VT_NULL);
    EXPECT_EQ(GetProp(rows[1].Get(), u"ProcessId").number, 81);
    EXPECT_EQ(GetProp(rows[1].Get(), u"CommandLine").vt, VT_NULL);
    EXPECT_EQ(GetProp(rows[1].Get(), u"SessionId").number, 0);
}

}  // namespace

namespace {

// A process chooses its argv[0] and arguments: its command line, split by the Windows
// rules (program name first), gives back exactly what it has, so no argument can hide in
// the program name or be split off it.
TEST_F(WmiSourceTest, CommandLinesReadBackAsTheProcessArguments) {
    // Each case is written as NUL-separated cmdline bytes. Splitting the row's CommandLine by the
    // Windows rules must give back exactly the same vector, including an empty program name,
    // trailing backslashes, inner quotes and a UNC-style name.
    const std::vector<std::vector<std::string>> cases = {
        {"prog", "plain"},
        {"a\"b", "--x"},
        {"dir\\", "arg"},
        {"C:\\Program Files\\x.exe", "tail\\"},
        {"p", "a\"b", "c d", "e\\\"f", "g\\\\", ""},
        {"", "after an empty program"},
        {"\\\\server\\share\\tool", "\\\"x\\\""},
    };
    for (const auto& argv : cases) {
        std::string raw;
        for (const auto& arg : argv) raw += arg + '\0';
        Put("proc/90/stat", "90 (x) S 1 90 90 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 0 0 0 0 0\n");
        Put("proc/90/cmdline", raw);
        // The source root is set again after each rewrite of the same pid's files, before its
        // query.
        Wmi::SetSourceRoot(root_.path());
        auto rows = Rows("select ProcessID,CommandLine from Win32_Process");
        ASSERT_EQ(rows.size(), 1u);
        const std::string line = GetProp(rows[0].Get(), u"CommandLine").text;
        std::vector<std::string> back;
        for (const auto& word : ProcessCreation::SplitCommandLine(Utf8To16(line)))
            back.push_back(Utf16To8(word));
        EXPECT_EQ(back, argv) << line;
    }
}

// Without a form that reads back (a leading quote, or a blank with a quote), the program
// name loses its quotes but stays one name: the arguments are still exactly the process's.
// A quote inside a name without blanks needs no quoting and reads back.
TEST_F(WmiSourceTest, AProgramNameWithoutAWindowsFormKeepsTheArgumentsApart) {
    // Each pair is a program name and the first word it must split back to. The name may lose
    // quotes but must stay one word, so the split always gives exactly two words and --allowed is
    // never merged or split.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"lead", "lead"},       {"\"", ""},
        {"a \"b\" c", "a b c"},   {"tab\t\"q", "tab\tq"},
        {"in\"side", "in\"side"}, {"\"quoted name\"", "quoted name"},
    };
    for (const auto& [program, readBack] : cases) {
        Put("proc/91/stat", "91 (x) S 1 91 91 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 0 0 0 0 0\n");
        Put("proc/91/cmdline", program + '\0' + "--allowed" + '\0');
        Wmi::SetSourceRoot(root_.path());
        auto rows = Rows("select ProcessID,CommandLine from Win32_Process");
        ASSERT_EQ(rows.size(), 1u);
        const auto back = ProcessCreation::SplitCommandLine(
            Utf8To16(GetProp(rows[0].Get(), u"CommandLine").text));
        ASSERT_EQ(back.size(), 2u) << program;
        EXPECT_EQ(Utf16To8(back[0]), readBack);
        EXPECT_EQ(Utf16To8(back[1]), "--allowed");
    }
}

}  // namespace
