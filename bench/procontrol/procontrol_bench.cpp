// From the exec of a program that a disallow rule matches to that process's death (seen
// through a pidfd), with the whole process-control path: process monitor, process
// manager, evaluation, fingerprint and kill, under 200 and under 2,000 rules. Then the time
// to install 20,000 rules, which evaluates every process of the host, and the agent's CPU
// time while processes that no rule matches start at a steady rate under 200 rules.
// Last, the time from the exec of a program whose image file is cold (not in the page cache,
// never hashed) to the end of its judgement under an allow-list of md5 rules: the allowed
// control only monitors (no host process is killed), and a disallow rule on the name kills
// the program once the allow rules, which need its MD5, are through.
// Then the same exec to death while 32 programs run whose images are 16 GiB sparse files
// under the trust control: their whole-image hashes for trust go on meanwhile.
// Last, 20 programs of 8 MiB started at once from a share that serves 4 MiB/s in all, each
// allowed by its MD5 and killed by its name once judged: how long their judgements take, and
// how many were judged as not read in time (under an allow-list in "enforce", killed as not
// allowed). Every read can end within the judgement bound here. Then a build's case: 24 runs
// of one allowed program of 12 MiB started at once from such a share: how many are judged as
// not read in time, and how many bytes of the file the agent read.
// Then a share that serves 2 MiB/s, held by the facts reads of 13 programs of 4 MiB under md5
// disallow rules, and a program of the share killed by its name meanwhile: from the exec of
// local programs that a rule on their md5 kills to their alerts at the server, and how late
// the share program's alert comes after its kill.
// Usage: bench_procontrol [starts, default 300] [load seconds, default 60]
//        [load processes per second, default 50]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/process/processmgr/processmgr.h"
#include "agent/process/processmon/winprocessmonitor.h"
#include "agent/process/procontrol/procontrolhandler.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/netops/winnetworkops.h"
#include "framework/windows/procops/winprocops.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/agent/process/procontrol/pcfixtures.h"
#include "tests/support/loggers/quietlogger.h"
#include "tests/winapi/testutil/hungfuse.h"
#include "winapi/wmi.h"

extern char** environ;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

class NoTrustService : public Qel::Trust::TrustMgrServiceOpsInterface {
public:
    void FetchTrust(const QelApp::Trust::FingerprintSet&, QelApp::Trust::TrustMap&) override {}
};

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

pid_t Spawn(const std::string& program, const char* seconds) {
    std::string path = program;
    std::string argument = seconds;
    char* argv[] = {path.data(), argument.data(), nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

struct Agent {
    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> crypto =
        Framework::Crypto::MakeCryptoOps();
    std::shared_ptr<App::Utils::AppManager> app =
        std::make_shared<App::Utils::AppManager>(crypto.get());
    std::shared_ptr<Testing::QuietLogger> logger = std::make_shared<Testing::QuietLogger>();
    std::shared_ptr<Framework::HostProcess::IProcOpsInterface> procOps =
        Framework::HostProcessWin::MakeProcOps();
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> fileOps =
        Framework::HostFileWin::MakeFileOps();
    std::shared_ptr<Framework::HostNet::INetworkOpsInterface> networkOps =
        Framework::HostNetWin::MakeNetworkOps();
    QelApp::FileCache::FileMetaCache cache;
    NoTrustService trustService;
    Testing::RecordingRest rest;
    Qel::Trust::TrustMgr trustMgr{*app, trustService};
    Qel::Policy::ProControlHandler handler{*app,    *logger, *procOps, *networkOps, *fileOps,
                                           *crypto, cache,   trustMgr, rest.rest};
    std::shared_ptr<Qel::Process::ProcessMgr> mgr = std::make_shared<Qel::Process::ProcessMgr>(
        *app, *procOps, *fileOps, cache, *crypto, *logger, handler);
    std::shared_ptr<QelApp::ProcessWin::WinProcessMonitor> monitor;

    Agent() {
        monitor = QelApp::ProcessWin::CreateWinProcessMonitor(app, logger, procOps, mgr);
        monitor->Start();
        QelApp::ProcessWin::StartGoldenProcessCollector(monitor);
    }
    ~Agent() {
        monitor.reset();
        app->RequestAppExit();
        std::set<std::string> running;
        while (!app->AllThreadsExited(running)) {
            running.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Disallow rules, each on one image name; only "enforce" rules kill. Returns the
    // seconds the handler took to install them and evaluate every process against them.
    // An allow-list of md5 rules under a monitoring allowed control, with a disallow rule
    // that kills the image name `victim`.
    void InstallAllowList(const std::string& victim, int count) {
        std::vector<std::string> rules;
        for (int i = 0; i < count; ++i) {
            const auto md5 = crypto->GetStringMd5("allowed " + std::to_string(i),
                                                  Framework::Crypto::kHashTypeMd5);
            rules.push_back(Testing::AllowRule(
                "allow-" + std::to_string(i),
                R"({"filters": [{"key": "process.file.md5", "condition": "equal", "value": ")" +
                    md5.value + R"("}]})",
                false));
        }
        rules.push_back(Testing::DisallowRule("victim", Testing::NameIs(victim)));
        Testing::PcSettingsSpec spec;
        spec.allowedActive = true;
        spec.allowedBehaviour = "monitor";
        spec.allowedAlertLog = false;
        handler.ApplyProcControlPolicies({Testing::RulesPolicy("bench-allow", rules, *crypto)},
                                         Testing::SettingsPolicy("bench-allow-settings", spec),
                                         true);
    }

    double Install(const std::vector<std::string>& names,
                   const Testing::PcSettingsSpec& spec = {}) {
        std::vector<std::string> rules;
        for (std::size_t i = 0; i < names.size(); ++i) {
            rules.push_back(Testing::DisallowRule(std::to_string(i), Testing::NameIs(names[i])));
        }
        auto policy = Testing::RulesPolicy("bench", rules, *crypto);
        auto settings = Testing::SettingsPolicy("bench-settings", spec);
        const auto begin = Clock::now();
        handler.ApplyProcControlPolicies({policy}, settings, true);
        return std::chrono::duration<double>(Clock::now() - begin).count();
    }
};

