/*
 * Tests how WinQelAppPathManager derives the bin, config and logs directories. For a service run
 * they come from the executable path, cut just below its first "bin" component, upper-cased and
 * joined with backslashes. For a console run the config directory comes from the option, with a
 * fallback to the service derivation when the option is empty. The executable path is supplied by
 * an injected callable, so each test controls it, and one test uses a callable that throws to
 * prove it is never read. Further tests check the config file names chosen by the encrypted-names
 * flag, and that InitializeAppPaths fills both process-wide objects.
 */
#include "winapi/paths.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "framework/windows/procops/winprocops.h"
#include "framework_app/paths/apppaths.h"
#include "framework_app/paths/winqelapppathmanager.h"
#include "winapi/utf.h"

namespace {

using QelApp::UtilsWin::WinQelAppPathManager;

// Options for a service run. The config-directory string in them plays no part, since the service
// tests expect every directory to be derived from the executable.
AppRunOptions ServiceOptions() {
    return AppRunOptions{1, 3, "C:\\ignored", true};
}

// Options for a console run with the config directory under test. An empty string makes the
// manager fall back to the executable path, as WithoutAConfigDirectoryTheDirectoriesAreTheServices
// shows.
AppRunOptions ConsoleOptions(const std::string& configDir) {
    return AppRunOptions{0, 6, configDir, true};
}

// One service case: the executable path handed to the manager, and the expected product prefix
// (upper case, backslash-separated, with a trailing backslash) that the bin, config and logs
// directories are built on.
struct ServicePathCase {
    std::string executable;
    std::string product;
};

class ServicePaths : public testing::TestWithParam<ServicePathCase> {};

TEST_P(ServicePaths, DirectoriesLieBelowTheFirstBinComponentInUpperCase) {
    const auto& param = GetParam();
    // The lambda replaces the real process path, so each case decides what the manager sees.
    WinQelAppPathManager paths(ServiceOptions(), [&] { return param.executable; });
    EXPECT_EQ(paths.GetBinDirectory(), param.product + "BIN\\");
    EXPECT_EQ(paths.GetConfigDirectory(), param.product + "CONFIG\\");
    EXPECT_EQ(paths.GetLogsDirectory(), param.product + "LOGS\\");
}

// Cases cover "bin" in any letter case and two bin components where the first wins
// ("C:\x\bin\y\bin" gives "C:\X\"). They also cover forward slashes turned into backslashes, and
// bin directly under the drive, which leaves just "C:\". Tests are named by case index because
// paths are not valid test names.
INSTANTIATE_TEST_SUITE_P(
    Executables, ServicePaths,
    testing::Values(
        ServicePathCase{"C:\\Program Files\\Agent\\bin\\agent.exe", "C:\\PROGRAM FILES\\AGENT\\"},
        ServicePathCase{"C:\\Program Files\\Agent\\BIN\\agent.exe", "C:\\PROGRAM FILES\\AGENT\\"},
        ServicePathCase{"C:\\Program Files\\Agent\\Bin\\agent.exe", "C:\\PROGRAM FILES\\AGENT\\"},
        ServicePathCase{"C:\\x\\bin\\y\\bin\\agent.exe", "C:\\X\\"},
        ServicePathCase{"C:/opt/qel/bin/qel-agent", "C:\\OPT\\QEL\\"},
        ServicePathCase{"C:\\bin\\agent.exe", "C:\\"}),
    [](const testing::TestParamInfo<ServicePathCase>& info) { return std::to_string(info.index); });

// None of these paths has a whole "bin" component after a drive: one has none, one has no drive,
// and two have bin only inside a longer name. The constructor must throw runtime_error with this
// exact text for each of them.
TEST(ServicePathFailures, ExecutableWithoutALeadingBinComponentFails) {
    for (const std::string executable : {"C:\\Program Files\\Agent\\agent.exe", "\\bin\\agent.exe",
                                         "C:\\binaries\\agent.exe", "C:\\x\\cabin\\agent.exe"}) {
        SCOPED_TRACE(executable);
        try {
            WinQelAppPathManager paths(ServiceOptions(), [&] { return executable; });
            // Reached only if the constructor returned normally.
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to fetch product directory.");
        }
    }
}

// CurrentExecutablePath must match both the process-operations object and the host's
// /proc/self/exe link converted to Windows form, so this test needs a host that exposes /proc.
TEST(ExecutablePath, TheRunningExecutableComesFromTheProcessOperations) {
    const std::string executable = QelApp::UtilsWin::CurrentExecutablePath();
    EXPECT_EQ(executable, Framework::HostProcessWin::MakeProcOps()->GetCurrentProcessPath());
    // /proc/self/exe in Windows form, normalised to upper case.
    std::string expected = WinApi::Utf16To8(
        WinApi::FromHostPath(std::filesystem::read_symlink("/proc/self/exe").string()));
    // The char is cast to unsigned char because std::toupper is undefined for negative values,
    // which UTF-8 bytes above 0x7F would give.
    for (auto& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(executable, expected);
}

// The three option texts differ only in slashes and the trailing separator. A missing separator
// gets one backslash added, and a trailing backslash is kept as it is. A trailing forward slash is
// turned into a backslash and another backslash is still added, which gives two.
TEST(ConsolePaths, ConfigDirectoryComesFromTheOptionWithOneTrailingBackslash) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:/agent/config", "C:\\AGENT\\CONFIG\\"},
        {"C:\\agent\\config\\", "C:\\AGENT\\CONFIG\\"},
        {"C:/agent/config/", "C:\\AGENT\\CONFIG\\\\"},
    };
    for (const auto& [option, expected] : cases) {
        SCOPED_TRACE(option);
        // This callable throws, so any read of the executable path during a console run that has a
        // config directory would fail the test.
        WinQelAppPathManager paths(ConsoleOptions(option), []() -> std::string {
            throw std::logic_error("a console run does not read the executable's path");
        });
        EXPECT_EQ(paths.GetConfigDirectory(), expected);
        // When a config directory is given, the bin and logs directories stay empty.
        EXPECT_EQ(paths.GetBinDirectory(), "");
        EXPECT_EQ(paths.GetLogsDirectory(), "");
    }
}

