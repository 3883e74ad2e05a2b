/*
 * Tests the state-file readers: ReadTextFile, in its result-code and optional forms, and
 * ReadFirstLine. It then checks that calls which consult a state file return even when that file
 * is a FIFO nobody writes, and that the system logon time is the kernel's boot time from
 * /proc/stat. Each test makes its own TempDir, so no case sees another's files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "../testutil/fifo.h"
#include "../testutil/tempdir.h"
#include "winapi/sessions.h"
#include "winapi/src/statefile.h"
#include "winapi/svcmgr.h"
#include "winapi/sysinfo.h"
#include "winapi/wlanapi.h"

using namespace WinApi;
using TestUtil::TempDir;

namespace {

// ReadTextFile reads only regular files. With a limit of 8 bytes, 8 fits and 9 is TooLarge, and
// every result other than Ok leaves the output empty.
TEST(ReadTextFile, ReadsRegularFilesToTheirEndAndRefusesTheRest) {
    TempDir dir;
    dir.Write("small", "abc");
    dir.Write("exact", std::string(8, 'x'));
    dir.Write("large", std::string(9, 'x'));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A path below a regular file counts as Missing, while a FIFO, a directory and /dev/zero count
    // as Refused.
    struct Case {
        std::string path;
        TextRead result;
        std::string text;
    } cases[] = {
        {dir / "small", TextRead::Ok, "abc"},
        {dir / "exact", TextRead::Ok, std::string(8, 'x')},
        {dir / "large", TextRead::TooLarge, ""},
        {dir / "absent", TextRead::Missing, ""},
        {dir / "small/below", TextRead::Missing, ""},
        {dir / "fifo", TextRead::Refused, ""},
        {dir.path(), TextRead::Refused, ""},
        {"/dev/zero", TextRead::Refused, ""},
    };
    for (const auto& c : cases) {
        // 'stale' proves the output is cleared on failure rather than left as it was.
        std::string text = "stale";
        EXPECT_EQ(ReadTextFile(c.path, text, 8), c.result) << c.path;
        EXPECT_EQ(text, c.text) << c.path;
    }
}

// ReadFirstLine takes only the first line and trims blanks, tabs and the carriage return. It gives
// nullopt when that line is blank, even if later lines hold text, and for a FIFO or missing file.
TEST(ReadTextFile, FirstLineOfAnAttributeIsTrimmedAndBlankIsNothing) {
    TempDir dir;
    dir.Write("value", " \tIntel Corp \r\nsecond\n");
    dir.Write("blank", " \n\nlater\n");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(ReadFirstLine(dir / "value"), "Intel Corp");
    EXPECT_EQ(ReadFirstLine(dir / "blank"), std::nullopt);
    EXPECT_EQ(ReadFirstLine(dir / "fifo"), std::nullopt);
    EXPECT_EQ(ReadFirstLine(dir / "absent"), std::nullopt);
}

// /proc files report size 0 in stat, so the reader must read to the end instead of trusting the
// reported size; the Pid line shows real content came back.
TEST(ReadTextFile, ReadsProcFilesWhoseReportedSizeIsZero) {
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/status", &st), 0);
    ASSERT_EQ(st.st_size, 0);
    const auto text = ReadTextFile("/proc/self/status", 1 << 20);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\nPid:\t"), std::string::npos);
}

// Each state file consulted by a call, replaced by a FIFO nobody writes.
TEST(StateFiles, AFifoInPlaceOfAStateFileNeverBlocksTheCall) {
    // Each case pairs a state-file name with a call that consults it; the calls ignore their own
    // results, since only returning matters.
    struct Case {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"host.json", [] { GetTickCount64(); }},
        {"wlan.json",
         [] {
             HANDLE client = nullptr;
             DWORD version = 0;
             if (WlanOpenHandle(2, nullptr, &version, &client) != ERROR_SUCCESS) return;
             WLAN_INTERFACE_INFO_LIST* list = nullptr;
             if (WlanEnumInterfaces(client, nullptr, &list) == ERROR_SUCCESS) WlanFreeMemory(list);
             WlanCloseHandle(client, nullptr);
         }},
        {"services.json",
         [] {
             SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
             DWORD needed = 0, count = 0;
             EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                   nullptr, 0, &needed, &count, nullptr, nullptr);
             CloseServiceHandle(manager);
         }},
        {"sessions.json",
         [] {
             ULONG count = 0;
             PLUID list = nullptr;
             if (LsaEnumerateLogonSessions(&count, &list) == 0) LsaFreeReturnBuffer(list);
         }},
    };
    for (const auto& c : cases) {
        // A fresh state directory for each case, so a FIFO left by one case never affects the
        // next.
        TempDir state(true);
        EXPECT_TRUE(TestUtil::ReturnsBesideFifo(state / c.name, c.call)) << c.name;
    }
}

TEST(StateFiles, TheSystemLogonStartsAtBoot) {
    TempDir state(true);  // no seeded sessions: the host's
    const auto stat = ReadTextFile("/proc/stat", 1 << 20);
    ASSERT_TRUE(stat.has_value());
    const auto at = stat->find("\nbtime ");
    ASSERT_NE(at, std::string::npos);
    // at + 7 skips '\nbtime ', leaving the seconds since the epoch at which the kernel booted.
    const long long bootSeconds = std::stoll(stat->substr(at + 7));

    // Exactly the kernel's boot time, on every call.
    for (int i = 0; i < 3; ++i) {
        LUID system{0x3e7, 0};
        SECURITY_LOGON_SESSION_DATA* data = nullptr;
        ASSERT_EQ(LsaGetLogonSessionData(&system, &data), 0);
        // Boot seconds × 10^7 plus 116444736000000000, the 100 ns count from 1601 to 1970, gives
        // the logon time.
        EXPECT_EQ(data->LogonTime.QuadPart, bootSeconds * 10000000ll + 116444736000000000ll);
        // The session data is freed on each pass.
        LsaFreeReturnBuffer(data);
    }
}

}  // namespace
