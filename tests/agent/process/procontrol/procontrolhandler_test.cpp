// The process-control handler over fake processes: evaluation, installs, trust
// answers and the alerts it posts.

#include "agent/process/procontrol/procontrolhandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "agent/process/processinfo/runningimage.h"
#include "framework/file/fileprogress.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/procops/winprocops.h"
#include "framework_app/appmanager/effectgate.h"
#include "tests/agent/mocks/hangingfileops.h"
#include "tests/agent/mocks/mockcryptoops.h"
#include "tests/agent/mocks/mockprocops.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/agent/process/procontrol/handlerdeps.h"
#include "tests/agent/process/procontrol/pcfixtures.h"
#include "tests/support/loggers/testloggers.h"
#include "tests/winapi/testutil/scratchmount.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace {

using namespace Testing;
using Qel::Policy::PolicyInfoPtr;
using QelApp::Process::ProcessStaticInfo;
using QelApp::Process::ProcessStaticInfoPtr;
using ::testing::_;
using ::testing::NiceMock;

bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// An open process whose running image is the file at reported (none when empty: its file
// was replaced or removed), the record's own path while that file is still there.
class ImageInfo : public Framework::HostProcess::IProcessPlatformInfo {
public:
    ImageInfo(std::int64_t pid, std::string reported) : pid(pid), reported(std::move(reported)) {}
    bool HasProcessHandle() const override { return true; }
    const std::int64_t pid;
    const std::string reported;
};

// The same until it ends: it can then no longer be asked, and its image is had only as the
// file at its path while that is the file it ran.
class EndingInfo : public ImageInfo {
public:
    using ImageInfo::ImageInfo;
    std::atomic<bool> ended{false};
};

// Answers from a table of fingerprint value -> category; a held fetch waits for Release.
class TableTrustService : public Qel::Trust::TrustMgrServiceOpsInterface {
public:
    void FetchTrust(const QelApp::Trust::FingerprintSet& fingerprints,
                    QelApp::Trust::TrustMap& answers) override {
        std::unique_lock lock(mutex);
        ++fetches;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
        for (const auto& fingerprint : fingerprints) {
            const auto it = table.find(fingerprint.value);
            if (it == table.end()) continue;
            auto info = std::make_shared<QelApp::Trust::TrustInfo>();
            info->category = it->second;
            answers[fingerprint] = info;
        }
    }
    void Set(const std::string& value, QelApp::Trust::RiskCategory category) {
        std::lock_guard lock(mutex);
        table[value] = category;
    }
    void Hold(bool on) {
        std::lock_guard lock(mutex);
        hold = on;
        cv.notify_all();
    }
    int Fetches() {
        std::lock_guard lock(mutex);
        return fetches;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, QelApp::Trust::RiskCategory> table;
    bool hold = false;
    int fetches = 0;
};

// Whatever way a test with a handler of its own leaves: what holds its reads is let go, the
// work that passed ends, and only then does the handler go.
class FinishOnExit {
public:
    FinishOnExit(std::function<void()> letGo, QelApp::FileCache::FileWork& work,
                 std::unique_ptr<Qel::Policy::ProControlHandler>& handler)
        : letGo_(std::move(letGo)), work_(work), handler_(handler) {}
    ~FinishOnExit() {
        letGo_();
        work_.WaitIdle(std::chrono::seconds(30));
        handler_.reset();
    }
    FinishOnExit(const FinishOnExit&) = delete;
    FinishOnExit& operator=(const FinishOnExit&) = delete;

private:
    std::function<void()> letGo_;
    QelApp::FileCache::FileWork& work_;
    std::unique_ptr<Qel::Policy::ProControlHandler>& handler_;
};

class ProControlHandlerTest : public ::testing::Test, public HandlerDeps {
protected:
    void SetUp() override {
        // A parameterised test's name holds a '/': one folder, not a folder in another.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir = std::filesystem::temp_directory_path() /
              ("procontrol-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::create_directories(dir);
        ON_CALL(procOps, KillProcessByInfo(_, _))
            .WillByDefault(
                [this](const Framework::HostProcess::IProcessPlatformInfo& info, bool tree) {
                    std::lock_guard lock(mutex);
                    const auto* open = dynamic_cast<const PidInfo*>(&info);
                    kills.push_back(open != nullptr ? open->pid : -1);
                    EXPECT_TRUE(tree);
                });
        trustMgr = std::make_unique<Qel::Trust::TrustMgr>(*app, trustService);
        handler = std::make_unique<Qel::Policy::ProControlHandler>(
            *app, logger, procOps, networkOps, *fileOps, *crypto, cache, *trustMgr, rest.rest);
        trustMgr->AddTrustObserver(*handler);
    }
    void TearDown() override {
        trustService.Hold(false);
        app->RequestAppExit();
        std::set<std::string> running;
        EXPECT_TRUE(WaitUntil([&] {
            running.clear();
            return app->AllThreadsExited(running);
        }));
        handler.reset();
        trustMgr.reset();
        // File jobs may outlive their judgement; they reach the fixture's cache.
        EXPECT_TRUE(cache.Work(QelApp::FileCache::FileWorkUser::ProcessControl)
                        .WaitIdle(std::chrono::seconds(60)));
        std::filesystem::remove_all(dir);
    }

    // A file in the test's directory, by its Windows path.
    std::string Image(const std::string& name, const std::string& content) {
        const auto host = dir / name;
        std::ofstream(host) << content;
        return WinApi::Utf16To8(WinApi::FromHostPath(host.string()));
    }

    // An open process that names its pid, so that kills can be told apart.
    struct PidInfo : HandleInfo {
        explicit PidInfo(std::int64_t id) : pid(id) {}
        const std::int64_t pid;
    };

    ProcessStaticInfoPtr Process(
        std::int64_t pid, const std::string& path, bool valid = true,
        std::shared_ptr<Framework::HostProcess::IProcessPlatformInfo> info = nullptr) {
        Framework::HostProcess::RunningProcessEntry entry;
        entry.processInfo = info != nullptr ? std::move(info) : std::make_shared<PidInfo>(pid);
        entry.pid = pid;
        entry.parentPid = 1;
        entry.path = path;
        entry.pathFound = valid;
        return std::make_shared<ProcessStaticInfo>(std::move(entry), std::to_string(pid), nullptr);
    }

    // Processes made with ImageInfo tell where their running image is, and their kills are
    // recorded by pid.
    void TrackImages() {
        ON_CALL(procOps, KillProcessByInfo(_, _))
            .WillByDefault(
                [this](const Framework::HostProcess::IProcessPlatformInfo& info, bool tree) {
                    const auto* image = dynamic_cast<const ImageInfo*>(&info);
                    std::lock_guard lock(mutex);
                    kills.push_back(image != nullptr ? image->pid : -1);
                    EXPECT_TRUE(tree);
                });
        ON_CALL(procOps, IsRunningImageByInfo(_, _))
            .WillByDefault([](const Framework::HostProcess::IProcessPlatformInfo& info,
                              const std::string& path) {
                const auto* image = dynamic_cast<const ImageInfo*>(&info);
                if (image == nullptr) throw std::runtime_error("Process handle is not present.");
                return !image->reported.empty() && image->reported == path;
            });
    }

    // An open process whose image is still the file at its path.
    ProcessStaticInfoPtr Running(std::int64_t pid, const std::string& path) {
        return Process(pid, path, true, std::make_shared<ImageInfo>(pid, path));
    }

    // A process of an image file as read at its exec (its real device and inode), or of a
    // volume of the test's choosing.
    ProcessStaticInfoPtr OnItsFile(std::int64_t pid, const std::string& path,
                                   std::shared_ptr<ImageInfo> info,
                                   std::optional<std::uint64_t> volume = std::nullopt) {
        struct stat file {};
        EXPECT_EQ(::stat(WinApi::ToHostPath(path).c_str(), &file), 0);
        Framework::HostProcess::RunningProcessEntry entry;
        entry.processInfo = std::move(info);
        entry.pid = pid;
        entry.parentPid = 1;
        entry.path = path;
        entry.pathFound = true;
        entry.imageFile = Framework::HostProcess::ImageFileId{
            volume.value_or(static_cast<std::uint64_t>(file.st_dev)),
            static_cast<std::uint64_t>(file.st_ino)};
        return std::make_shared<ProcessStaticInfo>(std::move(entry), std::to_string(pid), nullptr);
    }

    // Processes made with EndingInfo are asked as ImageInfo ones until they end; then only
    // the file at their path, while it is the one read at their exec, is their image.
    void TrackEndingImages() {
        TrackImages();
        ON_CALL(procOps, IsRunningImageByInfo(_, _))
            .WillByDefault([](const Framework::HostProcess::IProcessPlatformInfo& info,
                              const std::string& path) {
                const auto* image = dynamic_cast<const ImageInfo*>(&info);
                const auto* ending = dynamic_cast<const EndingInfo*>(&info);
                if (image == nullptr || (ending != nullptr && ending->ended)) {
                    throw std::runtime_error("The process cannot be asked.");
                }
                return !image->reported.empty() && image->reported == path;
            });
        ON_CALL(procOps, OpenRunningImageByInfo(_, _, _))
            .WillByDefault(
                [this](const Framework::HostProcess::IProcessPlatformInfo& info,
                       const std::string& path,
                       const std::optional<Framework::HostProcess::ImageFileId>& recorded)
                    -> std::optional<Framework::HostProcess::RunningImageFile> {
                    const auto* ending = dynamic_cast<const EndingInfo*>(&info);
                    if (ending != nullptr && ending->ended) {
                        if (!recorded) throw Framework::HostProcess::ProcessEndedError("ended");
                        return Framework::HostProcessWin::OpenImageFileById(path, *recorded);
                    }
                    if (!procOps.IsRunningImageByInfo(info, path)) return std::nullopt;
                    return Framework::HostProcess::RunningImageFile{path, nullptr};
                });
    }

    std::optional<Poco::JSON::Object::Ptr> AlertOf(std::int64_t pid) {
        for (const auto& alert : Alerts()) {
            if (AlertPid(alert) == pid) return alert;
        }
        return std::nullopt;
    }

    bool Killed(std::int64_t pid) {
        const auto killed = Kills();
        return std::find(killed.begin(), killed.end(), pid) != killed.end();
    }

    // The status reason of the one file an alert lists; empty when it lists none or its
    // file was described.
    static std::string FileReason(const Poco::JSON::Object::Ptr& alert) {
        const auto files = alert->getObject("filesInfo")->getObject("files");
        const int count = files->getValue<int>("count");
        if (count != 1) return "lists " + std::to_string(count) + " files";
        const auto messages =
            files->getArray("values")->getObject(0)->getObject("statusInfo")->getObject("messages");
        if (messages->getValue<int>("count") == 0) return "";
        return messages->getArray("values")->getObject(0)->getValue<std::string>("reason");
    }

    std::string Md5(const std::string& path) {
        return crypto->GetFileMd5(path, Framework::Crypto::kHashTypeMd5).value;
    }

    // Delivers the processes and the end of the initial collection, then installs.
    void Start(const std::vector<ProcessStaticInfoPtr>& processes,
               const std::vector<PolicyInfoPtr>& rules, const PolicyInfoPtr& settings) {
        for (const auto& process : processes) {
            handler->OnProcessNotification(
                std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(process));
        }
        handler->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
        handler->ApplyProcControlPolicies(rules, settings, true);
    }

    std::vector<std::int64_t> Kills() {
        std::lock_guard lock(mutex);
        return kills;
    }

    // The configuration of each alert posted so far.
    std::vector<Poco::JSON::Object::Ptr> Alerts() {
        std::vector<Poco::JSON::Object::Ptr> alerts;
        for (const auto& post : rest.Posts()) {
            if (post.path != "/api/sensor/lumivane/alerts") continue;
            const auto value = post.data->getArray("values")->getObject(0);
            alerts.push_back(value->getObject("configuration"));
        }
        return alerts;
    }
    std::vector<Poco::JSON::Object::Ptr> WaitForAlerts(std::size_t count) {
        EXPECT_TRUE(WaitUntil([&] { return Alerts().size() >= count; }));
        return Alerts();
    }

    // The pids the kill in an alert names as what the process started before it was judged.
    static std::vector<std::int64_t> KilledWithIt(const Poco::JSON::Object::Ptr& alert) {
        return Testing::KilledWithIt(alert).value_or(std::vector<std::int64_t>{});
    }

    static std::int64_t AlertPid(const Poco::JSON::Object::Ptr& alert) {
        return alert->getObject("process")->getValue<std::int64_t>("pid");
    }
    static Poco::JSON::Object::Ptr Violation(const Poco::JSON::Object::Ptr& alert,
                                             unsigned index = 0) {
        return alert->getObject("violationsInfo")
            ->getObject("violations")
            ->getArray("values")
            ->getObject(index);
    }

    // A handler of its own, with the judgement bound given, whose reads of the files at
    // `path` keep answering, slowly, until `release` is set (at the latest when it goes).
    struct Trickling {
        Trickling(ProControlHandlerTest& test, const std::string& path,
                  std::chrono::milliseconds bound,
                  std::function<std::chrono::steady_clock::time_point()> clock = nullptr)
            : slow(test.fileOps, "", gate),
              handler(std::make_unique<Qel::Policy::ProControlHandler>(
                  *test.app, test.logger, test.procOps, test.networkOps, slow, *test.crypto, cache,
                  *test.trustMgr, test.rest.rest, bound, std::move(clock))),
              finish([release = release] { *release = true; }, work, handler) {
            slow.SlowDown(path, release);
        }
        Qel::Policy::ProControlHandler* operator->() { return handler.get(); }

        std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<Gate> gate = std::make_shared<Gate>();
        HangingFileOps slow;
        QelApp::FileCache::FileMetaCache cache;
        QelApp::FileCache::FileWork& work =
            cache.Work(QelApp::FileCache::FileWorkUser::ProcessControl);
        std::unique_ptr<Qel::Policy::ProControlHandler> handler;
        FinishOnExit finish;  // last: it goes first
    };

    QelApp::FileCache::FileMetaCache cache;
    TableTrustService trustService;
    RecordingRest rest;
    std::unique_ptr<Qel::Trust::TrustMgr> trustMgr;
    std::unique_ptr<Qel::Policy::ProControlHandler> handler;
    std::mutex mutex;
    std::vector<std::int64_t> kills;
};

// The rule checks of one install, each process alone in its row: what is killed and
// what each alert says.
TEST_F(ProControlHandlerTest, RulesAndControlsDecideKillsAndViolations) {
    const auto tool = Process(11, Image("tool.exe", "t"));
    const auto quiet = Process(12, Image("quiet.exe", "q"));
    const auto watched = Process(13, Image("watched.exe", "w"));
    const auto trusted = Process(14, Image("trusted.exe", "x"));
    const auto other = Process(15, Image("other.exe", "o"));
    const auto rules = RulesPolicy(
        "rules-a",
        {DisallowRule("1", NameIs("tool.exe")),
         DisallowRule("2", NameIs("quiet.exe"), "enforce", PcAlert(false, "High")),
         DisallowRule("3", NameIs("watched.exe"), "monitor", PcAlert(true, "Low", "Watch list")),
         DisallowRule("4", NameIs("trusted.exe")), AllowRule("5", NameIs("trusted.exe"), true),
         AllowRule("6", NameIs("tool.exe"), false), AllowRule("7", NameIs("quiet.exe"), false),
         AllowRule("8", NameIs("watched.exe"), false)},
        *crypto);
    PcSettingsSpec spec;
    spec.allowedActive = true;  // monitor: other.exe is not in an allowed rule
    const auto settings = SettingsPolicy("settings-a", spec);
    Start({tool, quiet, watched, trusted, other}, {rules}, settings);

    // Kills happen inside the install.
    EXPECT_EQ(Kills(), (std::vector<std::int64_t>{11, 12}));
    auto alerts = WaitForAlerts(3);
    ASSERT_EQ(alerts.size(), 3u);
    // Alerts of different processes come in no set order.
    std::sort(alerts.begin(), alerts.end(),
              [](const auto& a, const auto& b) { return AlertPid(a) < AlertPid(b); });

    EXPECT_EQ(AlertPid(alerts[0]), 11);
    const auto killed = Violation(alerts[0]);
    EXPECT_EQ(killed->getValue<std::string>("trigger"), "In Disallowed Proc");
    EXPECT_EQ(killed->getValue<std::string>("action"), "Kill");
    EXPECT_EQ(killed->getValue<std::string>("name"), "tool.exe");
    EXPECT_EQ(killed->getValue<std::string>("severity"), "High");
    const auto policies =
        killed->getObject("context")->getObject("policyInfo")->getObject("policies");
    ASSERT_EQ(policies->getValue<int>("count"), 1);
    const auto policy = policies->getArray("values")->getObject(0);
    EXPECT_EQ(policy->getValue<std::string>("id"), "rules-a");
    EXPECT_EQ(policy->getValue<std::string>("versionId"), "rules-a-v");
    EXPECT_EQ(policy->getValue<int>("revision"), 4);
    EXPECT_EQ(policy->getValue<std::string>("sid"), "snap-1");
    EXPECT_EQ(policy->getValue<std::string>("type"), "Process Control Rules");
    EXPECT_EQ(policy->getObject("ruleInfo")->getValue<std::string>("id"), "1");
    EXPECT_EQ(policy->getObject("ruleInfo")->getValue<std::string>("name"), "rule 1");
    const auto actions = alerts[0]->getObject("violationsInfo")->getArray("actionsInfo");
    ASSERT_EQ(actions->size(), 1u);
    EXPECT_EQ(actions->getObject(0)->getValue<std::string>("action"), "Kill");
    EXPECT_EQ(actions->getObject(0)->getObject("statusInfo")->getValue<std::string>("status"),
              "successful");

    EXPECT_EQ(AlertPid(alerts[1]), 13);
    EXPECT_EQ(Violation(alerts[1])->getValue<std::string>("action"), "Monitored");
    EXPECT_EQ(Violation(alerts[1])->getValue<std::string>("name"), "Watch list");

    // Not in an allowed rule, under a monitoring allowed control: the settings policy.
    EXPECT_EQ(AlertPid(alerts[2]), 15);
    const auto notAllowed = Violation(alerts[2]);
    EXPECT_EQ(notAllowed->getValue<std::string>("trigger"), "Not in Allowed Proc");
    EXPECT_EQ(notAllowed->getValue<std::string>("action"), "Monitored");
    const auto settingsPolicy = notAllowed->getObject("context")
                                    ->getObject("policyInfo")
                                    ->getObject("policies")
                                    ->getArray("values")
                                    ->getObject(0);
    EXPECT_EQ(settingsPolicy->getValue<std::string>("type"), "Process Control Settings");
    EXPECT_FALSE(settingsPolicy->has("ruleInfo"));
    for (const auto& post : rest.Posts()) EXPECT_TRUE(KeysSortedOnTheWire(post.body));
}

TEST_F(ProControlHandlerTest, ForceMonitorReportsBothPoliciesAndKillsNothing) {
    const auto tool = Process(21, Image("tool.exe", "t"));
    const auto rules = RulesPolicy(
        "rules-b", {DisallowRule("1", NameIs("tool.exe")), DisallowRule("2", NameIs("tool.exe"))},
        *crypto);
    PcSettingsSpec spec;
    spec.disallowedBehaviour = "force-monitor";
    Start({tool}, {rules}, SettingsPolicy("settings-b", spec));

    const auto alerts = WaitForAlerts(1);
    EXPECT_TRUE(Kills().empty());
    const auto violations = alerts[0]->getObject("violationsInfo")->getObject("violations");
    ASSERT_EQ(violations->getValue<int>("count"), 2);
    for (unsigned i = 0; i < 2; ++i) {
        const auto violation = Violation(alerts[0], i);
        EXPECT_EQ(violation->getValue<std::string>("action"), "Monitored");
        EXPECT_EQ(violation->getValue<std::string>("severity"), "Low");  // the control's alert
        const auto values = violation->getObject("context")
                                ->getObject("policyInfo")
                                ->getObject("policies")
                                ->getArray("values");
        ASSERT_EQ(values->size(), 2u);
        EXPECT_EQ(values->getObject(0)->getObject("ruleInfo")->getValue<std::string>("id"),
                  std::to_string(i + 1));
        EXPECT_EQ(values->getObject(1)->getValue<std::string>("id"), "settings-b");
    }
    const auto actions = alerts[0]->getObject("violationsInfo")->getArray("actionsInfo");
    ASSERT_EQ(actions->size(), 1u);
    EXPECT_EQ(actions->getObject(0)->getValue<std::string>("action"), "Monitored");
}

// Without a settings policy every control is inactive: nothing is judged, nothing fails.
TEST_F(ProControlHandlerTest, WithoutSettingsNothingIsKilledOrReported) {
    const auto tool = Process(31, Image("tool.exe", "t"));
    const auto rules = RulesPolicy("rules-c", {DisallowRule("1", NameIs("tool.exe"))}, *crypto);
    Start({tool}, {rules}, nullptr);
    handler->ApplyProcControlPolicies({}, nullptr, false);
    EXPECT_TRUE(Kills().empty());

    // Evaluated on arrival without settings, or by the install after it: killed once.
    const auto late = Process(32, Image("tool.exe", "t"));
    handler->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(late));
    handler->ApplyProcControlPolicies({rules}, SettingsPolicy("settings-c", {}), false);
    ASSERT_TRUE(WaitUntil([&] { return Kills().size() >= 2; }));
    auto killed = Kills();
    std::sort(killed.begin(), killed.end());
    EXPECT_EQ(killed, (std::vector<std::int64_t>{31, 32}));
    EXPECT_EQ(WaitForAlerts(2).size(), 2u);
    EXPECT_TRUE(logger.Lines().empty());
}

// A notification is handled with the record as it is then: the creation of a process that
// has exec'd since sees the new image, and the exec's own notification has nothing new to
// judge. A later image is judged again.
TEST_F(ProControlHandlerTest, EachImageOfAProcessIsJudgedOnce) {
    const auto rules = RulesPolicy("rules-e", {DisallowRule("1", NameIs("tool.exe"))}, *crypto);
    Start({}, {rules}, SettingsPolicy("settings-e", {}));
    const auto notify = [&](const ProcessStaticInfoPtr& process, bool exec) {
        if (exec) {
            handler->OnProcessNotification(
                std::make_unique<Qel::Process::ProcMgrPostExecRequest>(process));
        } else {
            handler->OnProcessNotification(
                std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(process));
        }
    };
    const auto shell = Process(41, Image("sh.exe", "s"));
    shell->SetImage(Image("tool.exe", "t"), true, nullptr);
    notify(shell, false);
    notify(shell, true);
    // Notifications are handled in order: the next kill shows the earlier were handled.
    notify(Process(42, Image("tool.exe", "t")), false);
    ASSERT_TRUE(WaitUntil([&] { return Kills().size() >= 2; }));
    EXPECT_EQ(Kills(), (std::vector<std::int64_t>{41, 42}));

    shell->SetImage(Image("tool.exe", "t"), true, std::make_shared<std::string>("tool.exe -x"));
    notify(shell, true);
    ASSERT_TRUE(WaitUntil([&] { return Kills().size() >= 3; }));
    EXPECT_EQ(Kills(), (std::vector<std::int64_t>{41, 42, 41}));
    EXPECT_EQ(WaitForAlerts(3).size(), 3u);
}

TEST_F(ProControlHandlerTest, EnforcedAllowedControlNeedsAnActiveAllowRule) {
    const auto tool = Process(41, Image("tool.exe", "t"));
    Start({tool}, {}, nullptr);
    PcSettingsSpec enforce;
    enforce.allowedActive = true;
    enforce.allowedBehaviour = "enforce";
    const auto settings = SettingsPolicy("settings-d", enforce);
    const auto inactiveOnly = RulesPolicy(
        "rules-d",
        {AllowRule("1", NameIs("tool.exe"), true, false), DisallowRule("2", NameIs("tool.exe"))},
        *crypto);
    try {
        handler->ApplyProcControlPolicies({inactiveOnly}, settings, false);
        ADD_FAILURE() << "installed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Allowed rules cannot be empty when Process Allowed Control is enabled with "
                  "Enforce mode in the Process Control Settings. Add one or more Allowed rules "
                  "and retry.");
    }
    EXPECT_TRUE(Kills().empty());

