// Process control on this host: real processes seen by the process monitor, rules
// installed from policy JSON, kills checked in /proc and alerts received by the
// management-server double.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "agent/dumps/dumprecords/dumprecords.h"
#include "agent/dumps/processdumprecord/processdumprecord.h"
#include "agent/fql/processquery.h"
#include "agent/process/processmgr/processmgr.h"
#include "agent/process/processmon/winprocessmonitor.h"
#include "agent/process/procontrol/procontrolalerts.h"
#include "agent/process/procontrol/procontrolhandler.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/netops/winnetworkops.h"
#include "framework/windows/procops/winprocops.h"
#include "framework_app/records/sharedrecords.h"
#include "tests/agent/process/procontrol/pcfixtures.h"
#include "tests/agent/process/trust/trustfixtures.h"
#include "tests/support/loggers/testloggers.h"
#include "tests/support/mgmtserver/mgmtserverdouble.h"
#include "tests/support/mgmtserver/trustfile.h"
#include "tests/winapi/testutil/hungfuse.h"
#include "tests/winapi/testutil/imagecases.h"
#include "tests/winapi/testutil/pidnamespace.h"
#include "tests/winapi/testutil/pidreuse.h"
#include "tests/winapi/testutil/upgrades.h"
#include "winapi/faults.h"
#include "winapi/paths.h"
#include "winapi/utf.h"
#include "winapi/wmi.h"

extern char** environ;

namespace {

using namespace Testing;
namespace fs = std::filesystem;

const char* const kAlertsPath = "/api/sensor/lumivane/alerts";

bool WaitUntil(const std::function<bool()>& done, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Opens a fifo for writing once its reader is there and writes a line to it.
bool WriteGo(const fs::path& fifo) {
    int writer = -1;
    if (!WaitUntil([&] {
            writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer >= 0;
        })) {
        return false;
    }
    const bool written = ::write(writer, "go\n", 3) == 3;
    ::close(writer);
    return written;
}

// Gone, or ended and not yet reaped.
bool Ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
           stat[close + 2] == 'X';
}

// The processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid && state != 'Z') children.push_back(std::stoi(name));
    }
    return children;
}

std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Md5Sum(const fs::path& file) {
    FILE* pipe = ::popen(("md5sum '" + file.string() + "'").c_str(), "r");
    if (pipe == nullptr) return {};
    char buffer[64] = {};
    const std::size_t n = std::fread(buffer, 1, 32, pipe);
    ::pclose(pipe);
    return std::string(buffer, n);
}

class ProcessControlOnThisHost : public ::testing::Test {
protected:
    void SetUp() override {
        // A directory no other run has, also one in a pid namespace of its own (same pid).
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');  // of a parameterised test
        std::string pattern = (fs::temp_directory_path() / ("pchost-" + name + "-XXXXXX")).string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        trustFile = dir / "trust.txt";
        QelTest::ServeTrustFile(server, std::make_shared<QelTest::TrustFile>(trustFile.string()));
        server.Start();
        client = std::make_unique<DoubleRest>(server);
        trustMgr = std::make_unique<Qel::Trust::TrustMgr>(*app, client->ops);
        handler = std::make_unique<Qel::Policy::ProControlHandler>(
            *app, logger, *procOps, *networkOps, *fileOps, *crypto, cache, *trustMgr, client->rest);
        trustMgr->AddTrustObserver(*handler);
        mgr = std::make_shared<Qel::Process::ProcessMgr>(*app, *procOps, *fileOps, cache, *crypto,
                                                         logger, *handler);
        monitor = QelApp::ProcessWin::CreateWinProcessMonitor(app, loggerPtr(), procOps, mgr);
        monitor->Start();
        QelApp::ProcessWin::StartGoldenProcessCollector(monitor);
    }
    void TearDown() override {
        for (const pid_t pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        app->RequestAppExit();
        std::set<std::string> running;
        EXPECT_TRUE(WaitUntil([&] {
            running.clear();
            return app->AllThreadsExited(running);
        }));
        monitor.reset();
        mgr.reset();
        handler.reset();
        trustMgr.reset();
        // File jobs may outlive their judgement (one on a file system that stopped answering
        // returns at its teardown); they reach the cache, which goes with the fixture.
        for (const auto user :
             {QelApp::FileCache::FileWorkUser::ProcessControl,
              QelApp::FileCache::FileWorkUser::Policies, QelApp::FileCache::FileWorkUser::Dumps}) {
            EXPECT_TRUE(cache.Work(user).WaitIdle(std::chrono::seconds(60)));
        }
        server.Stop();
        fs::remove_all(dir);
    }

    std::shared_ptr<App::Utils::IAppLoggerInterface> loggerPtr() {
        return std::shared_ptr<App::Utils::IAppLoggerInterface>(&logger, [](auto*) {});
    }

    // A copy of a host program with bytes of its own at the end: a name and an MD5
    // that no other process on the host has.
    fs::path UniqueImage(const std::string& program, const std::string& name) {
        const fs::path image = dir / (name + "-" + std::to_string(::getpid()));
        fs::copy_file(program, image, fs::copy_options::overwrite_existing);
        std::ofstream(image, std::ios::app | std::ios::binary) << "\n" << image.string() << "\n";
        fs::permissions(image, fs::perms::owner_all);
        return image;
    }

    pid_t Spawn(const fs::path& image, std::vector<std::string> args, int stdinFd = -1) {
        args.insert(args.begin(), image.string());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
        pid_t pid = -1;
        const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) return -1;
        started.push_back(pid);
        return pid;
    }

    // The configurations of the alerts the double received, for pid.
    std::vector<Poco::JSON::Object::Ptr> AlertsFor(pid_t pid) {
        std::vector<Poco::JSON::Object::Ptr> alerts;
        for (const auto& request : server.Requests()) {
            if (request.uri != kAlertsPath) continue;
            const auto configuration = JsonObject(request.body)
                                           ->getObject("data")
                                           ->getArray("values")
                                           ->getObject(0)
                                           ->getObject("configuration");
            if (configuration->getObject("process")->getValue<pid_t>("pid") == pid) {
                alerts.push_back(configuration);
            }
        }
        return alerts;
    }
    std::size_t AlertCount() {
        std::size_t n = 0;
        for (const auto& request : server.Requests()) n += request.uri == kAlertsPath;
        return n;
    }

    static Poco::JSON::Object::Ptr FirstViolation(const Poco::JSON::Object::Ptr& alert) {
        return alert->getObject("violationsInfo")
            ->getObject("violations")
            ->getArray("values")
            ->getObject(0);
    }

    static std::string FirstAction(const Poco::JSON::Object::Ptr& alert) {
        return alert->getObject("violationsInfo")
            ->getArray("actionsInfo")
            ->getObject(0)
            ->getValue<std::string>("action");
    }

    // In the process tree.
    bool Known(pid_t pid) {
        QelApp::Process::ProcessStaticInfoMap map;
        mgr->CopyProcessMap(map);
        return map.count(pid) != 0;
    }

    std::string Name(const fs::path& image) { return image.filename().string(); }

    // What no other run has in its names: the random end of its directory's.
    std::string RunTag() const {
        const std::string name = dir.filename().string();
        return name.substr(name.size() - 6);
    }

    fs::path dir;
    fs::path trustFile;
    QelTest::MgmtServerDouble server;
    std::unique_ptr<DoubleRest> client;
    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> crypto =
        Framework::Crypto::MakeCryptoOps();
    std::shared_ptr<App::Utils::AppManager> app =
        std::make_shared<App::Utils::AppManager>(crypto.get());
    RecordingLogger logger;
    std::shared_ptr<Framework::HostProcess::IProcOpsInterface> procOps =
        Framework::HostProcessWin::MakeProcOps();
    std::shared_ptr<Framework::HostNet::INetworkOpsInterface> networkOps =
        Framework::HostNetWin::MakeNetworkOps();
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> fileOps =
        Framework::HostFileWin::MakeFileOps();
    QelApp::FileCache::FileMetaCache cache;
    std::unique_ptr<Qel::Trust::TrustMgr> trustMgr;
    std::unique_ptr<Qel::Policy::ProControlHandler> handler;
    std::shared_ptr<Qel::Process::ProcessMgr> mgr;
    std::shared_ptr<QelApp::ProcessWin::WinProcessMonitor> monitor;
    std::vector<pid_t> started;
};

