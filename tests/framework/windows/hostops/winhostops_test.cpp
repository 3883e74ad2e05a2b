/*
 * Exercises the host operations from MakeHostOps, both against the live Linux host and against an
 * emulated Windows state. Each test gets a state directory in which host.json overrides host
 * values and wmi/<class>.json supplies WMI query rows. In the same directory, registry/host.reg
 * supplies the CurrentVersion registry key and faults.json or injected faults make named API calls
 * fail. SetUp clears faults and starts Winsock, and TearDown undoes both, so no injected failure
 * reaches the next test.
 */
#include "framework/windows/hostops/winhostops.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <sstream>

#include "../../../winapi/testutil/errorof.h"
#include "../../../winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/winsock.h"
#include "winapi/wmi.h"

using Framework::HostWin::MakeHostOps;
using TestUtil::ErrorOf;

namespace {

// Runs a shell command and returns its output, which gives the live figures to compare against.
std::string Shell(const std::string& command) {
    return TestUtil::Run(command);
}

// Header of a registry export; values appended after it land under the CurrentVersion key.
const char* const kRegistryHeader =
    "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n";

class WinHostOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        WinApi::Faults::Clear();
        WinApi::WSADATA data;
        // Winsock 2.2 is started before any test, so the host-name lookup can run.
        ASSERT_EQ(WinApi::WSAStartup(WinApi::MAKEWORD(2, 2), &data), 0);
        std::filesystem::create_directories(state_ / "wmi");
        std::filesystem::create_directories(state_ / "registry");
    }
    void TearDown() override {
        WinApi::WSACleanup();
        WinApi::Faults::Clear();
    }
    // Replaces the rows WMI returns for one class.
    void Wmi(const std::string& className, const std::string& rows) {
        state_.Write("wmi/" + className + ".json", rows);
    }
    // Replaces every value under the CurrentVersion key with the given lines.
    void Registry(const std::string& values) {
        state_.Write("registry/host.reg", std::string(kRegistryHeader) + values);
    }
    void Fault(const char* function, WinApi::DWORD error) {
        WinApi::Faults::Inject(function, "", error);
    }

    // Declared before ops_, so it is constructed before MakeHostOps runs.
    TestUtil::TempDir state_{true};
    std::shared_ptr<Framework::Host::IHostOpsInterface> ops_ = MakeHostOps();
};

TEST_F(WinHostOpsTest, NamesTheHostAndReportsFailuresWithTheirCodes) {
    // Without host.json, the name matches the host's own.
    EXPECT_EQ(ops_->GetHostName(), Shell("hostname"));
    // Spaces, tabs and newlines around the configured name are trimmed.
    state_.Write("host.json", R"({"hostName": " \t box.example.org \n"})");
    EXPECT_EQ(ops_->GetHostName(), "box.example.org");
    // The computer name is the host name's first label in upper case.
    EXPECT_EQ(ops_->GetComputerNameString(), "BOX");
    EXPECT_EQ(ops_->GetOsVendor(), "Microsoft");
    EXPECT_EQ(ops_->GetOsFamily(), "Windows");
    EXPECT_TRUE(ops_->GetHostFlag());
    ::setenv("QEL_HOSTOPS_VALUE", "v\xC3\xA4lue", 1);
    // The variable is found despite the lower-case name, and its UTF-8 bytes come back unchanged.
    EXPECT_EQ(ops_->GetEnvVariable("qel_hostops_value"), "v\xC3\xA4lue");
    ::unsetenv("QEL_HOSTOPS_VALUE");

    // All these faults stay in force together; each call below meets only the fault for its own
    // function.
    Fault("gethostname", 10050);
    Fault("GetComputerNameW", 5);
    Fault("GetTimeZoneInformation", 5);
    Fault("GetSystemTimes", 5);
    Fault("GetPerformanceInfo", 8);
    // The time-zone failure carries no code in its message.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { ops_->GetHostName(); }, "Failed to fetch host name. Code: 10050"},
        {[&] { ops_->GetComputerNameString(); }, "Failed to fetch computer name. Code: 5"},
        {[&] { ops_->GetTimeZoneInfo(); }, "Invalid time zone value returned."},
        {[&] { ops_->GetHostCpuTimes(); },
         "Failed to fetch host level CPU statistics. Error Code: 5"},
        {[&] { ops_->GetHostMemoryStats(); },
         "Failed to get host level memory statistics. Error Code: 8"},
        {[&] { ops_->GetEnvVariable("QEL_HOSTOPS_MISSING"); },
         "Failed to fetch env variable value. Error Code: 203"},
    };
    for (const auto& [call, expected] : cases) EXPECT_EQ(ErrorOf(call), expected);
}