    // One active always-allow rule is enough; the process it allows is spared.
    const auto allowing =
        RulesPolicy("rules-e", {AllowRule("1", NameIs("tool.exe"), true)}, *crypto);
    handler->ApplyProcControlPolicies({allowing}, settings, false);
    EXPECT_TRUE(Kills().empty());
    const auto stranger = Process(42, Image("stranger.exe", "s"));
    handler->OnProcessNotification(
        std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(stranger));
    EXPECT_TRUE(WaitUntil([&] { return Kills() == std::vector<std::int64_t>{42}; }));
    const auto alerts = WaitForAlerts(1);
    EXPECT_EQ(Violation(alerts[0])->getValue<std::string>("trigger"), "Not in Allowed Proc");
    EXPECT_EQ(Violation(alerts[0])->getValue<std::string>("action"), "Kill");
}

// A rule whose evaluation fails does not match: the install completes, the other rules
// work, and each install warns once for that rule.
TEST_F(ProControlHandlerTest, ARuleThatFailsDoesNotMatchAndWarnsOncePerInstall) {
    const auto first = Process(51, Image("tool.exe", "t"));
    const auto second = Process(52, Image("tool.exe", "t"));
    const std::string networkFilter =
        R"({"filters": [{"key": "process.network.serverport", "condition": "csequal",
            "value": "8080-8090"}]})";
    const auto rules = RulesPolicy(
        "rules-f", {DisallowRule("1", networkFilter), DisallowRule("2", NameIs("tool.exe"))},
        *crypto);
    const auto settings = SettingsPolicy("settings-f", {});
    Start({first, second}, {rules}, settings);
    EXPECT_EQ(Kills(), (std::vector<std::int64_t>{51, 52}));
    const auto warnings = [&] {
        int n = 0;
        for (const auto& line : logger.Lines()) {
            n += line.level == "WARNING" && line.tag == "PROC_CONTROL_POLICY" &&
                 line.message.find("'rule 1' (1)") != std::string::npos &&
                 line.message.find("connection table unreadable") != std::string::npos;
        }
        return n;
    };
    EXPECT_EQ(warnings(), 1);
    handler->ApplyProcControlPolicies({rules}, settings, false);
    EXPECT_EQ(warnings(), 2);
    const auto alerts = WaitForAlerts(4);
    for (const auto& alert : alerts) {
        EXPECT_EQ(
            alert->getObject("violationsInfo")->getObject("violations")->getValue<int>("count"), 1);
    }
}

// The risk setting of the category the trust manager learns, for the image's MD5.
TEST_F(ProControlHandlerTest, TrustAnswersKillTheRiskyImageAndSpareTheGoodOne) {
    TrackImages();
    const auto riskyPath = Image("risky.exe", "risky image");
    const auto goodPath = Image("good.exe", "good image");
    const auto risky = crypto->GetFileMd5(riskyPath, Framework::Crypto::kHashTypeMd5);
    const auto good = crypto->GetFileMd5(goodPath, Framework::Crypto::kHashTypeMd5);
    trustService.Set(risky.value, QelApp::Trust::kRiskHigh);
    trustService.Set(good.value, QelApp::Trust::kRiskGood);
    PcSettingsSpec spec;
    spec.trust = TrustControl(Risk(true, "enforce"), Risk(true, "monitor"));
    Start({Running(61, riskyPath), Running(62, goodPath), Process(63, "risky.exe", false)}, {},
          SettingsPolicy("settings-g", spec));

    EXPECT_TRUE(WaitUntil([&] { return Kills() == std::vector<std::int64_t>{61}; }));
    const auto alerts = WaitForAlerts(1);
    EXPECT_EQ(AlertPid(alerts[0]), 61);
    EXPECT_EQ(Violation(alerts[0])->getValue<std::string>("trigger"), "High Risk Proc");
    EXPECT_EQ(Violation(alerts[0])->getValue<std::string>("severity"), "Critical");

    // Once both answers are cached, the next install judges both at once, without the server.
    ASSERT_TRUE(WaitUntil(
        [&] { return trustMgr->GetCachedTrust(risky) && trustMgr->GetCachedTrust(good); }));
    const int fetches = trustService.Fetches();
    handler->ApplyProcControlPolicies({}, SettingsPolicy("settings-g", spec), false);
    EXPECT_EQ(Kills(), (std::vector<std::int64_t>{61, 61}));
    EXPECT_EQ(trustService.Fetches(), fetches);
    EXPECT_EQ(WaitForAlerts(2).size(), 2u);
}

// A later install judges the stored processes again: one still running is killed and
// reported again, one that ended since its kill (its exit not yet heard of) is not.
TEST_F(ProControlHandlerTest, ALaterInstallJudgesAgainOnlyTheProcessesStillRunning) {
    const auto path = Image("tool.exe", "t");
    const auto endedInfo = std::make_shared<HandleInfo>();
    const auto ended = Process(81, path, true, endedInfo);
    const auto running = Process(82, path, true, std::make_shared<HandleInfo>());
    ON_CALL(procOps, KillProcessByInfo(_, _))
        .WillByDefault([this](const Framework::HostProcess::IProcessPlatformInfo& info, bool) {
            std::lock_guard lock(mutex);
            kills.push_back(info.HasProcessHandle() ? 1 : 0);
        });
    const auto rules = RulesPolicy("rules-k", {DisallowRule("1", NameIs("tool.exe"))}, *crypto);
    const auto settings = SettingsPolicy("settings-k", {});
    Start({ended, running}, {rules}, settings);
    ASSERT_EQ(Kills().size(), 2u);
    ASSERT_EQ(WaitForAlerts(2).size(), 2u);

    ON_CALL(procOps, HasProcessExitedByInfo(::testing::Ref(*endedInfo)))
        .WillByDefault(::testing::Return(true));
    handler->ApplyProcControlPolicies({rules}, settings, false);
    EXPECT_EQ(Kills().size(), 3u);
    // The running one's alert is the last; none for the ended one came before it.
    const auto alerts = WaitForAlerts(3);
    ASSERT_EQ(alerts.size(), 3u);
    std::vector<std::int64_t> pids;
    for (const auto& alert : alerts) pids.push_back(AlertPid(alert));
    // The first install's two come in either order.
    std::sort(pids.begin(), pids.begin() + 2);
    EXPECT_EQ(pids, (std::vector<std::int64_t>{81, 82, 82}));
}

// A stopping agent acts on no judgement, neither kill nor alert: the next agent on the
// install judges in its place. A new run acts again.
TEST_F(ProControlHandlerTest, OnceTheAgentStopsNothingIsKilledOrReportedUntilANewRun) {
    struct Reopen {
        ~Reopen() { App::Utils::OpenEffectGate(); }
    } reopen;
    const auto tool = Process(86, Image("tool.exe", "t"));
    const auto rules = RulesPolicy("rules-s", {DisallowRule("1", NameIs("tool.exe"))}, *crypto);
    const auto settings = SettingsPolicy("settings-s", {});
    App::Utils::CloseEffectGate();
    Start({tool}, {rules}, settings);
    EXPECT_TRUE(Kills().empty());

    App::Utils::OpenEffectGate();
    handler->ApplyProcControlPolicies({rules}, settings, false);
    EXPECT_EQ(Kills(), (std::vector<std::int64_t>{86}));
    const auto alerts = WaitForAlerts(1);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(AlertPid(alerts[0]), 86);
}