TEST_F(ProcessControlOnThisHost, AnEnforcedDisallowRuleKillsTheShellWithItsChildrenAndAlertsOnce) {
    const auto shellImage = UniqueImage("/bin/sh", "pcshell");
    const pid_t shell = Spawn(shellImage, {"-c", "/bin/sleep 300 & /bin/sleep 300 & wait"});
    ASSERT_GT(shell, 0);
    // Both children run sleep, and the process tree knows it, before the rule exists.
    std::vector<pid_t> children;
    ASSERT_TRUE(WaitUntil([&] {
        children = ChildrenOf(shell);
        if (children.size() != 2) return false;
        QelApp::Process::ProcessStaticInfoMap map;
        mgr->CopyProcessMap(map);
        for (const pid_t child : children) {
            if (!map.count(child) ||
                LowerCase(App::Utils::PathFileName(map.at(child)->Path())) != "sleep") {
                return false;
            }
        }
        return map.count(shell) != 0;
    })) <<
        [&] {
            std::string text = std::to_string(children.size()) + " children;";
            QelApp::Process::ProcessStaticInfoMap map;
            mgr->CopyProcessMap(map);
            for (const pid_t pid : children) {
                text +=
                    " " + std::to_string(pid) + "=" + (map.count(pid) ? map.at(pid)->Path() : "-");
            }
            return text + (map.count(shell) ? " shell known" : " shell unknown");
        }();

    const auto rules =
        RulesPolicy("rules-host", {DisallowRule("r-1", NameIs(Name(shellImage)))}, *crypto);
    handler->ApplyProcControlPolicies({rules}, SettingsPolicy("settings-host", {}), true);

    EXPECT_TRUE(WaitUntil([&] { return Ended(shell); }));
    for (const pid_t child : children) EXPECT_TRUE(WaitUntil([&] { return Ended(child); }));
    ASSERT_TRUE(WaitUntil([&] { return !AlertsFor(shell).empty(); }));
    const auto alert = AlertsFor(shell).at(0);

    const auto violation = FirstViolation(alert);
    EXPECT_EQ(violation->getValue<std::string>("trigger"), "In Disallowed Proc");
    EXPECT_EQ(violation->getValue<std::string>("action"), "Kill");
    // Windows names compare without case; the layer may report an image in capitals.
    EXPECT_EQ(LowerCase(violation->getValue<std::string>("name")), Name(shellImage));
    const auto policies =
        violation->getObject("context")->getObject("policyInfo")->getObject("policies");
    ASSERT_EQ(policies->getValue<int>("count"), 1);
    const auto policy = policies->getArray("values")->getObject(0);
    EXPECT_EQ(policy->getValue<std::string>("id"), "rules-host");
    EXPECT_EQ(policy->getValue<std::string>("type"), "Process Control Rules");
    EXPECT_EQ(policy->getObject("ruleInfo")->getValue<std::string>("id"), "r-1");
    EXPECT_EQ(FirstAction(alert), "Kill");

    const auto tree =
        alert->getObject("processtreeInfo")->getObject("processes")->getArray("values");
    ASSERT_GE(tree->size(), 2u);
    EXPECT_EQ(tree->getObject(0)->getValue<pid_t>("pid"), shell);
    EXPECT_EQ(tree->getObject(1)->getValue<pid_t>("pid"), ::getpid());

    const auto file =
        alert->getObject("filesInfo")->getObject("files")->getArray("values")->getObject(0);
    EXPECT_EQ(file->getObject("fileInfo")->getObject("fingerprint")->getValue<std::string>("value"),
              Md5Sum(shellImage));

    // The children ran another image: the shell's is the only alert.
    ASSERT_TRUE(WaitUntil([&] { return AlertCount() >= 1; }));
    EXPECT_EQ(AlertCount(), 1u);
}

TEST_F(ProcessControlOnThisHost, ForceMonitorAlertsAndLeavesTheProcessAlive) {
    const auto image = UniqueImage("/bin/sleep", "pcwatched");
    const auto rules =
        RulesPolicy("rules-host", {DisallowRule("r-2", NameIs(Name(image)))}, *crypto);
    PcSettingsSpec spec;
    spec.disallowedBehaviour = "force-monitor";
    handler->ApplyProcControlPolicies({rules}, SettingsPolicy("settings-host", spec), true);

    const pid_t watched = Spawn(image, {"300"});
    ASSERT_GT(watched, 0);
    ASSERT_TRUE(WaitUntil([&] { return !AlertsFor(watched).empty(); }));
    const auto alert = AlertsFor(watched).at(0);
    EXPECT_EQ(FirstAction(alert), "Monitored");
    EXPECT_FALSE(Ended(watched));
}

// The always-allowed image lives; a process started after it, which a disallow rule
// kills, shows that it was judged.
TEST_F(ProcessControlOnThisHost, AlwaysAllowWinsOverADisallowRule) {
    const auto allowed = UniqueImage("/bin/sleep", "pcallowed");
    const auto sentinel = UniqueImage("/bin/sleep", "pcsentinel");
    const auto rules = RulesPolicy(
        "rules-host",
        {DisallowRule("r-3", NameIs(Name(allowed))), AllowRule("r-4", NameIs(Name(allowed)), true),
         DisallowRule("r-5", NameIs(Name(sentinel)))},
        *crypto);
    PcSettingsSpec spec;
    spec.allowedActive = true;  // monitoring, without alerts: the rest of the host is left alone
    spec.allowedAlertLog = false;
    handler->ApplyProcControlPolicies({rules}, SettingsPolicy("settings-host", spec), true);

    const pid_t kept = Spawn(allowed, {"300"});
    ASSERT_GT(kept, 0);
    ASSERT_TRUE(WaitUntil([&] { return Known(kept); }));
    const pid_t killed = Spawn(sentinel, {"300"});
    ASSERT_GT(killed, 0);
    EXPECT_TRUE(WaitUntil([&] { return Ended(killed) && !AlertsFor(killed).empty(); }));
    EXPECT_FALSE(Ended(kept));
    EXPECT_TRUE(AlertsFor(kept).empty());
}

TEST_F(ProcessControlOnThisHost, AHighRiskAnswerKillsThatImageAndSparesAnother) {
    const auto risky = UniqueImage("/bin/sleep", "pcrisky");
    const auto good = UniqueImage("/bin/sleep", "pcgood");
    std::ofstream(trustFile) << Md5Sum(risky) << " High Risk\n";
    PcSettingsSpec spec;
    spec.trust = TrustControl(Risk(true, "enforce"), Risk(false, "monitor"));
    handler->ApplyProcControlPolicies({}, SettingsPolicy("settings-host", spec), true);

    const pid_t spared = Spawn(good, {"300"});
    const pid_t killed = Spawn(risky, {"300"});
    ASSERT_GT(spared, 0);
    ASSERT_GT(killed, 0);
    EXPECT_TRUE(WaitUntil([&] { return Ended(killed); }));
    ASSERT_TRUE(WaitUntil([&] { return !AlertsFor(killed).empty(); }));
    const auto violation = FirstViolation(AlertsFor(killed).at(0));
    EXPECT_EQ(violation->getValue<std::string>("trigger"), "High Risk Proc");
    // The double was asked about the spared image too, and answered "Good".
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& request : server.Requests()) {
            if (request.body.find(Md5Sum(good)) != std::string::npos) return true;
        }
        return false;
    }));
    EXPECT_FALSE(Ended(spared));
    EXPECT_TRUE(AlertsFor(spared).empty());
}