// With an empty config-directory option, a console run derives all three directories from the
// executable exactly as a service run does, including the failure when there is no bin component.
TEST(ConsolePaths, WithoutAConfigDirectoryTheDirectoriesAreTheServices) {
    WinQelAppPathManager paths(ConsoleOptions(""),
                               [] { return std::string("C:\\opt\\qel\\bin\\qel-agent"); });
    EXPECT_EQ(paths.GetBinDirectory(), "C:\\OPT\\QEL\\BIN\\");
    EXPECT_EQ(paths.GetConfigDirectory(), "C:\\OPT\\QEL\\CONFIG\\");
    EXPECT_EQ(paths.GetLogsDirectory(), "C:\\OPT\\QEL\\LOGS\\");
    // A program outside an install fails as the service does.
    EXPECT_THROW(WinQelAppPathManager(ConsoleOptions(""), [] { return std::string("C:\\a.out"); }),
                 std::runtime_error);
}

TEST(ConfigFilePaths, FileNamesFollowTheEncryptedNamesFlag) {
    const Qel::Utils::QelConfigFilePaths encrypted("C:\\A\\CONFIG\\", "C:\\A\\LOGS\\", true);
    EXPECT_EQ(encrypted.GetSetupFilePath(), "C:\\A\\CONFIG\\config001.dat");
    EXPECT_EQ(encrypted.GetServersInfoFilePath(), "C:\\A\\CONFIG\\config003.dat");
    EXPECT_EQ(encrypted.GetProcControlPolicySnapshotFilePath(), "C:\\A\\CONFIG\\config004.dat");
    EXPECT_EQ(encrypted.GetProcControlPoliciesFilePath(), "C:\\A\\CONFIG\\config005.dat");
    EXPECT_EQ(QelApp::Utils::GetLogFilePath(encrypted), "C:\\A\\LOGS\\qel_logs.txt");

    // This set gets an empty logs directory, and only its config file paths are checked.
    const Qel::Utils::QelConfigFilePaths plain("C:\\A\\CONFIG\\", "", false);
    EXPECT_EQ(plain.GetSetupFilePath(), "C:\\A\\CONFIG\\setup.txt");
    EXPECT_EQ(plain.GetServersInfoFilePath(), "C:\\A\\CONFIG\\serversinfo.txt");
    EXPECT_EQ(plain.GetProcControlPolicySnapshotFilePath(),
              "C:\\A\\CONFIG\\proccontrolpolicysnapshot.txt");
    EXPECT_EQ(plain.GetProcControlPoliciesFilePath(), "C:\\A\\CONFIG\\proccontrolpolicies.txt");
}

// One call fills both the global path manager and the global config file paths. For these options
// the setup file comes out under its numbered .dat name, below the config directory derived from
// the executable.
TEST(InitializeAppPaths, SetsBothProcessWideObjectsFromTheSameDirectories) {
    QelApp::Utils::InitializeAppPaths(ServiceOptions(),
                                      [] { return std::string("C:\\qel\\bin\\qel-agent"); });
    ASSERT_TRUE(QelApp::Utils::g_appPathManager);
    ASSERT_TRUE(QelApp::Utils::g_configFilePaths);
    EXPECT_EQ(QelApp::Utils::g_configFilePaths->GetSetupFilePath(),
              "C:\\QEL\\CONFIG\\config001.dat");
    EXPECT_EQ(QelApp::Utils::GetLogFilePath(*QelApp::Utils::g_configFilePaths),
              "C:\\QEL\\LOGS\\qel_logs.txt");

    // A later call whose executable has no bin component throws. The globals' contents after that
    // failure are not checked.
    EXPECT_THROW(QelApp::Utils::InitializeAppPaths(ServiceOptions(),
                                                   [] { return std::string("C:\\qel\\agent"); }),
                 std::runtime_error);
}

}  // namespace