// A trust answer that arrives after an install that always allows the process must
// not be judged with the settings of the evaluation before it.
TEST_F(ProControlHandlerTest, AnAlwaysAllowMatchDiscardsTheEarlierEvaluation) {
    TrackImages();
    const auto path = Image("risky.exe", "risky image");
    const auto sentinelPath = Image("sentinel.exe", "sentinel image");
    for (const auto& image : {path, sentinelPath}) {
        trustService.Set(crypto->GetFileMd5(image, Framework::Crypto::kHashTypeMd5).value,
                         QelApp::Trust::kRiskHigh);
    }
    trustService.Hold(true);
    PcSettingsSpec spec;
    spec.trust = TrustControl(Risk(true, "enforce"), Risk(false, "monitor"));
    Start({Running(71, path), Running(72, sentinelPath)}, {}, SettingsPolicy("settings-h", spec));
    ASSERT_TRUE(WaitUntil([&] { return trustService.Fetches() >= 1; }));

    spec.allowedActive = true;
    const auto allowing =
        RulesPolicy("rules-h", {AllowRule("1", NameIs("risky.exe"), true)}, *crypto);
    handler->ApplyProcControlPolicies({allowing}, SettingsPolicy("settings-i", spec), false);
    trustService.Hold(false);

    // The answers are judged in process order, so the sentinel's kill comes last.
    ASSERT_TRUE(WaitUntil([&] { return !Kills().empty() && Kills().back() == 72; }));
    EXPECT_EQ(Kills(), (std::vector<std::int64_t>{72}));
}

// The file at a process's path that is no longer its running image (replaced, removed, or a
// record without an open process) lends it neither its fingerprint nor its file facts: no
// trust is asked for it, nothing is killed on its category, and the alert lists no file.
TEST_F(ProControlHandlerTest, AFileThatIsNotTheRunningImageLendsItNoFacts) {
    TrackImages();
    const auto path = Image("tool.exe", "risky image");
    trustService.Set(crypto->GetFileMd5(path, Framework::Crypto::kHashTypeMd5).value,
                     QelApp::Trust::kRiskHigh);
    PcSettingsSpec spec;
    spec.trust = TrustControl(Risk(true, "enforce"), Risk(true, "enforce"));
    const auto rules = RulesPolicy(
        "rules-r", {DisallowRule("1", NameIs("tool.exe"), "monitor", PcAlert(true, "Low"))},
        *crypto);
    const auto replaced = Process(91, path, true, std::make_shared<ImageInfo>(91, ""));
    const auto moved = Process(92, path, true, std::make_shared<ImageInfo>(92, "C:\\OTHER.EXE"));
    const auto unopened = Process(93, path);
    Start({replaced, moved, unopened}, {rules}, SettingsPolicy("settings-r", spec));

    const auto alerts = WaitForAlerts(3);
    for (const auto& alert : alerts) {
        EXPECT_EQ(Violation(alert)->getValue<std::string>("trigger"), "In Disallowed Proc");
        EXPECT_EQ(alert->getObject("filesInfo")->getObject("files")->getValue<int>("count"), 0)
            << AlertPid(alert);
    }
    EXPECT_EQ(trustService.Fetches(), 0);
    EXPECT_TRUE(Kills().empty());

    // The same file as a running image is judged on its fingerprint and described.
    const auto running = Running(94, path);
    handler->OnProcessNotification(
        std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(running));
    EXPECT_TRUE(WaitUntil([&] { return Kills() == std::vector<std::int64_t>{94}; }));
    const auto last = WaitForAlerts(4).back();
    EXPECT_EQ(AlertPid(last), 94);
    EXPECT_EQ(last->getObject("filesInfo")->getObject("files")->getValue<int>("count"), 1);
}

// A process whose image lies where the file system stopped answering is judged after one
// short deadline on what can be told without its file, and so are the processes after it;
// its alert is still posted and says the file did not answer.
TEST_F(ProControlHandlerTest, AnImageWhoseFileSystemDoesNotAnswerHoldsNoJudgementBack) {
    TrackImages();
    // A file system of its own: one that stops answering holds no other file back.
    TestUtil::ScratchMount mount(dir / "hung");
    if (!mount.Mounted()) GTEST_SKIP() << mount.Why();
    const auto slow = Image("hung/slow.exe", "slow image");
    const auto other = Image("hung/other.exe", "other image");
    const auto bad = Image("bad.exe", "bad image");
    const std::string heldPrefix =
        WinApi::Utf16To8(WinApi::FromHostPath((dir / "hung").string())) + "\\";
    auto gate = std::make_shared<Gate>();
    HangingFileOps hanging(fileOps, heldPrefix, gate);
    QelApp::FileCache::FileMetaCache shortCache(
        QelApp::FileCache::MakeHostFileStampOps(),
        QelApp::FileCache::FileWorkOptions{std::chrono::milliseconds(200)});
    Qel::Trust::TrustMgr localTrust(*app, trustService);
    auto local = std::make_unique<Qel::Policy::ProControlHandler>(
        *app, logger, procOps, networkOps, hanging, *crypto, shortCache, localTrust, rest.rest);
    std::thread applier;
    // The install returns once the gate opens.
    FinishOnExit finish(
        [&] {
            gate->Open();
            if (applier.joinable()) applier.join();
        },
        shortCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl), local);

    const auto rules =
        RulesPolicy("rules-h",
                    {DisallowRule("1", R"({"filters": [{"key": "process.file.size", "condition": )"
                                       R"("greaterthan", "value": 0}]})"),
                     DisallowRule("2", NameIs("slow.exe"))},
                    *crypto);
    for (const auto& process : {Running(71, slow), Running(72, other), Running(73, bad)}) {
        local->OnProcessNotification(
            std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(process));
    }
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    const auto settings = SettingsPolicy("settings-h", PcSettingsSpec{});
    applier = std::thread([&] { local->ApplyProcControlPolicies({rules}, settings, true); });

    // Judged while the file system still does not answer: 71 by its name, 73 by its size;
    // 72 is told by neither.
    std::vector<std::int64_t> killed;
    EXPECT_TRUE(WaitUntil([&] {
        killed = Kills();
        std::sort(killed.begin(), killed.end());
        return killed == std::vector<std::int64_t>{71, 73};
    }));
    std::vector<Poco::JSON::Object::Ptr> alerts;
    ASSERT_TRUE(WaitUntil([&] {
        alerts = Alerts();
        return alerts.size() >= 2;
    }));
    EXPECT_GE(gate->Waiting(), 1);
    int described = 0;
    for (const auto& alert : alerts) {
        if (AlertPid(alert) != 71) continue;
        ++described;
        const auto file =
            alert->getObject("filesInfo")->getObject("files")->getArray("values")->getObject(0);
        const auto message =
            file->getObject("statusInfo")->getObject("messages")->getArray("values")->getObject(0);
        EXPECT_EQ(message->getValue<std::string>("message"), "Failed to check if file exists.");
        EXPECT_EQ(message->getValue<std::string>("reason"),
                  "The file system of the file did not answer in time.");
    }
    EXPECT_EQ(described, 1);
}

// A process that ends while its image is still being read is judged on its facts once they
// come: its violation is reported once, and the alert says it had ended before the kill.
TEST_F(ProControlHandlerTest, AProcessThatEndsBeforeItsFactsComeIsStillReported) {
    TrackImages();
    const auto path = Image("brief.exe", "brief image");
    const auto release = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<Gate>();
    HangingFileOps slow(fileOps, "", gate);
    slow.SlowDown(path, release);
    QelApp::FileCache::FileMetaCache localCache;
    auto& work = localCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl);
    auto local = std::make_unique<Qel::Policy::ProControlHandler>(
        *app, logger, procOps, networkOps, slow, *crypto, localCache, *trustMgr, rest.rest);
    FinishOnExit finish([&] { *release = true; }, work, local);
    ON_CALL(procOps, KillProcessByInfo(_, _))
        .WillByDefault([](const Framework::HostProcess::IProcessPlatformInfo&, bool) {
            throw Framework::HostProcess::ProcessEndedError("The process had already ended.");
        });
    const auto md5 = crypto->GetFileMd5(path, Framework::Crypto::kHashTypeMd5).value;
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies(
        {RulesPolicy("rules-e", {DisallowRule("deny", Md5Is(md5))}, *crypto)},
        SettingsPolicy("settings-e", PcSettingsSpec{}), true);

    const auto brief = Running(81, path);
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(brief));
    ASSERT_TRUE(WaitUntil([&] { return work.Running() == 1; }));
    // Handled before the answer, which comes only once the read is let go.
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrExitRequest>(brief));
    release->store(true);

    const auto alerts = WaitForAlerts(1);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(AlertPid(alerts[0]), 81);
    EXPECT_EQ(Violation(alerts[0])->getValue<std::string>("trigger"), "In Disallowed Proc");
    const auto kill = alerts[0]->getObject("violationsInfo")->getArray("actionsInfo")->getObject(0);
    EXPECT_EQ(kill->getValue<std::string>("action"), "Kill");
    EXPECT_EQ(kill->getObject("statusInfo")
                  ->getObject("messages")
                  ->getArray("values")
                  ->getObject(0)
                  ->getValue<std::string>("message"),
              "The process had ended before it could be terminated.");
    ASSERT_TRUE(work.WaitIdle(std::chrono::seconds(20)));
    EXPECT_EQ(Alerts().size(), 1u);
}

// An allowed program that ends before its queued read begins is judged on the file at its
// path while that is the file it ran: it is allowed by its MD5 and not reported. Once another
// file was renamed over its path, it is judged as a read that did not answer, and its alert
// says so.
TEST_F(ProControlHandlerTest,
       AProgramThatEndsBeforeItsReadBeginsIsJudgedOnItsFileWhileItIsItsImage) {
    TrackEndingImages();
    struct Case {
        const char* label;
        bool replaced;
        std::int64_t pid;
    };
    for (const Case c : {Case{"kept", false, 101}, Case{"replaced", true, 111}}) {
        SCOPED_TRACE(c.label);
        const std::string tag = c.label;
        const auto blockerPath = Image("blocker-" + tag + ".exe", "blocker of " + tag);
        const auto path = Image("brief-" + tag + ".exe", "brief image " + tag);
        const auto otherPath = Image("other-" + tag + ".exe", "not allowed " + tag);
        auto gate = std::make_shared<Gate>();
        HangingFileOps held(fileOps, blockerPath, gate);
        // One read at a time on the file system of both images, never given up meanwhile.
        QelApp::FileCache::FileMetaCache localCache(
            QelApp::FileCache::MakeHostFileStampOps(),
            QelApp::FileCache::FileWorkOptions{std::chrono::seconds(60), 1});
        auto& work = localCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl);
        auto local = std::make_unique<Qel::Policy::ProControlHandler>(
            *app, logger, procOps, networkOps, held, *crypto, localCache, *trustMgr, rest.rest);
        OpenOnExit<QelApp::FileCache::FileWork> release(*gate, work);
        PcSettingsSpec spec;
        spec.allowedActive = true;
        spec.allowedBehaviour = "enforce";
        local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
        local->ApplyProcControlPolicies(
            {RulesPolicy("rules-" + tag,
                         {AllowRule("brief", Md5Is(Md5(path)), false),
                          AllowRule("blocker", Md5Is(Md5(blockerPath)), false)},
                         *crypto)},
            SettingsPolicy("settings-" + tag, spec), true);
        const auto notify = [&](const ProcessStaticInfoPtr& process) {
            local->OnProcessNotification(
                std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(process));
        };
        // Processes on a volume of their own, not allowed: each one killed tells that the
        // notifications before it were handled, and the answers that came before its own.
        const auto handledSoFar = [&](std::int64_t pid) {
            notify(OnItsFile(pid, otherPath, std::make_shared<ImageInfo>(pid, otherPath), 9));
            return WaitUntil([&] { return Killed(pid); });
        };

        notify(OnItsFile(c.pid, blockerPath, std::make_shared<ImageInfo>(c.pid, blockerPath)));
        ASSERT_TRUE(WaitUntil([&] { return gate->Waiting() == 1; }));
        const auto info = std::make_shared<EndingInfo>(c.pid + 1, path);
        const auto brief = OnItsFile(c.pid + 1, path, info);
        notify(brief);
        // It ends while its read waits behind the blocker's.
        info->ended = true;
        if (c.replaced) {
            const auto host = WinApi::ToHostPath(path);
            std::ofstream(host + ".new") << "another program";
            std::filesystem::rename(host + ".new", host);
        }
        local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrExitRequest>(brief));
        ASSERT_TRUE(handledSoFar(c.pid + 2));
        EXPECT_EQ(gate->Waiting(), 1);
        gate->Open();
        ASSERT_TRUE(work.WaitIdle(std::chrono::seconds(20)));
        ASSERT_TRUE(handledSoFar(c.pid + 3));
        ASSERT_TRUE(WaitUntil([&] { return AlertOf(c.pid + 3).has_value(); }));

        EXPECT_FALSE(Killed(c.pid));
        const auto alert = AlertOf(c.pid + 1);
        if (!c.replaced) {
            EXPECT_FALSE(alert.has_value());
            EXPECT_FALSE(Killed(c.pid + 1));
            continue;
        }
        ASSERT_TRUE(alert.has_value());
        EXPECT_EQ(Violation(*alert)->getValue<std::string>("trigger"), "Not in Allowed Proc");
        EXPECT_EQ(FileReason(*alert), QelApp::FileCache::kFileWorkLate);
    }
}

// A read that keeps answering, slowly, past the judgement bound is judged as a read that did
// not answer: an allowed program is reported and killed, its alert saying that its file was
// still being read. The read goes on while the process is held, and stops once it has ended.
TEST_F(ProControlHandlerTest, AReadStillGoingAtTheJudgementBoundIsJudgedAsNotAnswered) {
    TrackImages();
    const auto path = Image("trickle.exe", "trickling image");
    Trickling local(*this, path, std::chrono::milliseconds(300));
    PcSettingsSpec spec;
    spec.allowedActive = true;
    spec.allowedBehaviour = "enforce";
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies(
        {RulesPolicy("rules-b", {AllowRule("allow", Md5Is(Md5(path)), false)}, *crypto)},
        SettingsPolicy("settings-b", spec), true);

    const auto trickling = Running(121, path);
    local->OnProcessNotification(
        std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(trickling));
    std::optional<Poco::JSON::Object::Ptr> alert;
    ASSERT_TRUE(WaitUntil([&] { return (alert = AlertOf(121)).has_value(); }));
    EXPECT_EQ(Violation(*alert)->getValue<std::string>("trigger"), "Not in Allowed Proc");
    EXPECT_EQ(FileReason(*alert), Qel::Policy::kImageReadPastBound);
    EXPECT_TRUE(Killed(121));
    EXPECT_EQ(local.work.Running(), 1u) << "the read past the bound was stopped";
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrExitRequest>(trickling));
    // Its process ended: nothing of it is left at work, though its file still answers slowly.
    EXPECT_TRUE(local.work.WaitIdle(std::chrono::seconds(20)));
    EXPECT_FALSE(local.release->load());
}