TEST_F(ProcessControlOnThisHost, WithoutASettingsPolicyNothingIsKilledOrAlerted) {
    const auto image = UniqueImage("/bin/sleep", "pcunjudged");
    const auto rules =
        RulesPolicy("rules-host", {DisallowRule("r-6", NameIs(Name(image)))}, *crypto);
    handler->ApplyProcControlPolicies({rules}, nullptr, true);
    const pid_t process = Spawn(image, {"300"});
    ASSERT_GT(process, 0);
    ASSERT_TRUE(WaitUntil([&] { return Known(process); }));
    // Judged on arrival or by this install, both without settings.
    handler->ApplyProcControlPolicies({rules}, nullptr, false);
    EXPECT_FALSE(Ended(process));
    EXPECT_EQ(AlertCount(), 0u);

    // The same rules with settings kill it: the rule does match.
    handler->ApplyProcControlPolicies({rules}, SettingsPolicy("settings-host", {}), false);
    EXPECT_TRUE(WaitUntil([&] { return Ended(process); }));
}

// Inside a pid namespace of its own, under a parent of an image of its own (pid 1 is a
// shell): rules that match the agent's image and its parent's kill neither, and each
// alert says the kill failed.
TEST_F(ProcessControlOnThisHost, RulesMatchingTheAgentAndItsParentKillNeither) {
    const auto parentImage = UniqueImage("/bin/sh", "pcparent");
    const auto where =
        TestUtil::RunInOwnPidNamespace(parentImage.string() + " -c \"$TEST; exit \\$?\"; exit $?");
    if (where == TestUtil::PidNamespace::Unavailable) GTEST_SKIP() << "no pid namespace here";
    if (where == TestUtil::PidNamespace::Ran) return;

    const pid_t self = ::getpid();
    const pid_t parent = ::getppid();
    ASSERT_GT(parent, 1);
    const auto ownName = fs::read_symlink("/proc/self/exe").filename().string();
    const auto parentName =
        fs::read_symlink("/proc/" + std::to_string(parent) + "/exe").filename().string();
    ASSERT_NE(parentName, ownName);
    const auto rules = RulesPolicy(
        "rules-ns", {DisallowRule("r-7", NameIs(ownName)), DisallowRule("r-8", NameIs(parentName))},
        *crypto);
    handler->ApplyProcControlPolicies({rules}, SettingsPolicy("settings-ns", {}), true);

    for (const pid_t pid : {self, parent}) {
        SCOPED_TRACE(pid);
        ASSERT_TRUE(WaitUntil([&] { return !AlertsFor(pid).empty(); }));
        const auto action = AlertsFor(pid)
                                .at(0)
                                ->getObject("violationsInfo")
                                ->getArray("actionsInfo")
                                ->getObject(0);
        EXPECT_EQ(action->getValue<std::string>("action"), "Kill");
        EXPECT_EQ(action->getObject("statusInfo")->getValue<std::string>("status"), "failed");
        const std::string named = "Failed to terminate the process " + std::to_string(pid) + " (";
        std::size_t warnings = 0;
        for (const auto& line : logger.Lines()) {
            warnings += line.level == "WARNING" && line.message.rfind(named, 0) == 0;
        }
        EXPECT_EQ(warnings, 1u);
    }
    EXPECT_FALSE(Ended(parent));
    EXPECT_FALSE(Ended(1));
}

// The Windows form of a host path, as the layer reports it.
std::string WindowsPath(const std::string& hostPath) {
    return WinApi::Utf16To8(WinApi::FromHostPath(hostPath));
}

