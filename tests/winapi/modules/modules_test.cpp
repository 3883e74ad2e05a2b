/*
 * Checks the module layer: loading libraries by name or by full path under the system directory,
 * resolving the exports registered for them, and reporting the executable's own path in drive
 * form. Each test gets a fresh temporary state directory, named by QEL_WINAPI_STATE, where
 * libraries.json can mark libraries absent or functions missing. Faults and registered exports are
 * cleared before and after every test. The fixture registers two exports of one library under
 * differently-cased library names, so the lookups below also show that library names match without
 * regard to case.
 */
#include "winapi/modules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "winapi/exports.h"
#include "winapi/faults.h"
#include "winapi/sysinfo.h"
#include "winapi/utf.h"

namespace WinApi {
// A stand-in export, declared as the layer's exports are.
using PFN_ProbeExport = DWORD (*)(HANDLE, LPVOID);
// Returns 7 so that the entry built from it by WINAPI_EXPORT at the end can be shown to call this
// very function.
DWORD ProbeExport(HANDLE, LPVOID) {
    return 7;
}
}  // namespace WinApi

using namespace WinApi;

// An export registers only under a pointer type of its own signature.
static_assert(ExportSignature<PFN_ProbeExport, decltype(ProbeExport)>);
// A layer pointer type whose signature matches is accepted, as with the test's own type; types
// with another signature, and the generic FARPROC, are refused.
static_assert(ExportSignature<PFN_WlanCloseHandle, decltype(ProbeExport)>);
static_assert(!ExportSignature<PFN_WlanFreeMemory, decltype(ProbeExport)>);
static_assert(!ExportSignature<PFN_CancelIPChangeNotify, decltype(ProbeExport)>);
static_assert(!ExportSignature<FARPROC, decltype(ProbeExport)>);

namespace {

// Registered as both fixture exports; the 42 it returns proves that GetProcAddress handed back
// this function.
int Probe() {
    return 42;
}

class ModulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qel-modules-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and
        // pattern holds the created directory afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        state_ = pattern;
        ::setenv("QEL_WINAPI_STATE", state_.c_str(), 1);
        // Clearing first keeps faults and exports from an earlier test out of this one, before the
        // fixture adds its own.
        Faults::Clear();
        Modules::Clear();
        Modules::AddExport("WTSAPI32.DLL", "WTSFreeMemory", reinterpret_cast<FARPROC>(&Probe));
        Modules::AddExport("wtsapi32.dll", "WTSEnumerateSessionsW",
                           reinterpret_cast<FARPROC>(&Probe));
    }
    void TearDown() override {
        Faults::Clear();
        Modules::Clear();
        ::unsetenv("QEL_WINAPI_STATE");
        std::filesystem::remove_all(state_);
    }

    // Appends a backslash so a library name can be concatenated directly; the length
    // GetSystemDirectoryW returns bounds the copy and assumes the path fits in 1024 characters.
    std::u16string SystemDirectory() const {
        WCHAR buffer[1024];
        const UINT length = GetSystemDirectoryW(buffer, 1024);
        return std::u16string(buffer, length) + u"\\";
    }
    // std::ios::trunc makes each call replace the whole state file, so a later call undoes the
    // marks of an earlier one.
    void WriteState(const std::string& json) {
        std::ofstream(state_ / "libraries.json", std::ios::trunc) << json;
    }

    std::filesystem::path state_;
};

// ASCII only: 'a' (97) minus 32 gives 'A' (65); every other character is left as it is.
std::u16string Upper(std::u16string text) {
    for (auto& c : text) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    return text;
}

TEST_F(ModulesTest, LoadsLayerLibrariesByFullPathFromTheSystemDirectory) {
    std::vector<HMODULE> handles;
    for (const char16_t* name : {u"wtsapi32.dll", u"wlanapi.dll", u"iphlpapi.dll"}) {
        // The caller upper-cases the directory, as the canonical path form does.
        const std::u16string path = Upper(SystemDirectory()) + name;
        HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(module, nullptr) << Utf16To8(path);
        handles.push_back(module);

        WCHAR buffer[1024];
        const DWORD length = GetModuleFileNameW(module, buffer, 1024);
        // Both sides are upper-cased, so the reported path may differ from the system directory
        // only in case.
        EXPECT_EQ(Upper(std::u16string(buffer, length)), Upper(SystemDirectory() + name));
    }
    EXPECT_NE(handles[0], handles[1]);
    EXPECT_NE(handles[1], handles[2]);
    EXPECT_NE(handles[0], handles[2]);
    // A bare name without extension or directory resolves to the handle already loaded by full
    // path.
    EXPECT_EQ(LoadLibraryExW(u"WTSAPI32", nullptr, 0), handles[0]) << "same library, same handle";

    auto proc = GetProcAddress(handles[0], "WTSFreeMemory");
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(proc)(), 42);
    // Clearing the error first keeps a stale ERROR_PROC_NOT_FOUND from passing the check below.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(handles[0], "WTSNoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(handles[1], "WTSFreeMemory"), nullptr) << "exports are per library";
}