// A program denied by its md5, whose read passes the bound, is judged at the bound as a read
// that did not answer (reported as not allowed, monitored), and judged again when its facts
// come: its md5 kills it then, and the first judgement's violation is not reported again.
TEST_F(ProControlHandlerTest, AProgramDeniedByItsMd5WhoseReadPassesTheBoundIsKilledOnItsFacts) {
    TrackImages();
    const auto path = Image("denied.exe", "denied image");
    Trickling local(*this, path, std::chrono::milliseconds(300));
    PcSettingsSpec spec;
    spec.allowedActive = true;  // monitor
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies(
        {RulesPolicy("rules-d",
                     {AllowRule("allow", Md5Is(std::string(32, '0')), false),
                      DisallowRule("deny", Md5Is(Md5(path)))},
                     *crypto)},
        SettingsPolicy("settings-d", spec), true);
    const auto alertsOf = [&](std::int64_t pid) {
        std::vector<Poco::JSON::Object::Ptr> of;
        for (const auto& alert : Alerts()) {
            if (AlertPid(alert) == pid) of.push_back(alert);
        }
        return of;
    };

    local->OnProcessNotification(
        std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(Running(151, path)));
    ASSERT_TRUE(WaitUntil([&] { return alertsOf(151).size() == 1; }));
    const auto first = alertsOf(151)[0];
    EXPECT_EQ(Violation(first)->getValue<std::string>("trigger"), "Not in Allowed Proc");
    EXPECT_EQ(Violation(first)->getValue<std::string>("action"), "Monitored");
    EXPECT_EQ(FileReason(first), Qel::Policy::kImageReadPastBound);
    EXPECT_FALSE(Killed(151));

    local.release->store(true);
    ASSERT_TRUE(WaitUntil([&] { return Killed(151) && alertsOf(151).size() == 2; }));
    const auto second = alertsOf(151)[1];
    EXPECT_EQ(second->getObject("violationsInfo")->getObject("violations")->getValue<int>("count"),
              1);
    EXPECT_EQ(Violation(second)->getValue<std::string>("trigger"), "In Disallowed Proc");
    EXPECT_EQ(FileReason(second), "");
    ASSERT_TRUE(local.work.WaitIdle(std::chrono::seconds(20)));
    EXPECT_EQ(alertsOf(151).size(), 2u);
    EXPECT_EQ(Kills(), (std::vector<std::int64_t>{151}));
}

// A program that runs its own file again, unchanged, waits on the read under way for it, so a
// rule on its md5 is judged however often it does so: before the bound, and once the read
// went past it (the runs after that judgement then judged at their own bound as a read that
// did not answer). A file changed meanwhile is read anew.
TEST_F(ProControlHandlerTest, AProgramThatRunsItsFileAgainUnchangedKeepsItsReadUnderWay) {
    TrackImages();
    const auto path = Image("loop.exe", "looping image");
    const auto sentinelPath = Image("sentinel.exe", "sentinel image");
    std::atomic<int> opens{0};  // reads of the looping program's image begun
    ON_CALL(procOps, OpenRunningImageByInfo(_, _, _))
        .WillByDefault([&](const Framework::HostProcess::IProcessPlatformInfo& info,
                           const std::string& image,
                           const std::optional<Framework::HostProcess::ImageFileId>&)
                           -> std::optional<Framework::HostProcess::RunningImageFile> {
            if (image == path) ++opens;
            if (!procOps.IsRunningImageByInfo(info, image)) return std::nullopt;
            return Framework::HostProcess::RunningImageFile{image, nullptr};
        });
    struct stat file {};
    ASSERT_EQ(::stat(WinApi::ToHostPath(path).c_str(), &file), 0);
    const auto ran = [&](std::uint64_t stamp) {
        return Framework::HostProcess::ImageFileId{static_cast<std::uint64_t>(file.st_dev),
                                                   static_cast<std::uint64_t>(file.st_ino), 0,
                                                   stamp};
    };
    PcSettingsSpec spec;
    spec.allowedActive = true;  // monitor: a judgement as a read that did not answer shows
    const auto rules = RulesPolicy(
        "rules-l",
        {AllowRule("none", Md5Is(std::string(32, '0')), false),
         DisallowRule("md5", Md5Is(Md5(path))), DisallowRule("sentinel", NameIs("sentinel.exe"))},
        *crypto);
    const auto settings = SettingsPolicy("settings-l", spec);

    for (const bool pastTheBound : {false, true}) {
        SCOPED_TRACE(pastTheBound ? "past the bound" : "within the bound");
        opens = 0;
        Trickling local(*this, path,
                        pastTheBound ? std::chrono::milliseconds(300) : std::chrono::minutes(1));
        local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
        local->ApplyProcControlPolicies({rules}, settings, true);
        const auto notify = [&](auto request) { local->OnProcessNotification(std::move(request)); };
        // A sentinel killed tells that the notifications before it were handled.
        std::int64_t sentinel = pastTheBound ? 450 : 400;
        const auto handledSoFar = [&] {
            ++sentinel;
            notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(
                Running(sentinel, sentinelPath)));
            return WaitUntil([&] { return Killed(sentinel); });
        };
        const std::int64_t pid = pastTheBound ? 311 : 301;
        // The triggers of each alert of the looping program.
        const auto alerts = [&] {
            std::vector<std::string> triggers;
            for (const auto& alert : Alerts()) {
                if (AlertPid(alert) != pid) continue;
                const auto count = alert->getObject("violationsInfo")
                                       ->getObject("violations")
                                       ->getValue<unsigned>("count");
                std::string all;
                for (unsigned i = 0; i < count; ++i) {
                    all +=
                        (i == 0 ? "" : "+") + Violation(alert, i)->getValue<std::string>("trigger");
                }
                triggers.push_back(all);
            }
            return triggers;
        };

        // Its exec read the file's stamp too.
        const auto looping = OnItsFile(pid, path, std::make_shared<ImageInfo>(pid, path));
        looping->SetImage(path, true, nullptr, ran(7));
        notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(looping));
        ASSERT_TRUE(WaitUntil([&] { return opens.load() == 1; }));
        if (pastTheBound) {
            ASSERT_TRUE(WaitUntil([&] { return alerts().size() == 1; }));
        }
        for (int again = 0; again < 3; ++again) {
            looping->SetImage(path, true, nullptr, ran(7));
            notify(std::make_unique<Qel::Process::ProcMgrPostExecRequest>(looping));
        }
        ASSERT_TRUE(handledSoFar());
        const auto execsHandled = std::chrono::steady_clock::now();
        EXPECT_EQ(opens.load(), 1) << "a run of the same file again started a new read";
        if (pastTheBound) {
            // The runs after the first judgement count from their own notification: judged
            // once their bound passed, still on no facts.
            EXPECT_TRUE(WaitUntil([&] {
                return std::chrono::steady_clock::now() >
                       execsHandled + std::chrono::milliseconds(600);
            }));
            EXPECT_TRUE(WaitUntil([&] { return alerts().size() >= 2u; }));
            for (const auto& triggers : alerts()) EXPECT_EQ(triggers, "Not in Allowed Proc");
        } else {
            EXPECT_TRUE(alerts().empty()) << ::testing::PrintToString(alerts());
        }
        // The one read, of the image it runs now, judges it on its facts: what a judgement as
        // a read that did not answer reported is not reported again.
        local.release->store(true);
        ASSERT_TRUE(WaitUntil([&] { return Killed(pid); }));
        const std::string last =
            pastTheBound ? "In Disallowed Proc" : "Not in Allowed Proc+In Disallowed Proc";
        EXPECT_TRUE(WaitUntil([&] { return !alerts().empty() && alerts().back() == last; }))
            << ::testing::PrintToString(alerts());
        // Changed since: another file for its facts.
        looping->SetImage(path, true, nullptr, ran(8));
        notify(std::make_unique<Qel::Process::ProcMgrPostExecRequest>(looping));
        EXPECT_TRUE(WaitUntil([&] { return opens.load() == 2; }));
    }
}

// A file whose facts read did not answer is not read again for an alert, whatever the alert
// is of: that process, another process of the file judged on facts read before, or one
// judged later without reading any. Each alert says the file did not answer.
TEST_F(ProControlHandlerTest, AFileWhoseFactsReadDidNotAnswerIsNotReadAgainForAnAlert) {
    TrackImages();
    const auto path = Image("lost.exe", "lost image");
    auto gate = std::make_shared<Gate>();
    HangingFileOps hanging(fileOps, "", gate);
    QelApp::FileCache::FileMetaCache localCache(
        QelApp::FileCache::MakeHostFileStampOps(),
        QelApp::FileCache::FileWorkOptions{std::chrono::milliseconds(150)});
    auto& work = localCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl);
    auto local = std::make_unique<Qel::Policy::ProControlHandler>(
        *app, logger, procOps, networkOps, hanging, *crypto, localCache, *trustMgr, rest.rest);
    FinishOnExit finish([&] { gate->Open(); }, work, local);
    const auto byName = DisallowRule("name", NameIs("lost.exe"), "monitor", PcAlert(true, "Low"));
    // Matches nothing; it has the file's facts read.
    const auto byMd5 = DisallowRule("md5", Md5Is(std::string(32, '0')));
    const auto rules = RulesPolicy("rules-1", {byName, byMd5}, *crypto);
    const auto settings = SettingsPolicy("settings-1", {});
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies({rules}, settings, true);
    const auto notify = [&](std::int64_t pid) {
        local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(
            OnItsFile(pid, path, std::make_shared<ImageInfo>(pid, path))));
    };
    const auto alerts = [&](std::int64_t pid) {
        std::vector<Poco::JSON::Object::Ptr> of;
        for (const auto& alert : Alerts()) {
            if (AlertPid(alert) == pid) of.push_back(alert);
        }
        return of;
    };

    // Read while the file answers, and described.
    notify(141);
    ASSERT_TRUE(WaitUntil([&] { return alerts(141).size() == 1; }));
    EXPECT_EQ(FileReason(alerts(141)[0]), "");
    // Then it stops answering: another process's read of it is given up.
    hanging.HoldAlso(path);
    notify(142);
    ASSERT_TRUE(WaitUntil([&] { return alerts(142).size() == 1; }));
    EXPECT_EQ(FileReason(alerts(142)[0]), QelApp::FileCache::kFileWorkLate);
    const int passes = gate->Passes();

    // Judged again on what was read of each: neither alert reads the file.
    local->ApplyProcControlPolicies({rules}, settings, false);
    ASSERT_TRUE(WaitUntil([&] { return alerts(141).size() == 2 && alerts(142).size() == 2; }));
    EXPECT_EQ(FileReason(alerts(141)[1]), QelApp::FileCache::kFileWorkLate);
    EXPECT_EQ(FileReason(alerts(142)[1]), QelApp::FileCache::kFileWorkLate);
    // Rules that read no file fact: a third process of the file is judged by its name alone.
    local->ApplyProcControlPolicies({RulesPolicy("rules-2", {byName}, *crypto)}, settings, false);
    notify(143);
    ASSERT_TRUE(WaitUntil([&] { return alerts(143).size() == 1; }));
    EXPECT_EQ(FileReason(alerts(143)[0]), QelApp::FileCache::kFileWorkLate);
    EXPECT_EQ(gate->Passes(), passes);
}

// Under an enforced allow list of MD5s, a program whose read sticks is given up on and killed.
// Then an allowed and a not-allowed program start at once from two other files of its file
// system: the first one's read probes the file system, and the second one's waits for the
// probe's answer, which the test holds: the allowed one is not judged until it lets it go.
// Then both are judged on their facts, the allowed one as soon as the probe answers while the
// probe reads on slowly, and the allowed one lives (a rule on its name only reports it, so
// that its judgement shows). The work's clock moves when the test says.
TEST_F(ProControlHandlerTest, TwoProgramsStartedAtOnceBesideAStuckReadAreJudgedOnTheirFacts) {
    TrackImages();
    const auto stuckPath = Image("stuck.exe", "stuck image");
    const auto deniedPath = Image("denied.exe", "denied image");
    const auto allowedPath = Image("allowed.exe", "allowed image");
    const auto sentinelPath = Image("sentinel.exe", "sentinel image");
    auto gate = std::make_shared<Gate>();
    auto probeGate = std::make_shared<Gate>();
    const auto release = std::make_shared<std::atomic<bool>>(false);
    // The probe's first call waits for its gate, then it reads on slowly.
    HangingFileOps troubled(std::make_shared<HangingFileOps>(fileOps, stuckPath, gate), deniedPath,
                            probeGate);
    troubled.SlowDown(deniedPath, release);
    auto now = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
    QelApp::FileCache::FileWorkOptions options{std::chrono::milliseconds(200)};
    options.clock = [now] {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now->load()));
    };
    // On that clock the jobs queued behind the probe wait for its answer as long as it takes.
    options.probeWait = std::chrono::seconds(60);
    QelApp::FileCache::FileMetaCache localCache(QelApp::FileCache::MakeHostFileStampOps(), options);
    auto& work = localCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl);
    auto local = std::make_unique<Qel::Policy::ProControlHandler>(
        *app, logger, procOps, networkOps, troubled, *crypto, localCache, *trustMgr, rest.rest);
    FinishOnExit finish(
        [&] {
            gate->Open();
            probeGate->Open();
            *release = true;
        },
        work, local);
    PcSettingsSpec spec;
    spec.allowedActive = true;
    spec.allowedBehaviour = "enforce";
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies(
        {RulesPolicy(
            "rules-s",
            {AllowRule("stuck", Md5Is(Md5(stuckPath)), false),
             AllowRule("allowed", Md5Is(Md5(allowedPath)), false),
             DisallowRule("watch", NameIs("allowed.exe"), "monitor", PcAlert(true, "Low"))},
            *crypto)},
        SettingsPolicy("settings-s", spec), true);
    // One file system for the three, the sentinel on another.
    const auto notify = [&](std::int64_t pid, const std::string& path,
                            std::optional<std::uint64_t> volume = std::nullopt) {
        local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(
            OnItsFile(pid, path, std::make_shared<ImageInfo>(pid, path), volume)));
    };
    const auto triggers = [](const Poco::JSON::Object::Ptr& alert) {
        std::vector<std::string> all;
        const auto values =
            alert->getObject("violationsInfo")->getObject("violations")->getArray("values");
        for (std::size_t i = 0; i < values->size(); ++i) {
            all.push_back(values->getObject(i)->getValue<std::string>("trigger"));
        }
        return all;
    };

    notify(161, stuckPath);
    ASSERT_TRUE(gate->WaitForPasses(1));
    // Its read has been taken and reads nothing: past the stall bound it is given up.
    *now += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(1)).count();
    work.Watch();
    ASSERT_TRUE(WaitUntil([&] { return Killed(161) && AlertOf(161).has_value(); }));
    EXPECT_EQ(FileReason(*AlertOf(161)), QelApp::FileCache::kFileWorkLate);
    EXPECT_EQ(gate->Waiting(), 1);

    notify(162, deniedPath);
    ASSERT_TRUE(probeGate->WaitForPasses(1));
    notify(163, allowedPath);
    // Not allowed either: once it is killed and its alert posted, all three were handled.
    notify(164, sentinelPath, 9);
    ASSERT_TRUE(WaitUntil([&] { return Killed(164); }));
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    EXPECT_FALSE(AlertOf(163).has_value()) << "judged before the probe answered";
    EXPECT_FALSE(Killed(163)) << "judged before the probe answered";
    EXPECT_FALSE(Killed(162));

    probeGate->Open();
    std::optional<Poco::JSON::Object::Ptr> allowed;
    ASSERT_TRUE(WaitUntil([&] { return (allowed = AlertOf(163)).has_value(); }))
        << "not judged once the probe answered";
    EXPECT_EQ(triggers(*allowed), std::vector<std::string>{"In Disallowed Proc"});
    EXPECT_EQ(FileReason(*allowed), "");
    release->store(true);

    std::optional<Poco::JSON::Object::Ptr> denied;
    ASSERT_TRUE(WaitUntil([&] { return (denied = AlertOf(162)).has_value() && Killed(162); }));
    EXPECT_EQ(triggers(*denied), std::vector<std::string>{"Not in Allowed Proc"});
    EXPECT_EQ(FileReason(*denied), "");
    EXPECT_FALSE(Killed(163));
}