// Processes whose image files were replaced or removed (TestUtil::ImageCases) keep the name and
// path they started from, in the process tree and in a fresh reading of the host; no file
// fact of another file (the replacement, the decoy) reaches the process query, the PROCESS
// dump, an alert or the trust look-up. The one image still at its path is described by its own.
TEST_F(ProcessControlOnThisHost, ChangedImagesKeepTheirPathsAndLendNoFileFacts) {
    TestUtil::ImageCases images(dir.string(), "pcimg" + std::to_string(::getpid()));
    ASSERT_TRUE(images.Ready());
    std::set<std::string> foreign;  // MD5s of files that are no process's image
    for (const auto& c : images.cases) {
        if (!c.other.empty()) foreign.insert(Md5Sum(c.other));
    }
    const auto& kept = images.cases.back();
    ASSERT_TRUE(kept.stillImage);
    const std::string keptMd5 = Md5Sum(kept.path);
    std::ofstream trust(trustFile);
    for (const auto& md5 : foreign) trust << md5 << " High Risk\n";
    trust << keptMd5 << " High Risk\n";
    trust.close();

    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& c : images.cases) {
            if (!Known(c.pid())) return false;
        }
        return true;
    }));
    QelApp::Process::ProcessStaticInfoMap known;
    mgr->CopyProcessMap(known);
    Framework::HostProcess::RunningProcessMap fresh;  // as an agent started now reads them
    procOps->GetRunningProcesses(fresh, false);
    auto context = Qel::Fql::MakeProcessQueryContext(*app, logger, *procOps, *networkOps, *fileOps,
                                                     *crypto, cache);
    const auto notEmpty = Qel::Fql::MakeOperator(Qel::Fql::OperatorCode::IsNotEmpty, "isnotempty");
    Qel::Fql::ValueOperand nothing(Qel::Fql::FqlDataType::String);
    nothing.SetText("");
    std::vector<std::string> rules;
    for (const auto& c : images.cases) {
        SCOPED_TRACE(c.label);
        const std::string path = WindowsPath(c.path);
        const auto& record = *known.at(c.pid());
        EXPECT_TRUE(LowerCase(record.Path()) == LowerCase(path) && record.IsPathValid())
            << record.Path();
        ASSERT_EQ(fresh.count(c.pid()), 1u);
        const auto& entry = *fresh.at(c.pid());
        EXPECT_TRUE(LowerCase(entry.path) == LowerCase(path) && entry.pathFound) << entry.path;
        EXPECT_EQ(LowerCase(procOps->GetProcessPathByInfo(*entry.processInfo)), LowerCase(path));
        EXPECT_EQ(procOps->IsRunningImageByInfo(*entry.processInfo, entry.path), c.stillImage);
        EXPECT_EQ(Qel::Fql::MatchProcessFileField(
                      *context, record, Qel::Fql::ProcessQueryField::FileMd5, *notEmpty, nothing),
                  c.stillImage);
        rules.push_back(DisallowRule("r-" + std::to_string(c.pid()),
                                     NameIs(fs::path(c.path).filename().string()), "monitor"));
    }

    // The PROCESS dump describes only the image still at its path.
    QelApp::ProcessDumps::ProcessExInstanceMap instances;
    mgr->GetProcessExInstances(instances);
    std::erase_if(instances, [&](const auto& item) {
        return std::none_of(images.cases.begin(), images.cases.end(),
                            [&](const auto& c) { return c.pid() == item.first; });
    });
    const auto files = Qel::Dumps::GatherFilesInfo(
        *fileOps, *crypto, cache, Qel::Dumps::ProcessImageFilePaths(instances, *procOps), {});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(LowerCase(files.begin()->first), LowerCase(WindowsPath(kept.path)));
    ASSERT_TRUE(files.begin()->second && files.begin()->second->fingerprint);
    EXPECT_EQ(files.begin()->second->fingerprint->value, keptMd5);

    // Each is judged (a monitored rule by its name) with the trust control on: the alerts name
    // no file but the kept image's, and only its fingerprint is looked up.
    PcSettingsSpec spec;
    spec.trust = TrustControl(Risk(true, "monitor"), Risk(false, "monitor"));
    handler->ApplyProcControlPolicies({RulesPolicy("rules-img", rules, *crypto)},
                                      SettingsPolicy("settings-img", spec), true);
    for (const auto& c : images.cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(WaitUntil([&] { return !AlertsFor(c.pid()).empty(); }));
        const auto files = AlertsFor(c.pid()).at(0)->getObject("filesInfo")->getObject("files");
        ASSERT_EQ(files->getValue<int>("count"), c.stillImage ? 1 : 0);
        if (c.stillImage) {
            EXPECT_EQ(files->getArray("values")
                          ->getObject(0)
                          ->getObject("fileInfo")
                          ->getObject("fingerprint")
                          ->getValue<std::string>("value"),
                      keptMd5);
        }
    }
    // Every look-up those judgements asked for is sent before one asked for after them.
    const std::string sentinel(32, 'e');
    trustMgr->RequestTrust({sentinel, Framework::Crypto::kHashTypeMd5});
    auto asked = [&](const std::string& md5) {
        for (const auto& request : server.Requests()) {
            if (request.body.find(md5) != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(WaitUntil([&] { return asked(sentinel); }));
    EXPECT_TRUE(asked(keptMd5));
    for (const auto& md5 : foreign) EXPECT_FALSE(asked(md5)) << md5;
    ASSERT_TRUE(WaitUntil([&] { return AlertsFor(kept.pid()).size() >= 2; }));
    for (const auto& c : images.cases) {
        for (const auto& alert : AlertsFor(c.pid())) {
            const auto trigger = FirstViolation(alert)->getValue<std::string>("trigger");
            EXPECT_TRUE(trigger != "High Risk Proc" || c.stillImage) << c.label;
        }
    }
}

// A program whose file was removed after it started, and one whose path was swapped with an
// allowed copy (RENAME_EXCHANGE), are judged on the files they run: a deny rule on the MD5 of
// each kills both, and the copy at the swapped path lends that program nothing.
TEST_F(ProcessControlOnThisHost, ARemovedOrSwappedImageIsJudgedOnTheFileItRuns) {
    const auto removed = UniqueImage("/bin/sleep", "pcgone");
    const auto swapped = UniqueImage("/bin/sleep", "pcswapped");
    const auto allowed = UniqueImage("/bin/sleep", "pcallowed");
    const std::string removedMd5 = Md5Sum(removed);
    const std::string swappedMd5 = Md5Sum(swapped);
    const std::string allowedMd5 = Md5Sum(allowed);
    const pid_t gone = Spawn(removed, {"300"});
    const pid_t exchanged = Spawn(swapped, {"300"});
    ASSERT_GT(gone, 0);
    ASSERT_GT(exchanged, 0);
    ASSERT_TRUE(WaitUntil([&] { return Known(gone) && Known(exchanged); }));
    ASSERT_EQ(::unlink(removed.c_str()), 0);
    ASSERT_EQ(::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, allowed.c_str(), RENAME_EXCHANGE),
              0);
    ASSERT_EQ(Md5Sum(swapped), allowedMd5);

    // Judged now, once the files changed.
    const auto rules = RulesPolicy(
        "rules-run",
        {DisallowRule("r-gone", Md5Is(removedMd5)), DisallowRule("r-x", Md5Is(swappedMd5))},
        *crypto);
    handler->ApplyProcControlPolicies({rules}, SettingsPolicy("settings-run", {}), true);
    EXPECT_TRUE(WaitUntil([&] { return Ended(gone); }));
    EXPECT_TRUE(WaitUntil([&] { return Ended(exchanged); }));
    for (const pid_t pid : {gone, exchanged}) {
        ASSERT_TRUE(WaitUntil([&] { return !AlertsFor(pid).empty(); })) << pid;
        const auto alert = AlertsFor(pid).at(0);
        EXPECT_EQ(FirstViolation(alert)->getValue<std::string>("trigger"), "In Disallowed Proc");
        // The file at the path is not the program's: the alert describes none.
        EXPECT_EQ(alert->getObject("filesInfo")->getObject("files")->getValue<int>("count"), 0);
    }
}

// What the judgement of a program asks of the file system its image lies on, by the
// requests that reach it from the agent, beyond those of a judgement that reads no file fact:
// the facts of every rule field come through the one running image, its path walked once
// (whether it still names the image), and no attribute read twice for one open.
TEST_F(ProcessControlOnThisHost, AProgramsFactsAskItsFileSystemNothingTwice) {
    const auto field = [](const std::string& key, const std::string& value) {
        return R"({"filters": [{"key": ")" + key + R"(", "condition": "equal", "value": ")" +
               value + R"("}]})";
    };
    // One program from a file system of its own, killed by its name once judged.
    const auto judge = [&](const std::string& policy, bool facts) {
        std::vector<std::string> rules{
            DisallowRule("kill", NameIs("pcfuse-count"), "enforce", PcAlert(false, "High"))};
        if (facts) {
            for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                     {"process.file.md5", std::string(32, '0')},
                     {"process.file.owner", "nobody-at-all"},
                     {"process.file.company", "none at all"},
                     {"process.file.digitalsignature.status", "Distrusted"}}) {
                rules.push_back(DisallowRule(key, field(key, value), "monitor"));
            }
        }
        handler->ApplyProcControlPolicies({RulesPolicy(policy, rules, *crypto)},
                                          SettingsPolicy("settings-" + policy, {}), true);
        std::map<std::uint32_t, std::size_t> counts;
        TestUtil::HungFuse fuse("/bin/sleep", "pcfuse-count");
        if (!fuse.Mounted()) return std::optional<decltype(counts)>();
        fuse.CountRequestsOf(::getpid());
        const pid_t pid = Spawn(fuse.FilePath(), {"600"});
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(WaitUntil([&] { return Ended(pid); }));
        EXPECT_TRUE(cache.Work(QelApp::FileCache::FileWorkUser::ProcessControl)
                        .WaitIdle(std::chrono::seconds(20)));
        return std::optional(fuse.CountedRequests());
    };
    const auto bare = judge("bare", false);
    if (!bare) GTEST_SKIP() << "no FUSE mount here";
    const auto all = judge("all", true);
    ASSERT_TRUE(all.has_value());
    const auto added = [&](std::initializer_list<std::uint32_t> opcodes) {
        long n = 0;
        for (const auto opcode : opcodes) {
            n += static_cast<long>(all->count(opcode) ? all->at(opcode) : 0) -
                 static_cast<long>(bare->count(opcode) ? bare->at(opcode) : 0);
        }
        return n;
    };
    std::string seen;
    for (const auto& [opcode, count] : *all) {
        seen += " op" + std::to_string(opcode) + "=" + std::to_string(count);
    }
    SCOPED_TRACE("requests of the judgement that read every fact:" + seen);
    EXPECT_EQ(added({FUSE_LOOKUP}), 1);
    // MD5, version resources and the owner (read through a handle) each open it.
    EXPECT_LE(added({FUSE_OPEN}), 3);
    // Size and times, the cache's stamp before and after hashing, the end of the file as the
    // hash reads it (two reads), the owner, the path's file.
    constexpr std::uint32_t kFuseStatx = 52;  // newer kernels' statx request, before GETATTR
    EXPECT_LE(added({FUSE_GETATTR, kFuseStatx}), 8);
}

// A condition on the image's full path.
std::string PathIs(const std::string& windowsPath) {
    std::string escaped;
    for (const char c : windowsPath) {
        if (c == '\\' || c == '"') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return R"({"filters": [{"key": "process.path", "condition": "equal", "value": ")" + escaped +
           R"("}]})";
}

// A condition on the file name of the parent's image.
std::string ParentNameIs(const std::string& imageName) {
    return R"({"filters": [{"key": "process.parent.name", "condition": "equal", "value": ")" +
           imageName + R"("}]})";
}

// The kill of an alert: its action and the first message of its status.
std::pair<std::string, std::string> KillOf(const Poco::JSON::Object::Ptr& alert) {
    const auto action = alert->getObject("violationsInfo")->getArray("actionsInfo")->getObject(0);
    const auto status = action->getObject("statusInfo");
    std::string message;
    if (const auto messages = status->getObject("messages")) {
        message = messages->getArray("values")->getObject(0)->getValue<std::string>("message");
    }
    return {action->getValue<std::string>("action"), message};
}