TEST_F(WinHostOpsTest, TimeZoneNameFollowsDaylightSaving) {
    // TZ is saved so that it can be restored, and reloaded with tzset, after the checks change it.
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TZ", "XST5XDT,J1/0,J365/25", 1);
    // The rule starts daylight saving at hour 0 of day 1 and ends it at hour 25 of day 365,
    // covering the year, so the daylight name XDT is reported.
    EXPECT_EQ(ops_->GetTimeZoneInfo(), "XDT");
    ::setenv("TZ", "UTC0", 1);
    // With no daylight rule, the standard name is given.
    EXPECT_EQ(ops_->GetTimeZoneInfo(), "UTC");
    if (old != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST_F(WinHostOpsTest, UptimeStaysRightPastTheShortCounterWrap) {
    // The uptime must lie between /proc/uptime readings taken just before and just after, with one
    // second of slack for rounding down.
    const double before = std::stod(Shell("cut -d' ' -f1 /proc/uptime"));
    const auto uptime = static_cast<double>(ops_->GetUptimeSeconds());
    const auto info = ops_->GetUptimeInfo();
    const double after = std::stod(Shell("cut -d' ' -f1 /proc/uptime"));
    EXPECT_GE(uptime, before - 1);
    EXPECT_LE(uptime, after);
    const long long btime = std::stoll(Shell("awk '/^btime/ {print $2}' /proc/stat"));
    // The boot time agrees with the btime line of /proc/stat within two seconds.
    EXPECT_NEAR(static_cast<double>(info.bootTime), static_cast<double>(btime), 2);
    EXPECT_NEAR(static_cast<double>(ops_->GetCurrentUnixTime()),
                static_cast<double>(std::time(nullptr)), 1);

    // 50 days more than the host's real uptime: the 32-bit tick count has wrapped by then.
    const long long fifty = 50LL * 24 * 3600;
    // 50 days is 4,320,000,000 ms, more than the 4,294,967,296 a 32-bit count can hold, so only a
    // wider count keeps the uptime right.
    state_.Write("host.json", R"({"tickCountOffset": )" + std::to_string(fifty * 1000) + "}");
    EXPECT_GE(static_cast<double>(ops_->GetUptimeSeconds()), before + fifty - 1);
    // The boot time moves back by the same 50 days.
    EXPECT_NEAR(static_cast<double>(ops_->GetUptimeInfo().bootTime),
                static_cast<double>(btime - fifty), 2);
}

TEST_F(WinHostOpsTest, FiguresMatchProcStatAndMeminfo) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    auto stat = [] {
        // The first line of /proc/stat gives user, nice, system, idle, iowait, irq and softirq, in
        // clock ticks.
        std::istringstream line(Shell("head -1 /proc/stat"));
        std::string cpu;
        unsigned long long v[7] = {};
        line >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6];
        return std::vector<unsigned long long>(v, v + 7);
    };
    const auto before = stat();
    const auto times = ops_->GetHostCpuTimes();
    const auto after = stat();
    // Ticks become milliseconds through the clock rate; for example, 250 ticks at 100 Hz are 2500
    // ms.
    auto ms = [hz](unsigned long long t) { return t * 1000 / static_cast<unsigned long long>(hz); };
    // Idle is idle plus iowait, kernel is system plus irq plus softirq, and user is user plus
    // nice, each compared with the readings from before and after with 10 ms of slack.
    EXPECT_GE(times.idle + 10, ms(before[3] + before[4]));
    EXPECT_LE(times.idle, ms(after[3] + after[4]) + 10);
    EXPECT_GE(times.kernel + 10, ms(before[2] + before[5] + before[6]));
    EXPECT_LE(times.kernel, ms(after[2] + after[5] + after[6]) + 10);
    EXPECT_GE(times.user + 10, ms(before[0] + before[1]));

    const auto memory = ops_->GetHostMemoryStats();
    auto kb = [](const char* key) {
        return std::stoull(Shell(std::string("awk '/^") + key + ":/ {print $2}' /proc/meminfo"));
    };
    EXPECT_EQ(memory.totalPhysical, kb("MemTotal") * 1024);
    // The commit limit is physical memory plus swap, both converted from kB to bytes.
    EXPECT_EQ(memory.commitLimit, (kb("MemTotal") + kb("SwapTotal")) * 1024);
    const double available = static_cast<double>(kb("MemAvailable") * 1024);
    // Available memory changes while the test runs, so a 10% difference is allowed.
    EXPECT_NEAR(static_cast<double>(memory.availablePhysical), available, available * 0.1);
    EXPECT_GT(memory.processCount, 0u);
    EXPECT_GE(memory.threadCount, memory.processCount);
}