// Reads that trickle on without end hold every slot of a file system's lane of process
// control's file work (one at once, the others once they have waited their turn for the stall
// bound), until the test ends.
struct LaneHolder {
    LaneHolder(QelApp::FileCache::FileWork& work, QelApp::FileCache::FilePlace place)
        : work(work), place(std::move(place)) {}
    ~LaneHolder() {
        *release = true;
        work.WaitIdle(std::chrono::seconds(30));
    }
    void Hold(int reads) {
        for (int i = 0; i < reads; ++i) {
            work.Start(
                place,
                [release = release, reading = reading] {
                    ++*reading;
                    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                    while (!*release && std::chrono::steady_clock::now() < bound) {
                        Framework::HostFile::NoteFileProgress();
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                    return 0;
                },
                [](QelApp::FileCache::FileWork::Outcome<int>&) {});
        }
    }
    QelApp::FileCache::FileWork& work;
    const QelApp::FileCache::FilePlace place;
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> reading = std::make_shared<std::atomic<int>>(0);
};

// The md5 an alert's file record carries; empty when it lists no file or none.
std::string AlertMd5(const Poco::JSON::Object::Ptr& alert) {
    const auto files = alert->getObject("filesInfo")->getObject("files")->getArray("values");
    if (files->size() != 1) return "";
    const auto info = files->getObject(0)->getObject("fileInfo");
    return info->has("fingerprint") ? info->getObject("fingerprint")->getValue<std::string>("value")
                                    : "";
}

// An alert's file is described from what its judgement read, and what that lacks is read in a
// job that waits its turn at most the stall bound: a program whose file system has every slot
// held by reads that trickle on is reported within that bound, with the facts read and a
// record that says its file system was busy; a program on another file system is reported
// meanwhile, its file described whole.
TEST_F(ProControlHandlerTest, AnAlertWaitsOnNoOtherProgramsFileAndAtMostTheStallBoundForATurn) {
    TrackImages();
    const auto busyPath = Image("busy.exe", "busy image");
    const auto otherPath = Image("other.exe", "other image");
    constexpr auto kStall = std::chrono::seconds(2);
    QelApp::FileCache::FileMetaCache localCache(QelApp::FileCache::MakeHostFileStampOps(),
                                                QelApp::FileCache::FileWorkOptions{kStall, 1});
    auto& work = localCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl);
    auto local = std::make_unique<Qel::Policy::ProControlHandler>(
        *app, logger, procOps, networkOps, *fileOps, *crypto, localCache, *trustMgr, rest.rest);
    const auto busy = OnItsFile(161, busyPath, std::make_shared<ImageInfo>(161, busyPath));
    LaneHolder lane(work, QelApp::Process::ImagePlace(busyPath, busy->GetImage().file));
    FinishOnExit finish([&] { *lane.release = true; }, work, local);
    // Its file system is taken by the trickling reads as soon as it has been judged.
    ON_CALL(procOps, KillProcessByInfo(_, _))
        .WillByDefault([&](const Framework::HostProcess::IProcessPlatformInfo& info, bool) {
            const auto* image = dynamic_cast<const ImageInfo*>(&info);
            {
                std::lock_guard lock(mutex);
                kills.push_back(image != nullptr ? image->pid : -1);
            }
            if (image != nullptr && image->pid == 161) lane.Hold(3);
        });
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies({RulesPolicy("rules-q",
                                                 {DisallowRule("busy", Md5Is(Md5(busyPath))),
                                                  DisallowRule("other", Md5Is(Md5(otherPath)))},
                                                 *crypto)},
                                    SettingsPolicy("settings-q", {}), true);

    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(busy));
    ASSERT_TRUE(WaitUntil([&] { return Killed(161); }));
    const auto killedAt = std::chrono::steady_clock::now();
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(
        OnItsFile(162, otherPath, std::make_shared<ImageInfo>(162, otherPath), 7)));
    std::optional<Poco::JSON::Object::Ptr> other;
    ASSERT_TRUE(WaitUntil([&] { return (other = AlertOf(162)).has_value(); }));
    EXPECT_EQ(FileReason(*other), "");
    EXPECT_EQ(AlertMd5(*other), Md5(otherPath));

    std::optional<Poco::JSON::Object::Ptr> held;
    ASSERT_TRUE(WaitUntil([&] { return (held = AlertOf(161)).has_value(); }));
    EXPECT_LE(std::chrono::steady_clock::now() - killedAt, kStall + std::chrono::seconds(20));
    EXPECT_EQ(FileReason(*held), Qel::Policy::kImageFileBusy);
    EXPECT_EQ(AlertMd5(*held), Md5(busyPath)) << "not described from what its judgement read";
    EXPECT_TRUE(WaitUntil([&] { return lane.reading->load() == 3; }));
    EXPECT_EQ(Alerts().size(), 2u);
}

// An alert whose file read has had its turn and then reads on slowly holds no other program's
// alert: the first program's alert read trickles on, without end until the test lets it go,
// while a second program's alert, on the same file system, is posted. The first one's is
// posted, its file described, once its read ends.
TEST_F(ProControlHandlerTest, AnAlertReadThatHadItsTurnAndReadsSlowlyHoldsNoOtherProgramsAlert) {
    TrackImages();
    const auto slowPath = Image("slow.exe", "slow image");
    const auto quickPath = Image("quick.exe", "quick image");
    Trickling local(*this, slowPath, Qel::Policy::kJudgementBound);
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    // Rules on names: the judgements read no file, the alerts read each whole.
    local->ApplyProcControlPolicies({RulesPolicy("rules-t",
                                                 {DisallowRule("slow", NameIs("slow.exe")),
                                                  DisallowRule("quick", NameIs("quick.exe"))},
                                                 *crypto)},
                                    SettingsPolicy("settings-t", {}), true);
    const auto notify = [&](std::int64_t pid, const std::string& path) {
        local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(
            OnItsFile(pid, path, std::make_shared<ImageInfo>(pid, path))));
    };

    notify(171, slowPath);
    ASSERT_TRUE(WaitUntil([&] { return Killed(171) && local.work.Running() == 1; }));
    notify(172, quickPath);
    std::optional<Poco::JSON::Object::Ptr> quick;
    ASSERT_TRUE(WaitUntil([&] { return (quick = AlertOf(172)).has_value(); }))
        << "held behind the alert of another program whose file reads slowly";
    EXPECT_EQ(FileReason(*quick), "");
    EXPECT_EQ(AlertMd5(*quick), Md5(quickPath));
    EXPECT_FALSE(AlertOf(171).has_value());

    *local.release = true;
    std::optional<Poco::JSON::Object::Ptr> slow;
    ASSERT_TRUE(WaitUntil([&] { return (slow = AlertOf(171)).has_value(); }));
    EXPECT_EQ(FileReason(*slow), "");
    EXPECT_EQ(AlertMd5(*slow), Md5(slowPath));
}

// A stop posts the alerts decided before it whose files are still waiting for a turn to be
// read, within its bound, their records saying the file system was busy; also once the
// agent's threads have left. Those the server does not take by the bound are logged, one line
// each with its process and rule.
TEST_F(ProControlHandlerTest, AStopPostsTheAlertsDecidedBeforeItOrLogsThem) {
    TrackImages();
    const auto path = Image("held.exe", "held image");
    // Posts that get no answer until let go (or half a minute).
    struct Silence {
        std::mutex mutex;
        std::condition_variable cv;
        bool on = false;
        void Set(bool value) {
            std::lock_guard lock(mutex);
            on = value;
            cv.notify_all();
        }
    };
    const auto silence = std::make_shared<Silence>();
    rest.transport->answer = [silence](const std::string&, const std::string&) -> std::string {
        std::unique_lock lock(silence->mutex);
        silence->cv.wait_for(lock, std::chrono::seconds(30), [&] { return !silence->on; });
        return R"({"status": {"type": "success", "message": "OK"}, "data": {}})";
    };
    struct Speak {
        std::shared_ptr<Silence> silence;
        ~Speak() { silence->Set(false); }
    } speak{silence};
    const auto rules = RulesPolicy("rules-s", {DisallowRule("held", NameIs("held.exe"))}, *crypto);
    const auto lines = [&](std::int64_t pid) {
        int n = 0;
        for (const auto& line : logger.Lines()) {
            n += line.level == "ERROR" &&
                 line.message.find("The alert of process " + std::to_string(pid) + " (") == 0 &&
                 line.message.find("rule 'rule held' (held)") != std::string::npos;
        }
        return n;
    };

    for (const bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "the server answers" : "the server does not answer");
        silence->Set(!answers);
        QelApp::FileCache::FileMetaCache localCache(
            QelApp::FileCache::MakeHostFileStampOps(),
            QelApp::FileCache::FileWorkOptions{std::chrono::seconds(30), 1});
        auto& work = localCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl);
        auto local = std::make_unique<Qel::Policy::ProControlHandler>(
            *app, logger, procOps, networkOps, *fileOps, *crypto, localCache, *trustMgr, rest.rest);
        const std::int64_t first = answers ? 191 : 181;
        std::vector<ProcessStaticInfoPtr> programs;
        for (const std::int64_t pid : {first, first + 1}) {
            programs.push_back(OnItsFile(pid, path, std::make_shared<ImageInfo>(pid, path)));
        }
        LaneHolder lane(work, QelApp::Process::ImagePlace(path, programs[0]->GetImage().file));
        FinishOnExit finish([&] { *lane.release = true; }, work, local);
        lane.Hold(1);
        ASSERT_TRUE(WaitUntil([&] { return lane.reading->load() == 1; }));
        local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
        local->ApplyProcControlPolicies({rules}, SettingsPolicy("settings-s", {}), true);
        for (const auto& program : programs) {
            local->OnProcessNotification(
                std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(program));
        }
        ASSERT_TRUE(WaitUntil([&] { return Killed(first) && Killed(first + 1); }));

        const auto stopAt = std::chrono::steady_clock::now();
        if (answers) {
            // As at the service's stop: the agent's threads leave first.
            app->RequestAppExit();
            std::set<std::string> running;
            EXPECT_TRUE(WaitUntil([&] {
                running.clear();
                return app->AllThreadsExited(running);
            }));
            EXPECT_FALSE(AlertOf(first).has_value());
            local.reset();
        } else {
            local->Stop();
        }
        const auto took = std::chrono::steady_clock::now() - stopAt;
        EXPECT_LE(took, Qel::Policy::kAlertsStopBound + std::chrono::seconds(5));
        if (answers) {
            for (const std::int64_t pid : {first, first + 1}) {
                const auto alert = AlertOf(pid);
                ASSERT_TRUE(alert.has_value()) << pid;
                EXPECT_EQ(FileReason(*alert), Qel::Policy::kImageFileBusy);
                EXPECT_EQ(lines(pid), 0);
            }
        } else {
            EXPECT_EQ(lines(first), 1);
            EXPECT_EQ(lines(first + 1), 1);
            silence->Set(false);
        }
    }
}

// Two stops at once, from two threads (a signal during the service's stop), while the server
// answers each post late: neither returns before every alert decided before them has been
// posted or logged, one line each.
TEST_F(ProControlHandlerTest, ASecondStopReturnsOnlyOnceEveryAlertIsPostedOrLogged) {
    TrackImages();
    const auto path = Image("late.exe", "late image");
    const auto sentinelPath = Image("sentinel.exe", "sentinel image");
    // The server answers each post a second late, one at a time.
    struct Answered {
        std::mutex mutex;
        std::set<std::int64_t> pids;
    };
    const auto answered = std::make_shared<Answered>();
    rest.transport->answer = [answered](const std::string&,
                                        const std::string& body) -> std::string {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto configuration =
            JsonObject(body)->getObject("data")->getArray("values")->getObject(0)->getObject(
                "configuration");
        std::lock_guard lock(answered->mutex);
        answered->pids.insert(AlertPid(configuration));
        return R"({"status": {"type": "success", "message": "OK"}, "data": {}})";
    };
    // The sentinel's rule kills without an alert. It is heard of once the programs are
    // killed, and judged after them on the same thread: once it is killed, their alerts have
    // been decided.
    Start({},
          {RulesPolicy(
              "rules-t",
              {DisallowRule("late", NameIs("late.exe")),
               DisallowRule("sentinel", NameIs("sentinel.exe"), "enforce", PcAlert(false, "Low"))},
              *crypto)},
          SettingsPolicy("settings-t", {}));
    std::vector<std::int64_t> pids;
    for (std::int64_t pid = 201; pid <= 208; ++pid) {
        pids.push_back(pid);
        handler->OnProcessNotification(
            std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(Running(pid, path)));
    }
    ASSERT_TRUE(WaitUntil([&] {
        return std::all_of(pids.begin(), pids.end(), [&](std::int64_t pid) { return Killed(pid); });
    }));
    handler->OnProcessNotification(
        std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(Running(209, sentinelPath)));
    ASSERT_TRUE(WaitUntil([&] { return Killed(209); }));

    const auto lines = [&](std::int64_t pid) {
        int n = 0;
        for (const auto& line : logger.Lines()) {
            n += line.level == "ERROR" &&
                 line.message.find("The alert of process " + std::to_string(pid) + " (") == 0 &&
                 line.message.find("rule 'rule late' (late)") != std::string::npos;
        }
        return n;
    };
    // The alerts neither posted nor logged.
    const auto unaccounted = [&] {
        std::string left;
        for (const auto pid : pids) {
            bool posted = false;
            {
                std::lock_guard lock(answered->mutex);
                posted = answered->pids.count(pid) != 0;
            }
            if (!posted && lines(pid) == 0) left += std::to_string(pid) + " ";
        }
        return left;
    };
    std::atomic<int> ready{0};
    std::string left[2];
    const auto stop = [&](int which) {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        handler->Stop(std::chrono::seconds(2));
        left[which] = unaccounted();
    };
    std::thread first(stop, 0);
    std::thread second(stop, 1);
    first.join();
    second.join();
    EXPECT_EQ(left[0], "");
    EXPECT_EQ(left[1], "");
    for (const auto pid : pids) EXPECT_LE(lines(pid), 1) << pid;
}

// A violator and the six programs it started before it was judged die in one kill, however
// long that kill takes (one whose member cannot halt takes its whole deadline): a program
// heard of meanwhile is judged once it ends, and a stop that comes during a kill waits for it,
// then posts the violator's alert.
TEST_F(ProControlHandlerTest, AViolatorAndWhatItStartedDieInOneKillThatAStopWaitsFor) {
    TrackImages();
    const auto violatorPath = Image("violator.exe", "violator image");
    const auto childPath = Image("child.exe", "child image");
    const auto deniedPath = Image("denied.exe", "denied image");
    // Each kill holds until the test lets it end.
    struct Held {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::vector<std::int64_t>> kills;
        std::size_t released = 0;
    };
    const auto held = std::make_shared<Held>();
    const auto release = [held](std::size_t upTo) {
        std::lock_guard lock(held->mutex);
        held->released = std::max(held->released, upTo);
        held->cv.notify_all();
    };
    const auto killsBegun = [held](std::size_t count) {
        std::unique_lock lock(held->mutex);
        return held->cv.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return held->kills.size() >= count; });
    };
    using Framework::HostProcess::KillOutcome;
    ON_CALL(procOps, KillProcessesByInfo(_, _))
        .WillByDefault(
            [this, held](
                const std::vector<const Framework::HostProcess::IProcessPlatformInfo*>& infos,
                bool tree) {
                EXPECT_TRUE(tree);
                std::vector<std::int64_t> pids;
                for (const auto* info : infos) {
                    const auto* image = dynamic_cast<const ImageInfo*>(info);
                    pids.push_back(image != nullptr ? image->pid : -1);
                }
                {
                    std::lock_guard lock(mutex);
                    kills.insert(kills.end(), pids.begin(), pids.end());
                }
                std::unique_lock lock(held->mutex);
                held->kills.push_back(pids);
                const std::size_t mine = held->kills.size();
                held->cv.notify_all();
                held->cv.wait(lock, [&] { return held->released >= mine; });
                return std::vector<KillOutcome>(infos.size(), {KillOutcome::State::Killed, ""});
            });
    Trickling local(*this, violatorPath, std::chrono::seconds(60));
    struct LetGo {
        std::function<void()> go;
        ~LetGo() { go(); }
    } letGo{[&] { release(std::numeric_limits<std::size_t>::max()); }};
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies({RulesPolicy("rules-k",
                                                 {DisallowRule("deny", Md5Is(Md5(violatorPath))),
                                                  DisallowRule("denied", NameIs("denied.exe"))},
                                                 *crypto)},
                                    SettingsPolicy("settings-k", {}), true);
    const auto notify = [&](const ProcessStaticInfoPtr& process) {
        local->OnProcessNotification(
            std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(process));
    };

    const auto violator = Running(700, violatorPath);
    notify(violator);
    ASSERT_TRUE(WaitUntil([&] { return local.work.Running() == 1; }));
    std::vector<std::int64_t> expected{700};
    for (std::int64_t pid = 701; pid <= 706; ++pid) {
        const auto child = Running(pid, childPath);
        child->SetParent(violator);
        notify(child);
        expected.push_back(pid);
    }
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    local.release->store(true);
    ASSERT_TRUE(killsBegun(1));
    notify(Running(710, deniedPath));
    release(1);
    ASSERT_TRUE(killsBegun(2));
    release(2);
    {
        std::lock_guard lock(held->mutex);
        EXPECT_EQ(held->kills[0], expected) << "the violator's kill was not one";
        EXPECT_EQ(held->kills[1], std::vector<std::int64_t>{710});
    }
    ASSERT_TRUE(WaitUntil([&] { return AlertOf(700) && AlertOf(710); }));
    EXPECT_EQ(KilledWithIt(*AlertOf(700)),
              std::vector<std::int64_t>(expected.begin() + 1, expected.end()));

    // A stop during a kill.
    notify(Running(720, deniedPath));
    ASSERT_TRUE(killsBegun(3));
    std::promise<void> stopped;
    auto stoppedFuture = stopped.get_future();
    std::thread stopper([&] {
        local->Stop(std::chrono::seconds(5));
        stopped.set_value();
    });
    EXPECT_EQ(stoppedFuture.wait_for(std::chrono::seconds(1)), std::future_status::timeout)
        << "the stop returned while a kill was under way";
    release(3);
    stopper.join();
    const auto lines = logger.Lines();
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const auto& line) {
        return line.message.rfind("The alert of process 720 (", 0) == 0;
    });
    EXPECT_TRUE(AlertOf(720).has_value() || logged) << "the alert of the kill was lost";
}