// Inside a pid namespace of its own (the poll serves there): a program that a rule disallows
// by name runs from a file system whose look-ups hang for the agent, so its events are held
// back; it ends, and its pid goes to another program, before they are handed on. It is
// judged as ended (an alert, with nothing to kill); the later program is neither killed nor
// described as it, and is recorded as itself.
TEST_F(ProcessControlOnThisHost, AHeldProcessWhosePidIsTakenIsJudgedAsEndedAndTheLaterOneLives) {
    const auto where = TestUtil::RunInOwnPidNamespace();
    if (where == TestUtil::PidNamespace::Unavailable) GTEST_SKIP() << "no pid namespace here";
    if (where == TestUtil::PidNamespace::Ran) return;

    const std::string heldName = "pcheld-" + RunTag();
    // Torn down at the end of the body, before the fixture waits for the agent's threads.
    TestUtil::HungFuse fuse("/bin/sleep", heldName);
    if (!fuse.Mounted()) GTEST_SKIP() << fuse.Why();
    const auto laterImage = UniqueImage("/bin/sleep", "pclater");
    handler->ApplyProcControlPolicies(
        {RulesPolicy("rules-held", {DisallowRule("r-held", NameIs(heldName))}, *crypto)},
        SettingsPolicy("settings-held", {}), true);
    // The program's own look-ups are answered, the agent's are not.
    fuse.HoldFileLooksOf(::getpid());

    const pid_t held = Spawn(fuse.FilePath(), {"600"});
    ASSERT_GT(held, 0);
    // The look at its file, which its events wait for, has begun.
    ASSERT_TRUE(WaitUntil([&] { return fuse.HeldLooks() > 0; }, 20));
    const auto heldTicks = TestUtil::StartTicksOf(held);
    ASSERT_TRUE(heldTicks);
    ::kill(held, SIGKILL);
    ::waitpid(held, nullptr, 0);
    std::erase(started, held);
    ASSERT_TRUE(TestUtil::WaitForTickAfter(*heldTicks));
    pid_t later = -1;
    for (int attempt = 0; attempt < 20 && later != held; ++attempt) {
        if (later > 0) {  // a thread of this process took the pid first
            ::kill(later, SIGKILL);
            ::waitpid(later, nullptr, 0);
            std::erase(started, later);
        }
        ASSERT_TRUE(TestUtil::SteerNextPid(held));
        later = Spawn(laterImage, {"600"});
        ASSERT_GT(later, 0);
    }
    ASSERT_EQ(later, held);

    ASSERT_TRUE(WaitUntil([&] { return !AlertsFor(held).empty(); }, 20));
    EXPECT_FALSE(Ended(later));
    const auto alerts = AlertsFor(held);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(LowerCase(FirstViolation(alerts[0])->getValue<std::string>("name")),
              LowerCase(heldName));
    EXPECT_EQ(KillOf(alerts[0]),
              std::make_pair(std::string("Kill"), std::string("The process had ended before it "
                                                              "could be terminated.")));
    std::ostringstream text;
    alerts[0]->stringify(text);
    EXPECT_EQ(text.str().find(laterImage.filename().string()), std::string::npos) << text.str();
    // Its own events came after the held one's.
    std::string recorded = "nothing";
    EXPECT_TRUE(WaitUntil(
        [&] {
            QelApp::Process::ProcessStaticInfoMap map;
            mgr->CopyProcessMap(map);
            if (map.count(later) != 0) recorded = map.at(later)->Path();
            return LowerCase(recorded) == LowerCase(WindowsPath(laterImage.string()));
        },
        20))
        << recorded;
}

// The reason the status of an alert's one file gives; empty when the file was described.
std::string FileReason(const Poco::JSON::Object::Ptr& alert) {
    const auto files = alert->getObject("filesInfo")->getObject("files");
    if (files->getValue<int>("count") != 1) return "no file";
    const auto messages =
        files->getArray("values")->getObject(0)->getObject("statusInfo")->getObject("messages");
    if (messages->getValue<int>("count") == 0) return "";
    return messages->getArray("values")->getObject(0)->getValue<std::string>("reason");
}

// Inside a pid namespace of its own (the poll serves there), under an enforced allow list of
// MD5s: a share answers everything but the agent's reads of one file. The program run from
// that file is given up on and killed; then an allowed and a not-allowed program start at
// once from two other files of the share: both are judged on their facts, and the allowed one
// lives (a rule on its name only reports it, so that its judgement shows).
TEST_F(ProcessControlOnThisHost, OneLostReadOnAShareCostsItsOtherFilesNoFacts) {
    const auto where = TestUtil::RunInOwnPidNamespace();
    if (where == TestUtil::PidNamespace::Unavailable) GTEST_SKIP() << "no pid namespace here";
    if (where == TestUtil::PidNamespace::Ran) return;

    const std::string name = "pcshare-" + RunTag();
    // Torn down at the end of the body, before the fixture waits for the agent's threads.
    TestUtil::HungFuse share("/bin/sleep", name, 3, true);
    if (!share.Mounted()) GTEST_SKIP() << share.Why();
    const fs::path stuck = share.FilePath(0);
    const fs::path allowed = share.FilePath(1);
    const fs::path denied = share.FilePath(2);
    const std::string deniedMd5 = Md5Sum(denied);
    PcSettingsSpec spec;
    spec.allowedActive = true;
    spec.allowedBehaviour = "enforce";
    handler->ApplyProcControlPolicies(
        {RulesPolicy(
            "rules-share",
            {AllowRule("stuck", Md5Is(Md5Sum(stuck)), false),
             AllowRule("allowed", Md5Is(Md5Sum(allowed)), false),
             DisallowRule("watch", NameIs(Name(allowed)), "monitor", PcAlert(true, "Low"))},
            *crypto)},
        SettingsPolicy("settings-share", spec), true);
    share.HoldReadsOf(::getpid(), 0);

    const pid_t lost = Spawn(stuck, {"600"});
    ASSERT_GT(lost, 0);
    ASSERT_TRUE(WaitUntil([&] { return Ended(lost) && !AlertsFor(lost).empty(); }, 30));
    EXPECT_GE(share.HeldReads(), 1u);
    EXPECT_EQ(FileReason(AlertsFor(lost).at(0)), QelApp::FileCache::kFileWorkLate);

    const pid_t second = Spawn(allowed, {"600"});
    const pid_t third = Spawn(denied, {"600"});
    ASSERT_GT(second, 0);
    ASSERT_GT(third, 0);
    ASSERT_TRUE(
        WaitUntil([&] { return !AlertsFor(second).empty() && !AlertsFor(third).empty(); }, 30));
    const auto allowedAlert = AlertsFor(second).at(0);
    EXPECT_EQ(Triggers(allowedAlert), std::vector<std::string>{"In Disallowed Proc"});
    EXPECT_EQ(FileReason(allowedAlert), "");
    EXPECT_FALSE(Ended(second));
    const auto deniedAlert = AlertsFor(third).at(0);
    EXPECT_EQ(Triggers(deniedAlert), std::vector<std::string>{"Not in Allowed Proc"});
    EXPECT_EQ(FileReason(deniedAlert), "");
    EXPECT_EQ(deniedAlert->getObject("filesInfo")
                  ->getObject("files")
                  ->getArray("values")
                  ->getObject(0)
                  ->getObject("fileInfo")
                  ->getObject("fingerprint")
                  ->getValue<std::string>("value"),
              deniedMd5);
    EXPECT_TRUE(WaitUntil([&] { return Ended(third); }, 10));
    EXPECT_EQ(AlertsFor(second).size(), 1u);
}