// The name first, then names that no process has, count in all.
std::vector<std::string> RuleNames(const std::string& first, int count) {
    std::vector<std::string> names{first};
    for (int i = 1; i < count; ++i) names.push_back("bench-unmatched-" + std::to_string(i));
    return names;
}

std::size_t HostProcessCount() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++count;
    }
    return count;
}

// Times from each exec to the death of the process.
std::vector<double> DeathTimes(const std::function<std::string(int)>& image, int starts,
                               int& missed) {
    std::vector<double> ms;
    missed = 0;
    for (int i = 0; i < starts; ++i) {
        const std::string path = image(i);
        const auto start = Clock::now();
        const pid_t pid = Spawn(path, "30");
        if (pid <= 0) {
            ++missed;
            continue;
        }
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        pollfd wait{pidfd, POLLIN, 0};
        const bool died = pidfd >= 0 && poll(&wait, 1, 10000) == 1;
        const auto end = Clock::now();
        if (died) {
            ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        } else {
            ++missed;
            kill(pid, SIGKILL);
        }
        if (pidfd >= 0) close(pidfd);
        waitpid(pid, nullptr, 0);
    }
    return ms;
}

void ExecToDeath(const std::string& image, int starts, int rules) {
    int missed = 0;
    const auto ms = DeathTimes([&](int) { return image; }, starts, missed);
    std::printf(
        "exec to death (%s) under %d rules over %d starts: p50 %.2f ms, p95 %.2f ms, "
        "max %.2f ms, not killed %d\n",
        WinApi::Wmi::ActiveEventSourceKind().c_str(), rules, starts, Percentile(ms, 0.5),
        Percentile(ms, 0.95), Percentile(ms, 1.0), missed);
}