// An image larger than the md5 field reads (100 MiB): a rule on its MD5 does not match, and
// it is hashed to its end for trust, whose answer kills it.
TEST_F(ProControlHandlerTest, AnImageLargerThanTheMd5FieldReadsIsHashedWholeForTrust) {
    TrackImages();
    const auto path = Image("large.exe", "large image");
    std::filesystem::resize_file(WinApi::ToHostPath(path), (std::uint64_t{100} << 20) + 1);
    const auto md5 = crypto->GetFileMd5(path, Framework::Crypto::kHashTypeMd5).value;
    trustService.Set(md5, QelApp::Trust::kRiskHigh);
    PcSettingsSpec spec;
    spec.trust = TrustControl(Risk(true, "enforce"), Risk(false, "monitor"));
    Start({Running(83, path)}, {RulesPolicy("rules-l", {DisallowRule("md5", Md5Is(md5))}, *crypto)},
          SettingsPolicy("settings-l", spec));

    EXPECT_TRUE(WaitUntil([&] { return Kills() == std::vector<std::int64_t>{83}; }));
    const auto alerts = WaitForAlerts(1);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(Violation(alerts[0])->getValue<std::string>("trigger"), "High Risk Proc");
    EXPECT_EQ(
        alerts[0]->getObject("violationsInfo")->getObject("violations")->getValue<int>("count"), 1);
}

// Trust's hash of an image larger than the md5 field reads is a job of its own: the
// judgement does not wait for it, and it stops once its process has ended.
TEST_F(ProControlHandlerTest, AWholeImageHashIsNotWaitedForAndStopsWithItsProcess) {
    TrackImages();
    const auto path = Image("huge.exe", "");
    std::filesystem::resize_file(WinApi::ToHostPath(path), std::uint64_t{1} << 40);  // sparse
    NiceMock<MockCryptoOps> hashing;
    std::atomic<bool> wholeHash{false};
    ON_CALL(hashing, GetFileMd5UpTo(_, _, _))
        .WillByDefault([&](const std::string& file, int type, std::uint64_t max) {
            if (max == std::numeric_limits<std::uint64_t>::max()) wholeHash = true;
            return crypto->GetFileMd5UpTo(file, type, max);
        });
    ON_CALL(hashing, EncodeText(_, _)).WillByDefault([&](int encoding, const std::string& text) {
        return crypto->EncodeText(encoding, text);
    });
    QelApp::FileCache::FileMetaCache localCache;
    auto& work = localCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl);
    auto local = std::make_unique<Qel::Policy::ProControlHandler>(
        *app, logger, procOps, networkOps, *fileOps, hashing, localCache, *trustMgr, rest.rest);
    struct Finish {
        QelApp::FileCache::FileWork& work;
        std::unique_ptr<Qel::Policy::ProControlHandler>& handler;
        ~Finish() {
            handler.reset();
            work.WaitIdle(std::chrono::seconds(30));
        }
    } finish{work, local};
    PcSettingsSpec spec;
    spec.trust = TrustControl(Risk(true, "enforce"), Risk(false, "monitor"));
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies(
        {RulesPolicy("rules-w",
                     {DisallowRule("1", NameIs("huge.exe"), "monitor", PcAlert(true, "Low"))},
                     *crypto)},
        SettingsPolicy("settings-w", spec), true);

    const auto huge = Running(82, path);
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(huge));
    ASSERT_TRUE(WaitUntil([&] { return Alerts().size() == 1 && wholeHash.load(); }));
    EXPECT_EQ(AlertPid(Alerts()[0]), 82);
    EXPECT_EQ(work.Running(), 1u);  // the hash, a terabyte long
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrExitRequest>(huge));
    EXPECT_TRUE(work.WaitIdle(std::chrono::seconds(20)));
    EXPECT_EQ(trustService.Fetches(), 0);
    EXPECT_TRUE(Kills().empty());
}

// The bound of each process is its own, and the runs of one file share one read: another run
// of the file, a read that stopped, an install, or a parent's read never cuts a process's bound
// short, and a re-exec never starts it again. A lineage that hands on faster than the bound is
// killed by its first process's bound: a violator's kill takes what it started before it was
// judged, also once it has ended; nothing else passes between processes. A job its lane
// drops unread leaves nothing behind: the next exec of the file reads it again.
enum class Lineage {
    SecondRunSharesTheRead,
    LaterRunAfterAStoppedRead,
    InstallOffAndOnAgain,
    ReExec,
    ForkLineage,
    ForkLineageThroughNewFiles,
    DroppedJobReadAgain,
    ChildStartedLateInItsParentsRead,
    ParentTurnsOutAllowed,
    StrangerUnderAReusedPid,
    EndedViolatorTakesWhatItStarted,
    LateFactsKillWhatItStarted,
    TheAgentsOwnChildren,
};

class LineageTable : public ProControlHandlerTest, public ::testing::WithParamInterface<Lineage> {
protected:
    static constexpr std::uint64_t kStamp = 7;

    // A process of an image file as read at its exec: its real file (on a volume of the test's
    // choosing, when given), with a stamp that the same file unchanged keeps.
    ProcessStaticInfoPtr Stamped(std::int64_t pid, const std::string& path,
                                 std::int64_t parentPid = 1,
                                 std::optional<std::uint64_t> volume = std::nullopt) {
        struct stat file {};
        EXPECT_EQ(::stat(WinApi::ToHostPath(path).c_str(), &file), 0);
        Framework::HostProcess::RunningProcessEntry entry;
        entry.processInfo = std::make_shared<ImageInfo>(pid, path);
        entry.pid = pid;
        entry.parentPid = parentPid;
        entry.path = path;
        entry.pathFound = true;
        entry.imageFile = FileOf(path, volume);
        return std::make_shared<ProcessStaticInfo>(std::move(entry), std::to_string(pid), nullptr);
    }
    Framework::HostProcess::ImageFileId FileOf(const std::string& path,
                                               std::optional<std::uint64_t> volume = std::nullopt) {
        struct stat file {};
        EXPECT_EQ(::stat(WinApi::ToHostPath(path).c_str(), &file), 0);
        return {volume.value_or(static_cast<std::uint64_t>(file.st_dev)),
                static_cast<std::uint64_t>(file.st_ino), 0, kStamp};
    }

    // Reads of each image begun.
    void CountOpens() {
        ON_CALL(procOps, OpenRunningImageByInfo(_, _, _))
            .WillByDefault([this](const Framework::HostProcess::IProcessPlatformInfo& info,
                                  const std::string& image,
                                  const std::optional<Framework::HostProcess::ImageFileId>&)
                               -> std::optional<Framework::HostProcess::RunningImageFile> {
                {
                    std::lock_guard lock(mutex);
                    ++opens[image];
                }
                if (!procOps.IsRunningImageByInfo(info, image)) return std::nullopt;
                return Framework::HostProcess::RunningImageFile{image, nullptr};
            });
    }
    int Opens(const std::string& path) {
        std::lock_guard lock(mutex);
        return opens[path];
    }

    static PolicyInfoPtr Settings(bool allowList) {
        PcSettingsSpec spec;
        spec.allowedActive = allowList;
        spec.allowedBehaviour = "enforce";
        return SettingsPolicy("settings-lineage", spec);
    }
    static bool Until(std::chrono::steady_clock::time_point at) {
        return WaitUntil([&] { return std::chrono::steady_clock::now() >= at; });
    }

    // A clock that moves only when the test says.
    struct FakeTime {
        std::shared_ptr<std::atomic<std::int64_t>> ns =
            std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
        std::function<std::chrono::steady_clock::time_point()> Clock() const {
            return [ns = ns] {
                return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load()));
            };
        }
        void Advance(std::chrono::milliseconds by) {
            *ns += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
        }
    };
    // Moves the clock on and judges what is due then; false when the handler did not settle.
    [[nodiscard]] static bool AdvanceAndJudge(FakeTime& time, Trickling& local,
                                              std::chrono::milliseconds by) {
        time.Advance(by);
        local->JudgeDueNow();
        return local->WaitIdle(std::chrono::seconds(20));
    }
    // Reads of a file that trickle until the test releases them, released at the latest when
    // the test leaves (before the handler goes).
    struct SlowFile {
        SlowFile(Trickling& local, const std::string& path) { local.slow.SlowDown(path, release); }
        ~SlowFile() { release->store(true); }
        SlowFile(const SlowFile&) = delete;
        SlowFile& operator=(const SlowFile&) = delete;
        std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    };
    void SecondRunSharesTheRead();
    void LaterRunAfterAStoppedRead();
    void InstallOffAndOnAgain();
    void StartsAgain(Lineage how);
    void DroppedJobReadAgain();
    void ChildStartedLateInItsParentsRead();
    void ParentTurnsOutAllowed();
    void StrangerUnderAReusedPid();
    void EndedViolatorTakesWhatItStarted();
    void LateFactsKillWhatItStarted();
    void TheAgentsOwnChildren();

    std::map<std::string, int> opens;
};

// Two runs of a slow file, each well within its bound: one read, and both allowed on it.
void LineageTable::SecondRunSharesTheRead() {
    const auto path = Image("shared.exe", "shared image");
    const auto sentinelPath = Image("sentinel.exe", "sentinel image");
    Trickling local(*this, path, std::chrono::seconds(20));
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies(
        {RulesPolicy("rules-s", {AllowRule("allow", Md5Is(Md5(path)), false)}, *crypto)},
        Settings(true), true);
    const auto notify = [&](const ProcessStaticInfoPtr& process) {
        local->OnProcessNotification(
            std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(process));
    };
    notify(Stamped(501, path));
    ASSERT_TRUE(WaitUntil([&] { return Opens(path) == 1; }));
    notify(Stamped(502, path));
    // A program killed once its own file is read tells that the one before was handled.
    notify(Running(509, sentinelPath));
    ASSERT_TRUE(WaitUntil([&] { return Killed(509); }));
    EXPECT_EQ(Opens(path), 1) << "the second run read the file again";
    local.release->store(true);
    ASSERT_TRUE(local.work.WaitIdle(std::chrono::seconds(20)));
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    EXPECT_EQ(Opens(path), 1);
    EXPECT_FALSE(Killed(501) || Killed(502));
    EXPECT_FALSE(AlertOf(501) || AlertOf(502));
}

// A read of a file stops answering while a long-running instance runs it: the run it was
// for is killed as not answered; a run started later, once the file answers again, is read
// and judged on its own bound.
void LineageTable::LaterRunAfterAStoppedRead() {
    const auto path = Image("daemon.exe", "daemon image");
    constexpr auto kBound = std::chrono::milliseconds(1500);
    auto gate = std::make_shared<Gate>();
    HangingFileOps hanging(fileOps, "", gate);
    QelApp::FileCache::FileMetaCache localCache(
        QelApp::FileCache::MakeHostFileStampOps(),
        QelApp::FileCache::FileWorkOptions{std::chrono::milliseconds(150)});
    auto& work = localCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl);
    auto local = std::make_unique<Qel::Policy::ProControlHandler>(*app, logger, procOps, networkOps,
                                                                  hanging, *crypto, localCache,
                                                                  *trustMgr, rest.rest, kBound);
    FinishOnExit finish([&] { gate->Open(); }, work, local);
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies(
        {RulesPolicy("rules-d", {AllowRule("allow", Md5Is(Md5(path)), false)}, *crypto)},
        Settings(true), true);
    const auto notify = [&](auto request) { local->OnProcessNotification(std::move(request)); };

    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(Stamped(511, path)));
    ASSERT_TRUE(WaitUntil([&] { return Opens(path) == 1; }));
    // Read, and judged: a later run reads again.
    ASSERT_TRUE(work.WaitIdle(std::chrono::seconds(20)));
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    hanging.HoldAlso(path);
    const auto stoppedAt = std::chrono::steady_clock::now();
    const auto stalled = Stamped(512, path);
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(stalled));
    ASSERT_TRUE(WaitUntil([&] { return Killed(512); }));
    notify(std::make_unique<Qel::Process::ProcMgrExitRequest>(stalled));
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return work.Stuck() == 0; }));
    // Past the bound of the read that stopped.
    ASSERT_TRUE(Until(stoppedAt + kBound + std::chrono::milliseconds(200)));
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(Stamped(513, path)));
    ASSERT_TRUE(WaitUntil([&] { return Opens(path) == 3; }));
    ASSERT_TRUE(work.WaitIdle(std::chrono::seconds(20)));
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    EXPECT_FALSE(Killed(511) || Killed(513));
    EXPECT_FALSE(AlertOf(513).has_value());
}

// An install that needs no facts judges a daemon while its read is under way, and the read
// stops; a later install that needs them again reads anew, within a bound of its own.
void LineageTable::InstallOffAndOnAgain() {
    const auto path = Image("daemon.exe", "daemon image");
    constexpr auto kBound = std::chrono::milliseconds(1000);
    Trickling local(*this, path, kBound);
    const auto rules =
        RulesPolicy("rules-i", {AllowRule("allow", Md5Is(Md5(path)), false)}, *crypto);
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies({rules}, Settings(true), true);
    const auto heardAt = std::chrono::steady_clock::now();
    local->OnProcessNotification(
        std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(Stamped(521, path)));
    ASSERT_TRUE(WaitUntil([&] { return Opens(path) == 1; }));
    local->ApplyProcControlPolicies({rules}, Settings(false), false);
    ASSERT_TRUE(local.work.WaitIdle(std::chrono::seconds(20))) << "the read went on";
    ASSERT_TRUE(Until(heardAt + kBound + std::chrono::milliseconds(200)));
    local->ApplyProcControlPolicies({rules}, Settings(true), false);
    ASSERT_TRUE(WaitUntil([&] { return Opens(path) == 2; }));
    local.release->store(true);
    ASSERT_TRUE(local.work.WaitIdle(std::chrono::seconds(20)));
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    EXPECT_FALSE(Killed(521));
    EXPECT_FALSE(AlertOf(521).has_value());
}