// Servers whose programs are upgraded in place (every way an upgrade puts a new file at the
// path) keep the path they started from, and so do the workers they fork afterwards from
// the old image: an allow rule on that path, enforced, lets them all live. Inside a pid
// namespace of its own, so the enforced allow list judges no process of the host; a process
// started afterwards, which no rule allows, shows that the workers were judged.
TEST_F(ProcessControlOnThisHost, ServersUpgradedInPlaceKeepTheirPathsAndTheirNewWorkers) {
    const auto where = TestUtil::RunInOwnPidNamespace();
    if (where == TestUtil::PidNamespace::Unavailable) GTEST_SKIP() << "no pid namespace here";
    if (where == TestUtil::PidNamespace::Ran) return;

    struct Server {
        fs::path image;
        fs::path go;
        fs::path workerFile;
        pid_t master = 0;
        pid_t worker = 0;
    };
    const auto& upgrades = TestUtil::Upgrades();
    std::vector<Server> servers(upgrades.size());
    const fs::path never = dir / "never";
    ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
    std::vector<std::string> rules;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        auto& server = servers[i];
        server.image = UniqueImage("/bin/sh", "pcserver" + std::to_string(i));
        server.go = dir / ("go" + std::to_string(i));
        server.workerFile = dir / ("worker" + std::to_string(i));
        ASSERT_EQ(::mkfifo(server.go.c_str(), 0600), 0);
        rules.push_back(
            AllowRule("r-" + std::to_string(i), PathIs(WindowsPath(server.image.string())), false));
    }
    const auto sentinel = UniqueImage("/bin/sleep", "pcstranger");
    PcSettingsSpec spec;
    spec.allowedActive = true;
    spec.allowedBehaviour = "enforce";
    handler->ApplyProcControlPolicies({RulesPolicy("rules-upd", rules, *crypto)},
                                      SettingsPolicy("settings-upd", spec), true);

    for (auto& server : servers) {
        // Builtins only: the worker is a fork that never execs, running the server's image.
        server.master = Spawn(server.image, {"-c",
                                             "read line < \"$1\"; { read line < \"$2\"; } & "
                                             "echo $! > \"$3\"; wait",
                                             "server", server.go.string(), never.string(),
                                             server.workerFile.string()});
        ASSERT_GT(server.master, 0);
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
        ASSERT_TRUE(WaitUntil([&] { return Known(servers[i].master); }));
        ASSERT_TRUE(upgrades[i].apply(servers[i].image.string())) << upgrades[i].label;
    }
    for (auto& server : servers) {
        ASSERT_TRUE(WriteGo(server.go));
        ASSERT_TRUE(WaitUntil([&] {
            std::ifstream in(server.workerFile);
            return static_cast<bool>(in >> server.worker) && server.worker > 0;
        }));
        started.push_back(server.worker);
        ASSERT_TRUE(WaitUntil([&] { return Known(server.worker); }));
    }

    const pid_t stranger = Spawn(sentinel, {"300"});
    ASSERT_GT(stranger, 0);
    EXPECT_TRUE(WaitUntil([&] { return Ended(stranger) && !AlertsFor(stranger).empty(); }));
    QelApp::Process::ProcessStaticInfoMap known;
    mgr->CopyProcessMap(known);
    Framework::HostProcess::RunningProcessMap fresh;
    procOps->GetRunningProcesses(fresh, false);
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto& server = servers[i];
        const std::string path = LowerCase(WindowsPath(server.image.string()));
        for (const pid_t pid : {server.master, server.worker}) {
            SCOPED_TRACE(std::string(upgrades[i].label) + (pid == server.worker ? ", worker" : ""));
            EXPECT_FALSE(Ended(pid));
            EXPECT_TRUE(AlertsFor(pid).empty());
            ASSERT_EQ(known.count(pid), 1u);
            EXPECT_EQ(LowerCase(known.at(pid)->Path()), path);
            EXPECT_EQ(known.at(pid)->ImageGeneration(), 0u);  // no exec was handled
            ASSERT_EQ(fresh.count(pid), 1u);
            EXPECT_EQ(LowerCase(fresh.at(pid)->path), path);
        }
    }
}

// Process control with the layer's events from the kernel's connector (where it can be
// had) and from its poll of /proc.
class ProcessControlBySource : public ProcessControlOnThisHost,
                               public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        if (!GetParam()) WinApi::Faults::Inject("ProcessEventConnector", "", 1);
        // Before the monitor subscribes: the interval in force then times the first scan.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (const char* prefix : kWithShortScans) {
            if (name.rfind(std::string(prefix) + "/", 0) == 0) shortScans.emplace();
        }
        ProcessControlOnThisHost::SetUp();
    }
    void TearDown() override {
        ProcessControlOnThisHost::TearDown();
        shortScans.reset();
        WinApi::Faults::Clear();
    }

    // The tests that need whole scans of the host's processes often, not every 60 s.
    static constexpr const char* kWithShortScans[] = {
        "AProgramOnAFileSystemThatStoppedAnsweringHoldsNoJudgementBack",
        "AProgramOnAMountStackedOnAFileSystemThatStoppedAnsweringHoldsNoJudgementBack"};
    struct ShortScans {
        ShortScans() { WinApi::Wmi::SetProcessScanInterval(std::chrono::milliseconds(200)); }
        ~ShortScans() { WinApi::Wmi::SetProcessScanInterval(std::chrono::milliseconds(0)); }
        ShortScans(const ShortScans&) = delete;
        ShortScans& operator=(const ShortScans&) = delete;
    };
    std::optional<ShortScans> shortScans;

    // A high-risk process started now is killed and reported, and so is one started after two
    // whole scans of the host's processes. `never` is a fifo nobody writes.
    void ExpectRiskyKilledAcrossScans(const fs::path& risky, const fs::path& never) {
        const auto killedAndReported = [&] {
            const pid_t pid = Spawn(risky, {"-c", "read line < \"$0\"", never.string()});
            if (pid <= 0) return false;
            if (!WaitUntil([&] { return Ended(pid) && !AlertsFor(pid).empty(); }, 10)) {
                return false;
            }
            return FirstViolation(AlertsFor(pid).at(0))->getValue<std::string>("trigger") ==
                   "High Risk Proc";
        };
        EXPECT_TRUE(killedAndReported());
        const auto scans = WinApi::Wmi::ProcessScansDone();
        EXPECT_TRUE(WaitUntil([&] { return WinApi::Wmi::ProcessScansDone() >= scans + 2; }, 10));
        EXPECT_TRUE(killedAndReported());
    }

    // Processes are judged in turn: once one started now has been judged, so has every
    // process started before it. `sentinel` is high risk; `never` is a fifo nobody writes.
    bool JudgedSince(const fs::path& sentinel, const fs::path& never) {
        const pid_t later = Spawn(sentinel, {"-c", "read line < \"$0\"", never.string()});
        return later > 0 && WaitUntil([&] { return !AlertsFor(later).empty(); });
    }

    // Enforces a policy that kills high-risk processes, with `risky` (and each file of
    // `alsoRisky`) high risk on the server, and waits until trust is held for them and for
    // each file of `good`: judged on trust already held, a process is judged at once.
    void EnforceHighRisk(const std::string& policy, const fs::path& risky,
                         const std::vector<fs::path>& good,
                         const std::vector<fs::path>& alsoRisky = {}) {
        {
            std::ofstream trust(trustFile);
            trust << Md5Sum(risky) << " High Risk\n";
            for (const auto& file : alsoRisky) trust << Md5Sum(file) << " High Risk\n";
        }
        PcSettingsSpec spec;
        spec.trust = TrustControl(Risk(true, "enforce"), Risk(false, "monitor"));
        handler->ApplyProcControlPolicies({}, SettingsPolicy(policy, spec), true);
        std::vector<std::pair<fs::path, QelApp::Trust::RiskCategory>> held{
            {risky, QelApp::Trust::kRiskHigh}};
        for (const auto& file : alsoRisky) held.emplace_back(file, QelApp::Trust::kRiskHigh);
        for (const auto& file : good) held.emplace_back(file, QelApp::Trust::kRiskGood);
        for (const auto& [file, category] : held) {
            const Framework::Crypto::Fingerprint fingerprint{Md5Sum(file),
                                                             Framework::Crypto::kHashTypeMd5};
            trustMgr->RequestTrust(fingerprint);
            ASSERT_TRUE(WaitUntil([&, category = category] {
                const auto trust = trustMgr->GetCachedTrust(fingerprint);
                return trust && trust->category == category;
            }));
        }
    }
};