TEST_F(WinHostOpsTest, OsInfoOnTheLiveHost) {
    const auto info = ops_->GetOsInfo();
    EXPECT_EQ(info.vendor, "Microsoft");
    EXPECT_EQ(info.family, "Windows");
    EXPECT_EQ(info.arch, "x64");
    EXPECT_EQ(info.archId, 1);
    // The caption must match the distribution's pretty name whenever os-release provides one.
    const std::string pretty = Shell(". /etc/os-release && printf %s \"$PRETTY_NAME\"");
    if (!pretty.empty()) {
        EXPECT_EQ(info.caption, pretty);
    }
    const std::string release = Shell("uname -r");
    // Major, minor and build joined by dots must begin the kernel release string.
    EXPECT_EQ(release.rfind(info.major + "." + info.minor + "." + info.build, 0), 0u) << release;
    EXPECT_EQ(info.licenseStatus, 0);  // no Windows product on this host
}

TEST_F(WinHostOpsTest, OsInfoCombinesRegistryWmiAndActivation) {
    struct Case {
        const char* registry;
        const char* wmi;  // Win32_OperatingSystem rows
        // SoftwareLicensingProduct rows.
        const char* activation;
        std::string caption, major, minor, build;
        // License status expected from the combined sources.
        std::int32_t license;
    };
    const Case cases[] = {
        // CurrentVersion and a build number: no version parsing of WMI, WMI's caption wins.
        {"\"ProductName\"=\"Windows "
         "7\"\n\"CurrentVersion\"=\"6.1\"\n\"CurrentBuildNumber\"=\"7601\"\n",
         R"([{"Caption": "Microsoft Windows 7 Ultimate", "Version": "9.9.9"}])",
         R"([{"ApplicationID": "55c92734-d682-4d71-983e-d6ec3f16059f", "PartialProductKey": "K", "LicenseStatus": 1}])",
         "Microsoft Windows 7 Ultimate", "6", "1", "7601", 1},
        // No build number: WMI's version fills all three.
        {"\"CurrentMajorVersionNumber\"=dword:0000000a\n\"CurrentMinorVersionNumber\"=dword:"
         "00000000\n",
         R"([{"Caption": "Microsoft Windows 10 Pro", "Version": "10.0.19045"}])",
         R"([{"ApplicationID": "55c92734-d682-4d71-983e-d6ec3f16059f", "PartialProductKey": "K", "LicenseStatus": 9}])",
         "Microsoft Windows 10 Pro", "10", "0", "19045", 7},
        // A value of the wrong type is ignored; a null WMI version ends the step before the
        // caption.
        {"\"ProductName\"=dword:00000001\n\"CurrentVersion\"=\"6.3.1\"\n",
         R"([{"Caption": "Ignored", "Version": null}])", "[]", "", "", "", "", 0},
    };
    // Each case rewrites all three sources, so nothing carries over from the case before.
    for (const auto& c : cases) {
        Registry(c.registry);
        Wmi("Win32_OperatingSystem", c.wmi);
        Wmi("SoftwareLicensingProduct", c.activation);
        const auto info = ops_->GetOsInfo();
        EXPECT_EQ(info.caption, c.caption) << c.registry;
        EXPECT_EQ(info.major, c.major) << c.registry;
        EXPECT_EQ(info.minor, c.minor) << c.registry;
        EXPECT_EQ(info.build, c.build) << c.registry;
        EXPECT_EQ(info.licenseStatus, c.license) << c.registry;
    }
}