TEST_F(ModulesTest, RefusesLibrariesOutsideTheSystemDirectoryAndUnknownOnes) {
    // A directory outside the system one, a relative directory, an unknown name inside the system
    // directory, and an unknown bare name.
    const std::u16string cases[] = {
        u"C:\\agent\\bin\\wtsapi32.dll",
        u"bin\\wtsapi32.dll",
        SystemDirectory() + u"kernel99.dll",
        u"nosuch.dll",
    };
    for (const auto& path : cases) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), nullptr)
            << Utf16To8(path);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
}

TEST_F(ModulesTest, StateMarksLibrariesAbsentAndFunctionsMissing) {
    // The library and function names differ in case from those loaded below, so marks match
    // without regard to case; 8 below is the value of LOAD_WITH_ALTERED_SEARCH_PATH.
    WriteState(R"({"absent": ["WLANAPI.dll"], "missing": {"wtsapi32.dll": ["WTSFreeMemory"]}})");
    const std::u16string directory = SystemDirectory();
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW((directory + u"wlanapi.dll").c_str(), nullptr, 8), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    HMODULE wts = LoadLibraryExW((directory + u"wtsapi32.dll").c_str(), nullptr, 8);
    ASSERT_NE(wts, nullptr);
    EXPECT_EQ(GetProcAddress(wts, "WTSFreeMemory"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(GetProcAddress(wts, "WTSEnumerateSessionsW"), nullptr);

    // The state is read again on later loads: the library marked absent above now loads.
    WriteState("{ not json");
    EXPECT_NE(LoadLibraryExW((directory + u"wlanapi.dll").c_str(), nullptr, 8), nullptr)
        << "a malformed state file marks nothing";

    // The key is the caller's text, compared without regard to case.
    Faults::Inject("LoadLibraryExW", Utf16To8(directory + u"iphlpapi.dll"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(LoadLibraryExW((directory + u"IPHLPAPI.DLL").c_str(), nullptr, 8), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A GetProcAddress fault is keyed by the function name and overrides an export that is
    // registered.
    Faults::Inject("GetProcAddress", "WTSEnumerateSessionsW", ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(wts, "WTSEnumerateSessionsW"), nullptr);
}

TEST_F(ModulesTest, ExecutablePathInDriveForm) {
    std::string exe(4096, '\0');
    // readlink does not write a terminator, so the string is cut to the byte count it returns.
    exe.resize(static_cast<std::size_t>(::readlink("/proc/self/exe", exe.data(), exe.size())));
    std::string expected = "C:" + exe;
    for (auto& c : expected) c = c == '/' ? '\\' : c;

    std::vector<WCHAR> buffer(4096);
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), 4096);
    EXPECT_EQ(Utf16To8(std::u16string(buffer.data(), length)), expected);

    // Too small: truncated with a terminator, the buffer size returned, error 122.
    SetLastError(0);
    // Four WCHARs hold "C:\" and the terminator.
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), 4), 4u);
    EXPECT_EQ(std::u16string(buffer.data()), u"C:\\");
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(ModulesTest, FreedLibraryHandleStopsResolving) {
    HMODULE module = LoadLibraryExW(u"iphlpapi.dll", nullptr, 0);
    ASSERT_NE(module, nullptr);
    // Other tests may hold references; release down to zero.
    while (FreeLibrary(module) == TRUE) {
    }
    // Only the call that found no reference left failed and set this error.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The freed handle no longer names a library, so the lookup fails with ERROR_MOD_NOT_FOUND
    // rather than ERROR_PROC_NOT_FOUND.
    EXPECT_EQ(GetProcAddress(module, "NotifyAddrChange"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace

// The system directory may be upper-cased beyond ASCII by the caller (as the agent's
// canonical paths are); the library is still the one in that directory.
TEST_F(ModulesTest, ANonAsciiStateDirectoryKeepsItsLibraries) {
    const std::filesystem::path named = state_ / "\xC5\xBEluva \xD0\xB6\xC3\xA9";  // "žluva жé"
    std::filesystem::create_directories(named);
    ::setenv("QEL_WINAPI_STATE", named.c_str(), 1);
    const std::u16string directory = SystemDirectory();
    std::u16string upper = directory;
    for (auto& c : upper) {
        if (c == u'\u017E') c = u'\u017D';
        if (c == u'\u0436') c = u'\u0416';
        if (c == u'\u00E9') c = u'\u00C9';
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    }
    // Ensures the case mapping changed the text, so the first load below really uses a
    // differently-cased directory.
    ASSERT_NE(upper, directory);
    EXPECT_NE(LoadLibraryExW((upper + u"WTSAPI32.DLL").c_str(), nullptr, 8), nullptr);
    EXPECT_NE(LoadLibraryExW((directory + u"wtsapi32.dll").c_str(), nullptr, 8), nullptr);
    // An extra directory level under the system directory is not the system directory.
    EXPECT_EQ(LoadLibraryExW((upper + u"X\\WTSAPI32.DLL").c_str(), nullptr, 8), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Exports, ALineOfTheTableNamesTheFunctionItRegisters) {
    // The function field is the identifier's own text, and the address calls the registered
    // function.
    const ExportEntry entry = WINAPI_EXPORT("probe.dll", ProbeExport);
    EXPECT_STREQ(entry.library, "probe.dll");
    EXPECT_STREQ(entry.function, "ProbeExport");
    EXPECT_EQ(reinterpret_cast<PFN_ProbeExport>(entry.address)(nullptr, nullptr), 7u);
}