// A process that puts a high-risk file at its own path and runs that path again with the
// same arguments runs another image: it is judged like any exec, killed and reported once.
TEST_P(ProcessControlBySource, AnotherFileRunAtTheSamePathWithTheSameArgumentsIsJudged) {
    const auto image = UniqueImage("/bin/sh", "pcsame");
    const auto risky = UniqueImage("/bin/sh", "pcswap");
    const fs::path sentinel = dir / "pcsentinel";
    fs::copy_file(risky, sentinel);
    const fs::path go = dir / "go";
    const fs::path never = dir / "never";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
    // The first image must be judged before its file changes (judged late, a process is
    // judged on the image it runs by then).
    ASSERT_NO_FATAL_FAILURE(EnforceHighRisk("settings-same", risky, {image}));
    // Runs its own path again with the very arguments it was started with.
    const std::string script = "read line < \"$1\"; exec \"$0\" -c \"$2\" \"$0\" \"$1\" \"$2\"";
    const pid_t pid = Spawn(image, {"-c", script, image.string(), go.string(), script});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return Known(pid); }));
    ASSERT_TRUE(JudgedSince(sentinel, never));
    ASSERT_TRUE(AlertsFor(pid).empty());
    fs::rename(risky, image);
    ASSERT_TRUE(WriteGo(go));

    EXPECT_TRUE(WaitUntil([&] { return Ended(pid); }));
    ASSERT_TRUE(WaitUntil([&] { return !AlertsFor(pid).empty(); }));
    EXPECT_EQ(FirstViolation(AlertsFor(pid).at(0))->getValue<std::string>("trigger"),
              "High Risk Proc");
    ASSERT_TRUE(JudgedSince(sentinel, never));
    EXPECT_EQ(AlertsFor(pid).size(), 1u);
}

// A process that runs a trusted file, execs a shell that rewrites that very file (same
// inode) with a high-risk program and runs it again with the same arguments runs another
// image, even when no look at the process fell on the shell: it is judged, killed and
// reported once.
TEST_P(ProcessControlBySource, AFileRewrittenInPlaceAndRunAgainWithTheSameArgumentsIsJudged) {
    const auto image = UniqueImage("/bin/sh", "pcinplace");
    const auto risky = UniqueImage("/bin/sh", "pcinplace-risk");
    const fs::path sentinel = dir / "pcsentinel";
    fs::copy_file(risky, sentinel);
    const fs::path go = dir / "go";
    const fs::path never = dir / "never";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(EnforceHighRisk("settings-inplace", risky, {image}));
    // $0: the image, $1: go, $2: the high-risk file, $3: the image's script, $4: the shell's.
    // The image waits for go, then execs the shell, which rewrites the image in place and
    // execs it with the arguments it was started with.
    const std::string imageScript =
        "read line < \"$1\"; exec /bin/sh -c \"$4\" \"$0\" \"$1\" "
        "\"$2\" \"$3\" \"$4\"";
    const std::string shellScript =
        "cat \"$2\" > \"$0\"; exec \"$0\" -c \"$3\" \"$0\" \"$1\" \"$2\" \"$3\" \"$4\"";
    struct stat before {};
    ASSERT_EQ(::stat(image.c_str(), &before), 0);
    const pid_t pid = Spawn(image, {"-c", imageScript, image.string(), go.string(), risky.string(),
                                    imageScript, shellScript});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return Known(pid); }));
    ASSERT_TRUE(JudgedSince(sentinel, never));
    ASSERT_TRUE(AlertsFor(pid).empty());
    ASSERT_TRUE(WriteGo(go));

    EXPECT_TRUE(WaitUntil([&] { return Ended(pid); }));
    ASSERT_TRUE(WaitUntil([&] { return !AlertsFor(pid).empty(); }));
    EXPECT_EQ(FirstViolation(AlertsFor(pid).at(0))->getValue<std::string>("trigger"),
              "High Risk Proc");
    ASSERT_TRUE(JudgedSince(sentinel, never));
    EXPECT_EQ(AlertsFor(pid).size(), 1u);
    // The very file was rewritten, not replaced.
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, before.st_ino);
    EXPECT_EQ(Md5Sum(image), Md5Sum(risky));
}

// The same, where the short-lived program puts the modification time back and the new
// program sets its exec marks to those of the program it replaced (as any process may): it
// is still judged, killed and reported once.
TEST_P(ProcessControlBySource, AFileRewrittenInPlaceWhoseNewProgramSetsTheOldMarksIsJudged) {
    const fs::path state = dir / "marks";
    fs::create_directory(state);
    const fs::path image = state / "pcmarks";
    // Every agent on the host judges every process: programs of this run's own (the same
    // tail on both), or an agent of another run holding the same program high risk (the
    // other event source, run at once) kills this one's process and reports it to its own
    // server, and this run's agent finds nothing left to judge.
    std::string program;
    {
        std::ifstream in(QEL_MARKS_HELPER, std::ios::binary);
        program.assign(std::istreambuf_iterator<char>(in), {});
    }
    program += "\n" + dir.string() + "\n";
    std::ofstream(image, std::ios::binary) << program;
    fs::permissions(image, fs::perms::owner_all);
    // The high-risk program: the same helper, one byte apart.
    std::string variant = program;
    const std::string marker = "qel-marks-helper-variant-0";
    const auto at = variant.find(marker);
    ASSERT_NE(at, std::string::npos);
    variant[at + marker.size() - 1] = '1';
    const fs::path risky = dir / "pcmarks-risk";
    std::ofstream(risky, std::ios::binary) << variant;
    std::ofstream(state / "variant", std::ios::binary) << variant;
    std::ofstream(state / "swapper") << QEL_MARKS_HELPER;
    std::ofstream(state / "mode") << "inplace";
    std::ofstream(state / "forge").put('x');
    ASSERT_EQ(::mkfifo((state / "go").c_str(), 0600), 0);
    const auto sentinel = UniqueImage("/bin/sh", "pcmarks-sentinel");
    const fs::path never = dir / "never";
    ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(EnforceHighRisk("settings-marks", risky, {image}, {sentinel}));

    const pid_t pid = Spawn(image, {state.string()});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return Known(pid) && fs::exists(state / "marks"); }));
    ASSERT_TRUE(JudgedSince(sentinel, never));
    ASSERT_TRUE(AlertsFor(pid).empty());
    ASSERT_TRUE(WriteGo(state / "go"));

    // For a failure: what its programs did ("forged" once the new one set its marks), and
    // how it ended.
    const auto runs = [&] {
        std::ifstream in(state / "runs");
        std::string text(std::istreambuf_iterator<char>(in), {});
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        return text + "ended: code " + std::to_string(info.si_code) + ", status " +
               std::to_string(info.si_status);
    };
    EXPECT_TRUE(WaitUntil([&] { return Ended(pid); })) << runs();
    ASSERT_TRUE(WaitUntil([&] { return !AlertsFor(pid).empty(); })) << runs();
    EXPECT_EQ(FirstViolation(AlertsFor(pid).at(0))->getValue<std::string>("trigger"),
              "High Risk Proc");
    ASSERT_TRUE(JudgedSince(sentinel, never));
    EXPECT_EQ(AlertsFor(pid).size(), 1u);
    EXPECT_EQ(Md5Sum(image), Md5Sum(risky));
}

// One program runs from a file system whose server has stopped answering: high-risk
// processes started elsewhere afterwards are still killed and reported, also after whole
// scans of the host's processes.
TEST_P(ProcessControlBySource, AProgramOnAFileSystemThatStoppedAnsweringHoldsNoJudgementBack) {
    ASSERT_TRUE(shortScans.has_value());
    // Torn down at the end of the body, before the fixture waits for the agent's threads:
    // nothing stays blocked on it.
    TestUtil::HungFuse fuse("/bin/sleep", "pcfuse-hung");
    if (!fuse.Mounted()) GTEST_SKIP() << fuse.Why();
    const auto risky = UniqueImage("/bin/sh", "pcfuse-risk");
    const fs::path never = dir / "never";
    ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(EnforceHighRisk("settings-fuse", risky, {}));

    const pid_t hung = Spawn(fuse.FilePath(), {"600"});
    ASSERT_GT(hung, 0);
    ASSERT_TRUE(WaitUntil([&] { return Known(hung); }, 10));
    fuse.StopAnswering();
    // From here on the test reads /proc and the double only: nothing that may wait on the
    // agent's locks.
    ExpectRiskyKilledAcrossScans(risky, never);
    EXPECT_FALSE(Ended(hung));
    EXPECT_TRUE(AlertsFor(hung).empty());
}