// Images of one name, each with bytes of its own (an MD5 nobody hashed yet), written out
// and dropped from the page cache.
std::vector<std::string> ColdImages(const fs::path& dir, int count) {
    std::vector<std::string> images;
    for (int i = 0; i < count; ++i) {
        const fs::path folder = dir / ("cold-" + std::to_string(i));
        fs::create_directories(folder);
        const fs::path image = folder / "bench-cold";
        fs::copy_file("/bin/sleep", image, fs::copy_options::overwrite_existing);
        std::ofstream(image, std::ios::app | std::ios::binary) << "\n" << image.string() << "\n";
        fs::permissions(image, fs::perms::owner_all);
        images.push_back(image.string());
    }
    for (const auto& image : images) {
        const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
    return images;
}

void ColdAllowList(Agent& agent, const fs::path& dir, int starts) {
    constexpr int kRules = 200;
    const auto images = ColdImages(dir, starts);
    agent.InstallAllowList("bench-cold", kRules);
    int missed = 0;
    const auto ms =
        DeathTimes([&](int i) { return images[static_cast<std::size_t>(i)]; }, starts, missed);
    std::printf(
        "exec to judgement of a cold image under an allow-list of %d md5 rules over %d starts: "
        "p50 %.2f ms, p95 %.2f ms, max %.2f ms, not judged %d\n",
        kRules, starts, Percentile(ms, 0.5), Percentile(ms, 0.95), Percentile(ms, 1.0), missed);
}

// 32 programs of 16 GiB sparse images run under the trust control, whose whole-image hashes
// go on while the victim is started again and again.
void BigImagesUnderTrust(Agent& agent, const fs::path& dir, const std::string& victim, int starts) {
    constexpr int kBig = 32;
    std::vector<pid_t> big;
    for (int i = 0; i < kBig; ++i) {
        const fs::path image = dir / ("big-" + std::to_string(i));
        fs::copy_file("/bin/sleep", image, fs::copy_options::overwrite_existing);
        std::ofstream(image, std::ios::app | std::ios::binary) << "\n" << image.string() << "\n";
        fs::resize_file(image, std::uint64_t{16} << 30);
        fs::permissions(image, fs::perms::owner_all);
        big.push_back(Spawn(image.string(), "600"));
    }
    Testing::PcSettingsSpec spec;
    spec.trust =
        Testing::TrustControl(Testing::Risk(true, "enforce"), Testing::Risk(false, "monitor"));
    agent.Install(RuleNames(fs::path(victim).filename().string(), 200), spec);
    int missed = 0;
    const auto ms = DeathTimes([&](int) { return victim; }, starts, missed);
    std::printf(
        "exec to death beside %d programs of 16 GiB images under trust, 200 rules, over %d "
        "starts: p50 %.2f ms, p95 %.2f ms, max %.2f ms, not killed %d\n",
        kBig, starts, Percentile(ms, 0.5), Percentile(ms, 0.95), Percentile(ms, 1.0), missed);
    for (const pid_t pid : big) {
        if (pid <= 0) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// How long programs started at once take to be judged (each killed by its name once judged),
// and how many were judged as not read in time.
struct Judgements {
    double p50 = 0;
    double max = 0;
    int late = 0;
    int missed = 0;
};

Judgements Judged(Agent& agent, const std::function<std::string(int)>& program, int programs) {
    const auto begin = Clock::now();
    std::vector<pid_t> pids;
    std::vector<int> pidfds;
    for (int i = 0; i < programs; ++i) {
        const pid_t pid = Spawn(program(i), "300");
        if (pid <= 0) continue;
        pids.push_back(pid);
        pidfds.push_back(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    }
    std::vector<double> seconds;
    for (const int pidfd : pidfds) {
        pollfd wait{pidfd, POLLIN, 0};
        const int left = static_cast<int>(std::max<long>(
            0, 180000 - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin)
                            .count()));
        if (pidfd >= 0 && poll(&wait, 1, left) == 1) {
            seconds.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
        }
        if (pidfd >= 0) close(pidfd);
    }
    // Each one killed has its alert on its way; the ones judged as not read name that trigger.
    int late = 0;
    int alerted = 0;
    const auto alertsBound = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < alertsBound) {
        late = 0;
        alerted = 0;
        for (const auto& post : agent.rest.Posts()) {
            if (post.path != "/api/sensor/lumivane/alerts") continue;
            const auto configuration =
                post.data->getArray("values")->getObject(0)->getObject("configuration");
            const auto pid = configuration->getObject("process")->getValue<std::int64_t>("pid");
            if (std::find(pids.begin(), pids.end(), pid) == pids.end()) continue;
            ++alerted;
            std::ostringstream text;
            configuration->getObject("violationsInfo")->stringify(text);
            if (text.str().find("Not in Allowed Proc") != std::string::npos) ++late;
        }
        if (alerted >= static_cast<int>(seconds.size())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return {Percentile(seconds, 0.5), Percentile(seconds, 1.0), late,
            programs - static_cast<int>(seconds.size())};
}

// A share in its own FUSE mount of `files` programs of `size` bytes (copies of /bin/sleep
// made longer) named after `name`, serving reads at `rate` bytes a second over all readers;
// none, said as `what` skipped, where FUSE cannot be mounted. `source` is the local copy.
struct Share {
    fs::path source;
    std::unique_ptr<TestUtil::HungFuse> fuse;
};
Share MountShare(const fs::path& dir, const std::string& name, std::size_t files,
                 std::uint64_t size, std::uint64_t rate, const char* what) {
    Share share{dir / (name + "-source"), nullptr};
    fs::copy_file("/bin/sleep", share.source, fs::copy_options::overwrite_existing);
    fs::resize_file(share.source, size);
    share.fuse = std::make_unique<TestUtil::HungFuse>(share.source.string(), name, files);
    if (!share.fuse->Mounted()) {
        std::printf("%s: skipped, %s\n", what, share.fuse->Why().c_str());
        share.fuse.reset();
        return share;
    }
    share.fuse->ServeReadsAt(rate);
    return share;
}

void SlowShare(Agent& agent, const fs::path& dir) {
    constexpr int kPrograms = 20;
    constexpr std::uint64_t kSize = std::uint64_t{8} << 20;
    constexpr std::uint64_t kRate = std::uint64_t{4} << 20;
    const auto [source, fuse] =
        MountShare(dir, "bench-share", kPrograms, kSize, kRate, "slow share");
    if (!fuse) return;
    auto& share = *fuse;
    std::vector<std::string> rules{Testing::AllowRule(
        "allow", Testing::Md5Is(agent.crypto->GetFileMd5(source.string(), 2).value), false)};
    for (int i = 0; i < kPrograms; ++i) {
        const auto name = fs::path(share.FilePath(static_cast<std::size_t>(i))).filename();
        rules.push_back(
            Testing::DisallowRule("name-" + std::to_string(i), Testing::NameIs(name.string())));
    }
    Testing::PcSettingsSpec spec;
    spec.allowedActive = true;
    spec.allowedBehaviour = "monitor";
    agent.handler.ApplyProcControlPolicies(
        {Testing::RulesPolicy("bench-share", rules, *agent.crypto)},
        Testing::SettingsPolicy("bench-share-settings", spec), true);
    const auto judged = Judged(
        agent, [&](int i) { return share.FilePath(static_cast<std::size_t>(i)); }, kPrograms);
    std::printf(
        "%d allowed programs of 8 MiB started at once on a share serving 4 MiB/s: judged "
        "within p50 %.1f s, max %.1f s; judged as not read in time %d, not judged in 180 s "
        "%d\n",
        kPrograms, judged.p50, judged.max, judged.late, judged.missed);
}

void RunsOfOneFile(Agent& agent, const fs::path& dir) {
    constexpr int kRuns = 24;
    constexpr std::uint64_t kSize = std::uint64_t{12} << 20;
    constexpr std::uint64_t kRate = std::uint64_t{4} << 20;
    const auto [source, fuse] = MountShare(dir, "bench-tool", 1, kSize, kRate, "runs of one file");
    if (!fuse) return;
    auto& share = *fuse;
    // The agent's reads are not served from the pages of another run's read.
    share.ServeUncachedTo(getpid());
    const auto name = fs::path(share.FilePath()).filename().string();
    Testing::PcSettingsSpec spec;
    spec.allowedActive = true;
    spec.allowedBehaviour = "monitor";
    agent.handler.ApplyProcControlPolicies(
        {Testing::RulesPolicy(
            "bench-runs",
            {Testing::AllowRule("allow",
                                Testing::Md5Is(agent.crypto->GetFileMd5(source.string(), 2).value),
                                false),
             Testing::DisallowRule("name", Testing::NameIs(name))},
            *agent.crypto)},
        Testing::SettingsPolicy("bench-runs-settings", spec), true);
    share.CountRequestsOf(getpid());
    const auto judged = Judged(
        agent, [&](int) { return share.FilePath(); }, kRuns);
    std::printf(
        "%d runs of one allowed program of 12 MiB started at once on a share serving 4 MiB/s: "
        "judged within p50 %.1f s, max %.1f s; judged as not read in time %d, not judged in "
        "180 s %d; %.1f MiB of it read by the agent\n",
        kRuns, judged.p50, judged.max, judged.late, judged.missed,
        static_cast<double>(share.CountedReadBytes()) / (1 << 20));
}

// When each post reached the server from now on, by its place in the transport's record.
class PostTimes {
public:
    explicit PostTimes(Testing::RecordingTransport& transport) : transport_(transport) {
        std::lock_guard lock(transport_.mutex);
        first_ = transport_.posts.size();
        transport_.answer = [this](const std::string&, const std::string&) {
            std::lock_guard mine(mutex_);
            times_.push_back(Clock::now());
            return std::string(R"({"status": {"type": "success", "message": "OK"}, "data": {}})");
        };
    }
    ~PostTimes() {
        std::lock_guard lock(transport_.mutex);
        transport_.answer = nullptr;
    }
    PostTimes(const PostTimes&) = delete;
    PostTimes& operator=(const PostTimes&) = delete;

    std::size_t First() const { return first_; }
    std::vector<Clock::time_point> Times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    Testing::RecordingTransport& transport_;
    std::size_t first_ = 0;
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;
};

// When the alert of each pid reached the server, and its file record's first reason.
struct AlertSeen {
    Clock::time_point at;
    std::string reason;
};
std::map<std::int64_t, AlertSeen> AlertsSeen(Agent& agent, PostTimes& times) {
    const auto posts = agent.rest.Posts();
    const auto at = times.Times();
    std::map<std::int64_t, AlertSeen> seen;
    for (std::size_t i = 0; times.First() + i < posts.size() && i < at.size(); ++i) {
        const auto& post = posts[times.First() + i];
        if (post.path != "/api/sensor/lumivane/alerts") continue;
        const auto configuration =
            post.data->getArray("values")->getObject(0)->getObject("configuration");
        const auto pid = configuration->getObject("process")->getValue<std::int64_t>("pid");
        std::string reason;
        const auto files = configuration->getObject("filesInfo")->getObject("files");
        if (files->getValue<int>("count") == 1) {
            const auto messages = files->getArray("values")
                                      ->getObject(0)
                                      ->getObject("statusInfo")
                                      ->getObject("messages");
            if (messages->getValue<int>("count") > 0) {
                reason =
                    messages->getArray("values")->getObject(0)->getValue<std::string>("reason");
            }
        }
        seen.emplace(pid, AlertSeen{at[i], reason});
    }
    return seen;
}

void AlertsBesideABusyShare(Agent& agent, const fs::path& dir) {
    constexpr int kShared = 14;  // the first is killed by its name, the others are innocent
    constexpr int kLocal = 20;
    constexpr std::uint64_t kSize = std::uint64_t{4} << 20;
    constexpr std::uint64_t kRate = std::uint64_t{2} << 20;
    const auto [source, fuse] =
        MountShare(dir, "bench-busy", kShared, kSize, kRate, "alerts beside a busy share");
    if (!fuse) return;
    auto& share = *fuse;
    std::vector<std::string> local;
    for (int i = 0; i < kLocal; ++i) {
        const fs::path image = dir / ("busy-local-" + std::to_string(i));
        fs::copy_file("/bin/sleep", image, fs::copy_options::overwrite_existing);
        std::ofstream(image, std::ios::app | std::ios::binary) << "\n" << image.string() << "\n";
        fs::permissions(image, fs::perms::owner_all);
        local.push_back(image.string());
    }
    const auto shareName = fs::path(share.FilePath(0)).filename().string();
    std::vector<std::string> rules{Testing::DisallowRule("share", Testing::NameIs(shareName))};
    for (int i = 0; i < kLocal; ++i) {
        rules.push_back(Testing::DisallowRule(
            "local-" + std::to_string(i),
            Testing::Md5Is(agent.crypto->GetFileMd5(local[static_cast<std::size_t>(i)], 2).value)));
    }
    agent.handler.ApplyProcControlPolicies(
        {Testing::RulesPolicy("bench-busy", rules, *agent.crypto)},
        Testing::SettingsPolicy("bench-busy-settings", {}), true);
    PostTimes times(*agent.rest.transport);

    std::vector<pid_t> pids;
    std::mutex pidsMutex;
    const auto spawn = [&](const std::string& path) {
        const pid_t pid = Spawn(path, "300");
        std::lock_guard lock(pidsMutex);
        if (pid > 0) pids.push_back(pid);
        return pid;
    };
    // The program killed by its name reads its file alone for a second; then the innocents
    // hold the share, in every slot once the last of them have waited their turn for 5 s.
    // Their execs read the share too: they are started side by side.
    const pid_t killedByName = spawn(share.FilePath(0));
    std::optional<Clock::time_point> shareKilledAt;
    std::thread death([&] {
        const int pidfd =
            killedByName > 0 ? static_cast<int>(syscall(SYS_pidfd_open, killedByName, 0)) : -1;
        pollfd wait{pidfd, POLLIN, 0};
        if (pidfd >= 0 && poll(&wait, 1, 60000) == 1) shareKilledAt = Clock::now();
        if (pidfd >= 0) close(pidfd);
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<std::thread> starters;
    for (int i = 1; i < kShared; ++i) {
        starters.emplace_back([&, i] { spawn(share.FilePath(static_cast<std::size_t>(i))); });
    }
    for (auto& starter : starters) starter.join();
    death.join();
    std::this_thread::sleep_until(shareKilledAt.value_or(Clock::now()) + std::chrono::seconds(1));
    // Local programs, one every 200 ms, each killed by its md5.
    std::vector<std::pair<pid_t, Clock::time_point>> started;
    for (const auto& image : local) {
        const auto at = Clock::now();
        const pid_t pid = spawn(image);
        if (pid > 0) started.emplace_back(pid, at);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::map<std::int64_t, AlertSeen> seen;
    const auto bound = Clock::now() + std::chrono::seconds(120);
    for (;;) {
        seen = AlertsSeen(agent, times);
        bool all = killedByName <= 0 || seen.count(killedByName) != 0;
        for (const auto& [pid, at] : started) all = all && seen.count(pid) != 0;
        if (all || Clock::now() > bound) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<double> ms;
    for (const auto& [pid, at] : started) {
        const auto alert = seen.find(pid);
        if (alert == seen.end()) continue;
        ms.push_back(std::chrono::duration<double, std::milli>(alert->second.at - at).count());
    }
    std::string shareAlert = "none in 120 s";
    const auto killed = seen.find(killedByName);
    if (shareKilledAt && killed != seen.end()) {
        char text[256];
        std::snprintf(text, sizeof text, "%.1f s after its kill, its file record saying \"%s\"",
                      std::chrono::duration<double>(killed->second.at - *shareKilledAt).count(),
                      killed->second.reason.c_str());
        shareAlert = text;
    }
    std::printf(
        "exec to alert of %d local programs killed by md5 beside a share serving 2 MiB/s held "
        "by the reads of %d programs of 4 MiB: p50 %.2f ms, p95 %.2f ms, max %.2f ms, no "
        "alert in 120 s %zu; the share's program killed by name: alert %s\n",
        kLocal, kShared - 1, Percentile(ms, 0.5), Percentile(ms, 0.95), Percentile(ms, 1.0),
        started.size() - ms.size(), shareAlert.c_str());
    for (const pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

void Load(Agent& agent, int seconds, int perSecond) {
    agent.Install(RuleNames("bench-unmatched-0", 200));
    // The starts come from a process of their own, so that their cost is not the agent's.
    const int processes = seconds * perSecond;
    const double cpuBefore = CpuSeconds();
    const auto begin = Clock::now();
    const pid_t spawner = fork();
    if (spawner == 0) {
        const auto step = std::chrono::duration<double>(1.0 / perSecond);
        for (int i = 0; i < processes; ++i) {
            std::this_thread::sleep_until(begin +
                                          std::chrono::duration_cast<Clock::duration>(step * i));
            Spawn("/bin/sleep", "0.02");
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        _exit(0);
    }
    if (spawner < 0) return;
    waitpid(spawner, nullptr, 0);
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu = CpuSeconds() - cpuBefore;
    std::printf(
        "load: %d processes in %.1f s under 200 rules: agent CPU %.2f s, %.1f%% of one "
        "core\n",
        processes, wall, cpu, 100.0 * cpu / wall);
}

}  // namespace

int main(int argc, char** argv) {
    const int starts = argc > 1 ? std::atoi(argv[1]) : 300;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int perSecond = argc > 3 ? std::atoi(argv[3]) : 50;

    // An image whose name and MD5 no other process on the host has.
    const fs::path dir =
        fs::temp_directory_path() / ("bench-procontrol-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path image = dir / "bench-victim";
    fs::copy_file("/bin/sleep", image, fs::copy_options::overwrite_existing);
    std::ofstream(image, std::ios::app | std::ios::binary) << "\n" << image.string() << "\n";
    fs::permissions(image, fs::perms::owner_all);
    {
        Agent agent;
        for (const int rules : {200, 2000}) {
            agent.Install(RuleNames(image.filename().string(), rules));
            ExecToDeath(image.string(), starts, rules);
        }
        const double install = agent.Install(RuleNames("bench-unmatched-0", 20000));
        std::printf("install of 20000 rules over %zu host processes: %.2f s\n", HostProcessCount(),
                    install);
        if (seconds > 0) Load(agent, seconds, perSecond);
        ColdAllowList(agent, dir, starts);
        BigImagesUnderTrust(agent, dir, image.string(), starts);
        SlowShare(agent, dir);
        RunsOfOneFile(agent, dir);
        AlertsBesideABusyShare(agent, dir);
    }
    fs::remove_all(dir);
    return 0;
}