// A program that runs its slow file again and again, a lineage whose every member forks the
// next and ends at once, and one whose every member runs a new slow file and ends before its
// child is heard of: each start comes well within the bound of the one before, nothing is
// killed before the first one's bound, and what runs then is killed at it (named in the first
// one's alert when it is another process).
void LineageTable::StartsAgain(Lineage how) {
    constexpr auto kBound = std::chrono::seconds(60);
    constexpr auto kAgainEvery = std::chrono::seconds(15);
    std::filesystem::create_directories(dir / "slow");
    const auto path = Image("slow/again.exe", "again image");
    FakeTime time;
    Trickling local(*this, path.substr(0, path.size() - std::string("again.exe").size()), kBound,
                    time.Clock());
    // A child whose parent ended before it was linked is told by its creation.
    ON_CALL(procOps, IsCreatedAfterParentByInfo(_, _)).WillByDefault(::testing::Return(true));
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies(
        {RulesPolicy("rules-r", {AllowRule("allow", Md5Is(std::string(32, '0')), false)}, *crypto)},
        Settings(true), true);
    const auto notify = [&](auto request) { local->OnProcessNotification(std::move(request)); };

    constexpr std::int64_t kFirst = 540;
    auto current = Stamped(kFirst, path);
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(current));
    for (std::int64_t pid = kFirst + 1; pid <= kFirst + 3; ++pid) {
        ASSERT_TRUE(AdvanceAndJudge(time, local, kAgainEvery));
        ASSERT_TRUE(Kills().empty()) << "killed before the first bound";
        switch (how) {
            case Lineage::ReExec:
                current->SetImage(path, true, nullptr, FileOf(path));
                notify(std::make_unique<Qel::Process::ProcMgrPostExecRequest>(current));
                break;
            case Lineage::ForkLineage: {
                auto child = Stamped(pid, path, current->pid);
                child->SetParent(current);
                notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(child));
                notify(std::make_unique<Qel::Process::ProcMgrExitRequest>(current));
                current = child;
                break;
            }
            default: {
                // Its parent ended before the child ran its new file: not linked to it.
                const auto next = Image("slow/gen" + std::to_string(pid) + ".exe",
                                        "image " + std::to_string(pid));
                auto child = Stamped(pid, next, current->pid);
                notify(std::make_unique<Qel::Process::ProcMgrExitRequest>(current));
                notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(child));
                current = child;
                break;
            }
        }
    }
    ASSERT_TRUE(AdvanceAndJudge(time, local, kAgainEvery - std::chrono::seconds(1)));
    EXPECT_TRUE(Kills().empty()) << "killed before the first bound";
    ASSERT_TRUE(AdvanceAndJudge(time, local, std::chrono::seconds(1)));
    EXPECT_TRUE(Killed(current->pid)) << "started again past the first bound";
    if (how != Lineage::ReExec) {
        ASSERT_TRUE(WaitUntil([&] { return AlertOf(kFirst).has_value(); }));
        EXPECT_THAT(KilledWithIt(*AlertOf(kFirst)), ::testing::Contains(current->pid));
    }
    notify(std::make_unique<Qel::Process::ProcMgrExitRequest>(current));
}

// A lane that gives a stuck job up drops the read queued behind it unread: that program is
// judged as not answered, and its next run of the file reads it again, so a deny rule on its
// md5 applies.
void LineageTable::DroppedJobReadAgain() {
    constexpr std::uint64_t kShare = 77;
    const auto stuckPath = Image("stuck.exe", "stuck image");
    const auto path = Image("queued.exe", "queued image");
    const auto sentinelPath = Image("sentinel.exe", "sentinel image");
    auto gate = std::make_shared<Gate>();
    HangingFileOps hanging(fileOps, "", gate);
    hanging.HoldAlso(stuckPath);
    auto now = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
    QelApp::FileCache::FileWorkOptions options{std::chrono::milliseconds(150)};
    options.bounded = 1;
    options.clock = [now] {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now->load()));
    };
    const auto advance = [now](std::chrono::milliseconds by) {
        *now += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
    };
    QelApp::FileCache::FileMetaCache localCache(QelApp::FileCache::MakeHostFileStampOps(), options);
    auto& work = localCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl);
    auto local = std::make_unique<Qel::Policy::ProControlHandler>(
        *app, logger, procOps, networkOps, hanging, *crypto, localCache, *trustMgr, rest.rest);
    FinishOnExit finish([&] { gate->Open(); }, work, local);
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies({RulesPolicy("rules-q",
                                                 {DisallowRule("md5", Md5Is(Md5(path))),
                                                  DisallowRule("sentinel", NameIs("sentinel.exe"))},
                                                 *crypto)},
                                    Settings(false), true);
    const auto notify = [&](auto request) { local->OnProcessNotification(std::move(request)); };

    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(
        Stamped(531, stuckPath, 1, kShare)));
    ASSERT_TRUE(gate->WaitForPasses(1));
    advance(std::chrono::milliseconds(100));
    work.Watch();
    const auto queued = Stamped(532, path, 1, kShare);
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(queued));
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(Running(539, sentinelPath)));
    ASSERT_TRUE(WaitUntil([&] { return Killed(539); }));
    // The stuck job is given up; the one queued behind it has not waited for an overflow slot.
    advance(std::chrono::milliseconds(100));
    work.Watch();
    ASSERT_TRUE(WaitUntil([&] { return work.Stuck() == 1; }));
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    EXPECT_FALSE(Killed(532)) << "judged on facts never read";
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return work.Stuck() == 0; }));
    queued->SetImage(path, true, nullptr, FileOf(path, kShare));
    notify(std::make_unique<Qel::Process::ProcMgrPostExecRequest>(queued));
    EXPECT_TRUE(WaitUntil([&] { return Killed(532); })) << "its run of the file again was not read";
}

// A launcher on a slow share, allowed, starts a helper of another allowed slow file late in its
// own read: the helper is judged on its own facts within its own bound, past the launcher's.
void LineageTable::ChildStartedLateInItsParentsRead() {
    const auto launcherPath = Image("launcher.exe", "launcher image");
    const auto helperPath = Image("helper.exe", "helper image");
    FakeTime time;
    Trickling local(*this, launcherPath, std::chrono::seconds(60), time.Clock());
    SlowFile helperFile(local, helperPath);
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies(
        {RulesPolicy("rules-l",
                     {AllowRule("launcher", Md5Is(Md5(launcherPath)), false),
                      AllowRule("helper", Md5Is(Md5(helperPath)), false)},
                     *crypto)},
        Settings(true), true);
    const auto notify = [&](auto request) { local->OnProcessNotification(std::move(request)); };

    const auto launcher = Stamped(601, launcherPath);
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(launcher));
    ASSERT_TRUE(WaitUntil([&] { return Opens(launcherPath) == 1; }));
    ASSERT_TRUE(AdvanceAndJudge(time, local, std::chrono::seconds(40)));
    const auto helper = Stamped(602, helperPath, 601);
    helper->SetParent(launcher);
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(helper));
    ASSERT_TRUE(WaitUntil([&] { return Opens(helperPath) == 1; }));
    // The launcher's facts come within its bound.
    local.release->store(true);
    ASSERT_TRUE(WaitUntil([&] { return local.work.Running() == 1; }));
    ASSERT_TRUE(local.work.WaitAnswered(std::chrono::seconds(20)));
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    // Past the launcher's bound, within the helper's.
    ASSERT_TRUE(AdvanceAndJudge(time, local, std::chrono::seconds(21)));
    EXPECT_FALSE(Killed(602)) << "judged at its parent's bound";
    helperFile.release->store(true);
    ASSERT_TRUE(local.work.WaitIdle(std::chrono::seconds(20)));
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    EXPECT_TRUE(Kills().empty());
    EXPECT_FALSE(AlertOf(601) || AlertOf(602));
}

// A slow parent that turns out allowed started a slow allowed child and a denied one: each
// child has its own bound and verdict, and the parent's verdict reaches neither.
void LineageTable::ParentTurnsOutAllowed() {
    const auto parentPath = Image("parent.exe", "parent image");
    const auto slowChildPath = Image("slowchild.exe", "slow child image");
    const auto deniedPath = Image("denied.exe", "denied image");
    FakeTime time;
    Trickling local(*this, parentPath, std::chrono::seconds(60), time.Clock());
    SlowFile slowChild(local, slowChildPath);
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies(
        {RulesPolicy(
            "rules-p",
            {AllowRule("parent", Md5Is(Md5(parentPath)), false),
             AllowRule("child", Md5Is(Md5(slowChildPath)), false),
             AllowRule("denied", Md5Is(Md5(deniedPath)), false),
             DisallowRule("deny", Md5Is(Md5(deniedPath)), "enforce", PcAlert(true, "High"))},
            *crypto)},
        Settings(true), true);
    const auto notify = [&](auto request) { local->OnProcessNotification(std::move(request)); };

    const auto parent = Stamped(611, parentPath);
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(parent));
    ASSERT_TRUE(WaitUntil([&] { return Opens(parentPath) == 1; }));
    ASSERT_TRUE(AdvanceAndJudge(time, local, std::chrono::seconds(10)));
    const auto child = Stamped(612, slowChildPath, 611);
    child->SetParent(parent);
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(child));
    ASSERT_TRUE(AdvanceAndJudge(time, local, std::chrono::seconds(10)));
    const auto denied = Stamped(613, deniedPath, 611);
    denied->SetParent(parent);
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(denied));
    ASSERT_TRUE(WaitUntil([&] { return Killed(613); })) << "the denied child was not judged alone";
    ASSERT_TRUE(AdvanceAndJudge(time, local, std::chrono::seconds(10)));
    local.release->store(true);
    ASSERT_TRUE(WaitUntil([&] { return local.work.Running() == 1; }));
    ASSERT_TRUE(local.work.WaitAnswered(std::chrono::seconds(20)));
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    // Past the parent's bound, within the slow child's.
    ASSERT_TRUE(AdvanceAndJudge(time, local, std::chrono::seconds(35)));
    EXPECT_FALSE(Killed(612)) << "judged at its parent's bound";
    slowChild.release->store(true);
    ASSERT_TRUE(local.work.WaitIdle(std::chrono::seconds(20)));
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    EXPECT_EQ(Kills(), std::vector<std::int64_t>{613});
    EXPECT_FALSE(AlertOf(611) || AlertOf(612));
    ASSERT_TRUE(AlertOf(613).has_value());
    EXPECT_TRUE(KilledWithIt(*AlertOf(613)).empty());
}

// A stranger that ended unjudged is no parent to a child of a later process of its pid, nor to
// a child created after it ended: its kill reaches neither, and each is judged on its own facts
// within its own bound.
void LineageTable::StrangerUnderAReusedPid() {
    std::filesystem::create_directories(dir / "share");
    const auto strangerPath = Image("share/stranger.exe", "stranger image");
    const auto childPath = Image("child.exe", "child image");
    const auto reuserPath = Image("reuser.exe", "reuser image");
    FakeTime time;
    Trickling local(*this, strangerPath, std::chrono::seconds(60), time.Clock());
    SlowFile childFile(local, childPath);
    // Told by the processes' times: the stranger of pid 620 had ended before 621 was created.
    ON_CALL(procOps, IsCreatedAfterParentByInfo(_, _))
        .WillByDefault([](const Framework::HostProcess::IProcessPlatformInfo& parent,
                          const Framework::HostProcess::IProcessPlatformInfo& child) {
            const auto* of = dynamic_cast<const ImageInfo*>(&parent);
            const auto* made = dynamic_cast<const ImageInfo*>(&child);
            return !(of != nullptr && made != nullptr && of->pid == 620 && made->pid == 621);
        });
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies(
        {RulesPolicy("rules-u",
                     {AllowRule("child", Md5Is(Md5(childPath)), false),
                      AllowRule("reuser", Md5Is(Md5(reuserPath)), false)},
                     *crypto)},
        Settings(true), true);
    const auto notify = [&](auto request) { local->OnProcessNotification(std::move(request)); };
    const auto step = [&] { return AdvanceAndJudge(time, local, std::chrono::seconds(1)); };

    const auto stranger = Stamped(610, strangerPath);
    const auto second = Stamped(620, strangerPath);
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(stranger));
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(second));
    ASSERT_TRUE(step());
    notify(std::make_unique<Qel::Process::ProcMgrExitRequest>(stranger));
    notify(std::make_unique<Qel::Process::ProcMgrExitRequest>(second));
    ASSERT_TRUE(step());
    // Its pid again: a program judged allowed at once, which ends before its child is heard of.
    const auto reuser = Stamped(610, reuserPath);
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(reuser));
    ASSERT_TRUE(WaitUntil([&] { return Opens(reuserPath) == 1 && local.work.Running() == 1; }));
    ASSERT_TRUE(local.work.WaitAnswered(std::chrono::seconds(20)));
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    notify(std::make_unique<Qel::Process::ProcMgrExitRequest>(reuser));
    ASSERT_TRUE(step());
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(Stamped(611, childPath, 610)));
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(Stamped(621, childPath, 620)));
    ASSERT_TRUE(WaitUntil([&] { return Opens(childPath) >= 1; }));
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    // The strangers' bounds pass, not the children's: each stranger is killed as not answered,
    // alone.
    ASSERT_TRUE(AdvanceAndJudge(time, local, std::chrono::seconds(58)));
    ASSERT_TRUE(WaitUntil([&] { return AlertOf(610) && AlertOf(620); }));
    EXPECT_FALSE(Killed(611) || Killed(621));
    EXPECT_TRUE(KilledWithIt(*AlertOf(610)).empty());
    EXPECT_TRUE(KilledWithIt(*AlertOf(620)).empty());
    childFile.release->store(true);
    ASSERT_TRUE(local.work.WaitIdle(std::chrono::seconds(20)));
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    EXPECT_FALSE(Killed(611) || Killed(621));
    EXPECT_FALSE(AlertOf(611) || AlertOf(621));
}

// A program that no rule allows, on a slow share, starts a local allowed program and ends;
// judged a violation once its facts come, its kill takes that program with it.
void LineageTable::EndedViolatorTakesWhatItStarted() {
    const auto violatorPath = Image("violator.exe", "violator image");
    const auto localPath = Image("local.exe", "local image");
    FakeTime time;
    Trickling local(*this, violatorPath, std::chrono::seconds(60), time.Clock());
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies(
        {RulesPolicy("rules-v", {AllowRule("local", Md5Is(Md5(localPath)), false)}, *crypto)},
        Settings(true), true);
    const auto notify = [&](auto request) { local->OnProcessNotification(std::move(request)); };

    const auto violator = Stamped(631, violatorPath);
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(violator));
    ASSERT_TRUE(WaitUntil([&] { return Opens(violatorPath) == 1; }));
    ASSERT_TRUE(AdvanceAndJudge(time, local, std::chrono::seconds(5)));
    const auto started = Stamped(632, localPath, 631);
    started->SetParent(violator);
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(started));
    ASSERT_TRUE(WaitUntil([&] { return Opens(localPath) == 1 && local.work.Running() == 1; }));
    ASSERT_TRUE(local.work.WaitAnswered(std::chrono::seconds(20)));
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    ASSERT_TRUE(AdvanceAndJudge(time, local, std::chrono::seconds(2)));
    notify(std::make_unique<Qel::Process::ProcMgrExitRequest>(violator));
    ASSERT_TRUE(AdvanceAndJudge(time, local, std::chrono::seconds(38)));
    EXPECT_FALSE(Killed(632)) << "judged before its starter's verdict";
    local.release->store(true);
    ASSERT_TRUE(WaitUntil([&] { return Killed(632); })) << "the violator's kill missed it";
    ASSERT_TRUE(WaitUntil([&] { return AlertOf(631).has_value(); }));
    EXPECT_EQ(KilledWithIt(*AlertOf(631)), std::vector<std::int64_t>{632});
    EXPECT_FALSE(AlertOf(632).has_value());
    notify(std::make_unique<Qel::Process::ProcMgrExitRequest>(started));
}