TEST_F(WinHostOpsTest, WithoutWmiTheRegistryStillAnswers) {
    Registry(
        "\"ProductName\"=\"Windows 10 Pro\"\n\"CurrentVersion\"=\"6.3\"\n"
        "\"CurrentBuildNumber\"=\"19045\"\n");
    // The fault file makes the WMI connection fail, so no WMI query can answer.
    state_.Write("faults.json", R"([{"function": "ConnectServer", "error": 2147944122}])");
    const auto os = ops_->GetOsInfo();
    EXPECT_EQ(os.caption, "Windows 10 Pro");
    EXPECT_EQ(os.major, "6");
    EXPECT_EQ(os.minor, "3");
    EXPECT_EQ(os.build, "19045");
    // With WMI down, the license status is 8 and the registry values alone fill the version
    // fields.
    EXPECT_EQ(os.licenseStatus, 8);
    const auto hardware = ops_->GetHardwareInfo();
    // WMI-based hardware figures fall back to -1 and empty strings, while the architecture is
    // still filled.
    EXPECT_EQ(hardware.logicalCores, -1);
    EXPECT_EQ(hardware.cores, -1);
    EXPECT_EQ(hardware.vendor, "");
    EXPECT_EQ(hardware.cpuBrand, "");
    EXPECT_EQ(hardware.serial, "");
    EXPECT_FALSE(hardware.cpuArch.empty());
}

TEST_F(WinHostOpsTest, HardwareInfoOnTheLiveHost) {
    const auto info = ops_->GetHardwareInfo();
    // The logical core count equals the number of processors online.
    EXPECT_EQ(info.logicalCores, std::stoi(Shell("getconf _NPROCESSORS_ONLN")));
    const std::string model = Shell("grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//'");
    if (!model.empty()) {
        EXPECT_EQ(info.cpuBrand, model);
    }
    const std::string cores = Shell("grep -m1 '^cpu cores' /proc/cpuinfo | sed 's/^[^:]*: *//'");
    if (!cores.empty()) {
        EXPECT_EQ(info.cores, std::stoi(cores));
    }
    utsname names{};
    ::uname(&names);
    // The architecture is checked only on x86_64 hosts.
    if (std::string(names.machine) == "x86_64") {
        EXPECT_EQ(info.cpuArch, "x86_64");
    }
    // No microcode revision or CPU subtype is reported on this host.
    EXPECT_EQ(info.microcode, -1);
    EXPECT_EQ(info.cpuSubType, "");
}

TEST_F(WinHostOpsTest, HardwareStepsStopAtTheFirstUnreadableProperty) {
    // The null Manufacturer stops the computer-system step before Model is read, although Model is
    // present.
    Wmi("Win32_ComputerSystem",
        R"([{"NumberOfLogicalProcessors": 16, "Manufacturer": null, "Model": "M1"}])");
    // Only the first processor row is used.
    Wmi("Win32_Processor", R"([
        {"NumberOfCores": 4, "Name": "First", "Caption": "Cap", "Manufacturer": "Maker"},
        {"NumberOfCores": 8, "Name": "Second", "Caption": "Cap2", "Manufacturer": "Maker2"}])");
    // A null serial number leaves the serial empty.
    Wmi("Win32_BIOS", R"([{"SerialNumber": null}])");
    const auto info = ops_->GetHardwareInfo();
    EXPECT_EQ(info.logicalCores, 16);
    EXPECT_EQ(info.vendor, "");
    EXPECT_EQ(info.model, "");  // read after the failing manufacturer: never reached
    EXPECT_EQ(info.cores, 4);
    EXPECT_EQ(info.cpuBrand, "First");
    EXPECT_EQ(info.cpuIdentifier, "Cap");
    EXPECT_EQ(info.cpuManufacturer, "Maker");
    EXPECT_EQ(info.serial, "");
}

TEST(HostTablesTest, NamesOfCodes) {
    EXPECT_EQ(Framework::Host::CpuArchitectureNames.at(1), "x64");
    // Status 0 maps to a single space, and there is no entry for status 10.
    EXPECT_EQ(Framework::Host::OsLicenseStatusNames.at(0), " ");
    EXPECT_EQ(Framework::Host::OsLicenseStatusNames.at(4), "Non Genuin Grace");
    EXPECT_EQ(Framework::Host::OsLicenseStatusNames.count(10), 0u);
}

}  // namespace