// A shell runs through an overlay whose lower layer is a FUSE mount, and forks once before
// that mount stops answering and once after: high-risk processes started elsewhere
// afterwards are still killed and reported, also after whole scans of the host's processes.
TEST_P(ProcessControlBySource,
       AProgramOnAMountStackedOnAFileSystemThatStoppedAnsweringHoldsNoJudgementBack) {
    ASSERT_TRUE(shortScans.has_value());
    // The forks wait on this pipe and end when the test lets go of its end.
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } readEnd{hold[0]}, writeEnd{hold[1]};
    // Torn down at the end of the body, before the fixture waits for the agent's threads:
    // nothing stays blocked on it.
    TestUtil::HungFuse fuse("/bin/sh", "pcfuse-stacked");
    if (!fuse.Mounted()) GTEST_SKIP() << fuse.Why();
    if (!fuse.StackOverlay()) GTEST_SKIP() << fuse.Why();
    const auto risky = UniqueImage("/bin/sh", "pcfuse-risk");
    const fs::path never = dir / "never";
    const fs::path before = dir / "before";
    const fs::path after = dir / "after";
    for (const auto& fifo : {never, before, after}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(EnforceHighRisk("settings-stacked", risky, {}));

    // Builtins only: the forks never exec, and the shell runs only code it ran before the stop.
    const pid_t shell = Spawn(fuse.OverlayFilePath(),
                              {"-c",
                               "exec 3<&0; read l < \"$0\"; { read l <&3; } & "
                               "read l < \"$1\"; { read l <&3; } & wait",
                               before.string(), after.string()},
                              readEnd.fd);
    ASSERT_GT(shell, 0);
    ASSERT_TRUE(WaitUntil([&] { return Known(shell); }, 10));
    ASSERT_TRUE(WriteGo(before));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto forks = ChildrenOf(shell);
            return forks.size() == 1 && Known(forks[0]);
        },
        10));
    fuse.StopAnswering();
    ASSERT_TRUE(WriteGo(after));
    ASSERT_TRUE(WaitUntil([&] { return ChildrenOf(shell).size() == 2; }, 10));
    // From here on the test reads /proc and the double only: nothing that may wait on the
    // agent's locks.
    ExpectRiskyKilledAcrossScans(risky, never);
    EXPECT_FALSE(Ended(shell));
    EXPECT_TRUE(AlertsFor(shell).empty());
}

// A shell runs from a file system whose look-ups hang for the agent, so its events are held
// back, and at once starts a program from an ordinary directory: that child is judged with the
// shell's image as its parent's, and a rule on the parent's name kills it.
TEST_P(ProcessControlBySource, AChildOfAHeldParentIsJudgedWithItsParentsImage) {
    const std::string shellName = "pcheldsh-" + RunTag();
    // Torn down at the end of the body, before the fixture waits for the agent's threads.
    TestUtil::HungFuse fuse("/bin/sh", shellName);
    if (!fuse.Mounted()) GTEST_SKIP() << fuse.Why();
    const auto childImage = UniqueImage("/bin/sleep", "pcheldchild");
    handler->ApplyProcControlPolicies(
        {RulesPolicy("rules-parent", {DisallowRule("r-parent", ParentNameIs(shellName))}, *crypto)},
        SettingsPolicy("settings-parent", {}), true);
    // The shell's own look-ups are answered, the agent's are not.
    fuse.HoldFileLooksOf(::getpid());

    const pid_t shell = Spawn(fuse.FilePath(), {"-c", "\"$0\" 600 & wait", childImage.string()});
    ASSERT_GT(shell, 0);
    pid_t child = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto children = ChildrenOf(shell);
            if (children.size() == 1) child = children[0];
            return child > 0;
        },
        20));
    // Not among the started: once killed, the shell reaps it and its pid may be another's.
    struct Stop {
        pid_t pid;
        ~Stop() {
            if (!Ended(pid)) ::kill(pid, SIGKILL);
        }
    } stop{child};
    EXPECT_TRUE(WaitUntil([&] { return Ended(child) && !AlertsFor(child).empty(); }, 20));
    ASSERT_FALSE(AlertsFor(child).empty());
    EXPECT_EQ(FirstViolation(AlertsFor(child).at(0))->getValue<std::string>("trigger"),
              "In Disallowed Proc");
    EXPECT_TRUE(AlertsFor(shell).empty());
}

INSTANTIATE_TEST_SUITE_P(Sources, ProcessControlBySource, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Connector" : "Poll"; });

// A process seen as root that drops to nobody is reported as nobody from then on.
TEST(ProcessOwnerOnThisHost, AnAlertCarriesTheAccountTheProcessRunsAsNow) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and nobody";
    const fs::path flag = fs::temp_directory_path() / ("pcowner-" + std::to_string(::getpid()));
    fs::remove(flag);
    const std::string uid = std::to_string(nobody->pw_uid);
    const std::string script = "select(undef, undef, undef, 0.01) until -e $ARGV[0]; $( = $) = " +
                               std::to_string(nobody->pw_gid) + "; $< = $> = " + uid +
                               "; sleep 300";
    std::vector<std::string> args{"/usr/bin/perl", "-e", script, flag.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    ASSERT_TRUE(WaitUntil([&] {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename() ==
               "perl";
    }));

    const auto procOps = Framework::HostProcessWin::MakeProcOps();
    Framework::HostProcess::RunningProcessEntry entry;
    entry.pid = pid;
    entry.path = "C:\\usr\\bin\\perl";
    entry.pathFound = true;
    entry.processInfo = Framework::HostProcessWin::OpenProcessInfo(pid);
    const auto seen = procOps->GetProcessOwnerByInfo(*entry.processInfo);
    ASSERT_EQ(seen.sid, "S-1-5-18");
    Qel::Policy::ProcViolationRecord record;
    record.process = std::make_shared<QelApp::Process::ProcessStaticInfo>(
        std::move(entry), "0", std::make_shared<const Framework::Platfrom::UserInfo>(seen));
    auto violation = std::make_unique<Qel::Policy::ProcViolation>();
    violation->name = "perl";
    violation->action = Qel::Policy::kActionMonitored;
    record.violations.push_back(std::move(violation));

    std::ofstream(flag).close();
    ASSERT_TRUE(WaitUntil([&] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Uid:", 0) == 0) {
                std::istringstream uids(line.substr(4));
                std::string real, effective;
                uids >> real >> effective;
                return effective == uid;
            }
        }
        return false;
    }));
    fs::remove(flag);

    const auto crypto = Framework::Crypto::MakeCryptoOps();
    const auto fileOps = Framework::HostFileWin::MakeFileOps();
    QelApp::FileCache::FileMetaCache cache;
    RecordingLogger logger;
    App::Utils::ResponseStatus status;
    const auto alert = Qel::Policy::MakeProcControlAlert(
        record, false, status, nullptr, {*procOps, *fileOps, *crypto, cache, logger});
    ASSERT_FALSE(alert.isNull());
    const auto owner = alert->getArray("values")
                           ->getObject(0)
                           ->getObject("configuration")
                           ->getObject("processtreeInfo")
                           ->getObject("processes")
                           ->getArray("values")
                           ->getObject(0)
                           ->getObject("processOwner");
    EXPECT_EQ(owner->getObject("userInfo")->getValue<std::string>("name"), nobody->pw_name);
}

}  // namespace