// A program on a slow share, only monitored at its bound (no rule allows it), starts a local
// allowed program; its facts come late and a rule on its MD5 kills it: its kill takes that
// program with it.
void LineageTable::LateFactsKillWhatItStarted() {
    const auto violatorPath = Image("violator.exe", "violator image");
    const auto localPath = Image("local.exe", "local image");
    FakeTime time;
    Trickling local(*this, violatorPath, std::chrono::seconds(60), time.Clock());
    PcSettingsSpec spec;
    spec.allowedActive = true;  // monitor
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies({RulesPolicy("rules-f",
                                                 {AllowRule("local", Md5Is(Md5(localPath)), false),
                                                  DisallowRule("deny", Md5Is(Md5(violatorPath)))},
                                                 *crypto)},
                                    SettingsPolicy("settings-f", spec), true);
    const auto notify = [&](auto request) { local->OnProcessNotification(std::move(request)); };

    const auto violator = Stamped(641, violatorPath);
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(violator));
    ASSERT_TRUE(WaitUntil([&] { return Opens(violatorPath) == 1; }));
    ASSERT_TRUE(AdvanceAndJudge(time, local, std::chrono::seconds(5)));
    const auto started = Stamped(642, localPath, 641);
    started->SetParent(violator);
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(started));
    ASSERT_TRUE(WaitUntil([&] { return Opens(localPath) == 1 && local.work.Running() == 1; }));
    ASSERT_TRUE(local.work.WaitAnswered(std::chrono::seconds(20)));
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    // Its bound: judged without its facts, monitored.
    ASSERT_TRUE(AdvanceAndJudge(time, local, std::chrono::seconds(56)));
    ASSERT_TRUE(WaitUntil([&] { return AlertOf(641).has_value(); }));
    EXPECT_TRUE(Kills().empty());
    local.release->store(true);
    ASSERT_TRUE(WaitUntil([&] { return Killed(641) && Alerts().size() == 2; }))
        << "its late facts did not kill it";
    EXPECT_TRUE(Killed(642)) << "the kill on late facts missed what it started";
    const auto last = Alerts().back();
    EXPECT_EQ(AlertPid(last), 641);
    EXPECT_EQ(KilledWithIt(last), std::vector<std::int64_t>{642});
    EXPECT_FALSE(AlertOf(642).has_value());
    notify(std::make_unique<Qel::Process::ProcMgrExitRequest>(started));
}

// The agent's own image, on a slow share, turns out denied: what it ran for the server while
// its read was under way is not taken with it.
void LineageTable::TheAgentsOwnChildren() {
    const auto agentPath = Image("agent.exe", "agent image");
    const auto shellPath = Image("shell.exe", "shell image");
    ON_CALL(procOps, CurrentProcessId()).WillByDefault(::testing::Return(661));
    Trickling local(*this, agentPath, std::chrono::seconds(60));
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies(
        {RulesPolicy("rules-a", {DisallowRule("deny", Md5Is(Md5(agentPath)))}, *crypto)},
        SettingsPolicy("settings-a", {}), true);
    const auto notify = [&](auto request) { local->OnProcessNotification(std::move(request)); };

    const auto agent = Stamped(661, agentPath);
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(agent));
    ASSERT_TRUE(WaitUntil([&] { return Opens(agentPath) == 1; }));
    const auto command = Stamped(662, shellPath, 661);
    command->SetParent(agent);
    notify(std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(command));
    ASSERT_TRUE(WaitUntil([&] { return Opens(shellPath) == 1; }));
    ASSERT_TRUE(local->WaitIdle(std::chrono::seconds(20)));
    local.release->store(true);
    ASSERT_TRUE(WaitUntil([&] { return AlertOf(661).has_value(); }));
    EXPECT_EQ(Kills(), std::vector<std::int64_t>{661});
    EXPECT_TRUE(KilledWithIt(*AlertOf(661)).empty());
}

TEST_P(LineageTable, NoProcessBoundIsCutShortOrStartedAgain) {
    TrackImages();
    CountOpens();
    switch (GetParam()) {
        case Lineage::SecondRunSharesTheRead:
            SecondRunSharesTheRead();
            break;
        case Lineage::LaterRunAfterAStoppedRead:
            LaterRunAfterAStoppedRead();
            break;
        case Lineage::InstallOffAndOnAgain:
            InstallOffAndOnAgain();
            break;
        case Lineage::DroppedJobReadAgain:
            DroppedJobReadAgain();
            break;
        case Lineage::ChildStartedLateInItsParentsRead:
            ChildStartedLateInItsParentsRead();
            break;
        case Lineage::ParentTurnsOutAllowed:
            ParentTurnsOutAllowed();
            break;
        case Lineage::StrangerUnderAReusedPid:
            StrangerUnderAReusedPid();
            break;
        case Lineage::EndedViolatorTakesWhatItStarted:
            EndedViolatorTakesWhatItStarted();
            break;
        case Lineage::LateFactsKillWhatItStarted:
            LateFactsKillWhatItStarted();
            break;
        case Lineage::TheAgentsOwnChildren:
            TheAgentsOwnChildren();
            break;
        default:
            StartsAgain(GetParam());
            break;
    }
}

std::string LineageName(const ::testing::TestParamInfo<Lineage>& info) {
    static const char* const names[] = {"SecondRunSharesTheRead",
                                        "LaterRunAfterAStoppedRead",
                                        "InstallOffAndOnAgain",
                                        "ReExec",
                                        "ForkLineage",
                                        "ForkLineageThroughNewFiles",
                                        "DroppedJobReadAgain",
                                        "ChildStartedLateInItsParentsRead",
                                        "ParentTurnsOutAllowed",
                                        "StrangerUnderAReusedPid",
                                        "EndedViolatorTakesWhatItStarted",
                                        "LateFactsKillWhatItStarted",
                                        "TheAgentsOwnChildren"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineageTable,
    ::testing::Values(Lineage::SecondRunSharesTheRead, Lineage::LaterRunAfterAStoppedRead,
                      Lineage::InstallOffAndOnAgain, Lineage::ReExec, Lineage::ForkLineage,
                      Lineage::ForkLineageThroughNewFiles, Lineage::DroppedJobReadAgain,
                      Lineage::ChildStartedLateInItsParentsRead, Lineage::ParentTurnsOutAllowed,
                      Lineage::StrangerUnderAReusedPid, Lineage::EndedViolatorTakesWhatItStarted,
                      Lineage::LateFactsKillWhatItStarted, Lineage::TheAgentsOwnChildren),
    LineageName);

// What the new process's image file does, where it lies, how many file systems have
// stopped answering, and what the rule reads: a process whose file answers, however slowly,
// is judged on its facts, also beside a read that stopped (its read is the file system's
// probe); one whose file does not answer is judged as a failed read, after the bound; and a
// process started after it on a healthy file system is judged meanwhile. File systems are
// the volumes the process records carry.
enum class FileDoes { Answers, AnswersSlowly, StopsAnswering };
enum class ImageIs { InTheSameFolder, OnTheSameFileSystem, OnAnotherFileSystem };
enum class RuleOn { AllowMd5, DenyMd5, TrustHighRisk };

class ImageFactsTable
    : public ProControlHandlerTest,
      public ::testing::WithParamInterface<std::tuple<FileDoes, ImageIs, int, RuleOn>> {
protected:
    // An open process of a running image on a volume of its own choosing.
    ProcessStaticInfoPtr OnVolume(std::int64_t pid, const std::string& path, std::uint64_t volume) {
        Framework::HostProcess::RunningProcessEntry entry;
        entry.processInfo = std::make_shared<ImageInfo>(pid, path);
        entry.pid = pid;
        entry.parentPid = 1;
        entry.path = path;
        entry.pathFound = true;
        entry.imageFile = Framework::HostProcess::ImageFileId{
            volume, static_cast<std::uint64_t>(pid), static_cast<std::uint64_t>(pid)};
        return std::make_shared<ProcessStaticInfo>(std::move(entry), std::to_string(pid), nullptr);
    }
};

TEST_P(ImageFactsTable, AProcessIsJudgedOnWhatItsOwnFileTells) {
    const auto [does, where, stopped, rule] = GetParam();
    TrackImages();
    const auto bound = std::chrono::milliseconds(150);
    auto gate = std::make_shared<Gate>();
    const auto release = std::make_shared<std::atomic<bool>>(false);
    HangingFileOps troubled(fileOps, "", gate);
    QelApp::FileCache::FileMetaCache localCache(QelApp::FileCache::MakeHostFileStampOps(),
                                                QelApp::FileCache::FileWorkOptions{bound});
    auto& work = localCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl);
    Qel::Trust::TrustMgr localTrust(*app, trustService);
    auto local = std::make_unique<Qel::Policy::ProControlHandler>(
        *app, logger, procOps, networkOps, troubled, *crypto, localCache, localTrust, rest.rest);
    localTrust.AddTrustObserver(*local);
    FinishOnExit finish(
        [&] {
            gate->Open();
            *release = true;
        },
        work, local);

    // Volume 100 holds the program whose file system stopped first (or a healthy one when
    // none did); volumes 101 on each hold one more that stopped; the new process and the
    // sentinel have their own, unless the new one shares volume 100.
    for (int i = 0; i < std::max(stopped, 1); ++i) {
        std::filesystem::create_directories(dir / ("fs" + std::to_string(i)) / "sub");
    }
    std::filesystem::create_directories(dir / "own");
    std::filesystem::create_directories(dir / "sentinel");
    std::vector<ProcessStaticInfoPtr> stuck;
    for (int i = 0; i < stopped; ++i) {
        const auto path = Image("fs" + std::to_string(i) + "/old.exe", "old " + std::to_string(i));
        troubled.HoldAlso(path);
        stuck.push_back(OnVolume(200 + i, path, 100 + i));
    }
    const std::string newName = where == ImageIs::InTheSameFolder       ? "fs0/new.exe"
                                : where == ImageIs::OnTheSameFileSystem ? "fs0/sub/new.exe"
                                                                        : "own/new.exe";
    const auto newPath = Image(newName, "the new image");
    const auto fresh = OnVolume(71, newPath, where == ImageIs::OnAnotherFileSystem ? 7 : 100);
    if (does == FileDoes::StopsAnswering) troubled.HoldAlso(newPath);
    if (does == FileDoes::AnswersSlowly) troubled.SlowDown(newPath, release);
    const auto sentinelPath = Image("sentinel/s.exe", "the sentinel");
    const auto sentinel = OnVolume(72, sentinelPath, 8);

    PcSettingsSpec spec;
    std::vector<std::string> rules{
        DisallowRule("name", NameIs("new.exe"), "monitor", PcAlert(true, "Low"))};
    switch (rule) {
        case RuleOn::AllowMd5:
            spec.allowedActive = true;
            spec.allowedBehaviour = "enforce";
            rules.push_back(AllowRule("allow", Md5Is(Md5(newPath)), false));
            break;
        case RuleOn::DenyMd5:
            rules.push_back(DisallowRule("deny-new", Md5Is(Md5(newPath))));
            rules.push_back(DisallowRule("deny-sentinel", Md5Is(Md5(sentinelPath))));
            break;
        case RuleOn::TrustHighRisk:
            spec.trust = TrustControl(Risk(true, "enforce"), Risk(false, "monitor"));
            for (const auto& path : {newPath, sentinelPath}) {
                const Framework::Crypto::Fingerprint fingerprint{Md5(path),
                                                                 Framework::Crypto::kHashTypeMd5};
                trustService.Set(fingerprint.value, QelApp::Trust::kRiskHigh);
                localTrust.RequestTrust(fingerprint);
                ASSERT_TRUE(
                    WaitUntil([&] { return localTrust.GetCachedTrust(fingerprint) != nullptr; }));
            }
            break;
    }
    local->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    local->ApplyProcControlPolicies({RulesPolicy("rules-t", rules, *crypto)},
                                    SettingsPolicy("settings-t", spec), true);

    for (const auto& process : stuck) {
        local->OnProcessNotification(
            std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(process));
    }
    ASSERT_TRUE(WaitUntil([&] { return work.Stuck() == static_cast<std::size_t>(stopped); }));
    for (const auto& process : {fresh, sentinel}) {
        local->OnProcessNotification(
            std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(process));
    }

    // The sentinel is judged on its facts whatever the new process's file does meanwhile.
    ASSERT_TRUE(WaitUntil([&] { return Killed(72); }));
    // A file system where another read stopped lets the new read through as its probe.
    const bool failedRead = does == FileDoes::StopsAnswering;
    if (does == FileDoes::AnswersSlowly && !failedRead) {
        EXPECT_FALSE(AlertOf(71).has_value()) << "judged before its slow file was read";
        release->store(true);
    }
    if (does == FileDoes::StopsAnswering) {
        // Its read went in and gives no answer (it may get there after the sentinel's kill).
        EXPECT_TRUE(WaitUntil([&] { return gate->Waiting() >= 1; }));
    }

    std::optional<Poco::JSON::Object::Ptr> alert;
    ASSERT_TRUE(WaitUntil([&] {
        alert = AlertOf(71);
        return alert.has_value();
    }));
    std::vector<std::string> expected{"In Disallowed Proc"};
    bool kill = false;
    switch (rule) {
        case RuleOn::AllowMd5:
            kill = failedRead;
            if (failedRead) expected.push_back("Not in Allowed Proc");
            break;
        case RuleOn::DenyMd5:
            kill = !failedRead;
            if (!failedRead) expected.push_back("In Disallowed Proc");
            break;
        case RuleOn::TrustHighRisk:
            kill = !failedRead;
            if (!failedRead) expected.push_back("High Risk Proc");
            break;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Triggers(*alert), expected);
    EXPECT_EQ(Killed(71), kill);
    const auto files = (*alert)->getObject("filesInfo")->getObject("files");
    ASSERT_EQ(files->getValue<int>("count"), 1);
    const auto file = files->getArray("values")->getObject(0);
    const auto messages = file->getObject("statusInfo")->getObject("messages");
    if (failedRead) {
        ASSERT_EQ(messages->getValue<int>("count"), 1);
        EXPECT_EQ(messages->getArray("values")->getObject(0)->getValue<std::string>("reason"),
                  "The file system of the file did not answer in time.");
    } else {
        EXPECT_EQ(messages->getValue<int>("count"), 0);
        EXPECT_EQ(
            file->getObject("fileInfo")->getObject("fingerprint")->getValue<std::string>("value"),
            Md5(newPath));
    }
}

std::string CaseName(
    const ::testing::TestParamInfo<std::tuple<FileDoes, ImageIs, int, RuleOn>>& info) {
    static const char* const does[] = {"Answers", "Slow", "Stops"};
    static const char* const where[] = {"SameFolder", "SameFileSystem", "OtherFileSystem"};
    static const char* const rule[] = {"AllowMd5", "DenyMd5", "TrustHighRisk"};
    return std::string(does[static_cast<int>(std::get<0>(info.param))]) + "_" +
           where[static_cast<int>(std::get<1>(info.param))] + "_" +
           std::to_string(std::get<2>(info.param)) + "Stopped_" +
           rule[static_cast<int>(std::get<3>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageFactsTable,
    ::testing::Combine(::testing::Values(FileDoes::Answers, FileDoes::AnswersSlowly,
                                         FileDoes::StopsAnswering),
                       ::testing::Values(ImageIs::InTheSameFolder, ImageIs::OnTheSameFileSystem,
                                         ImageIs::OnAnotherFileSystem),
                       ::testing::Values(0, 1, 4, 9),
                       ::testing::Values(RuleOn::AllowMd5, RuleOn::DenyMd5, RuleOn::TrustHighRisk)),
    CaseName);
}  // namespace
