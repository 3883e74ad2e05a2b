// A model of process control over seeded random schedules, on a clock that moves only when
// the test says: processes run a few files (quick, slow, or on a file system that stops
// answering for a while), fork, exec, run their file again and exit, and installs turn the
// allow-list off and on. Every judgement shows as an alert (every rule alerts; the md5 rules of
// some slow files kill, the others monitor), which tells whether it was made on the file's
// facts. Expected from the rules alone, not from the code: a process's bound counts from when
// it was first heard of (kept across its execs until it is judged), and a kill takes what the
// violator started while it was not judged yet. Invariants:
// - a process whose file answers within its own bound is never judged as not answered, unless
//   a process that started it while unjudged was judged a violation; none is judged so before
//   its bound but for a file system that did not answer;
// - every process's first judgement comes within its bound, an ended one's too;
// - at most one alert per process, image and rule;
// - a violator's kill names only processes it (or what it started) started while unjudged, and
//   every process it surely started so that still ran is killed;
// - a file is read by one job at a time, and a read that a process still waits on is never
//   stopped;
// - once every process has ended, nothing is held.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "agent/process/procontrol/procontrolhandler.h"
#include "framework/file/fileprogress.h"
#include "framework/windows/fileops/winfileops.h"
#include "tests/agent/mocks/mockcryptoops.h"
#include "tests/agent/mocks/mockprocops.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/agent/process/procontrol/handlerdeps.h"
#include "tests/agent/process/procontrol/pcfixtures.h"
#include "tests/support/loggers/testloggers.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace {

using namespace Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using QelApp::Process::ProcessStaticInfo;
using QelApp::Process::ProcessStaticInfoPtr;
using ::testing::_;
using ::testing::NiceMock;

constexpr auto kBound = 60s;
constexpr auto kStall = 5s;
constexpr auto kWaitBound = 30s;

// Files that random starts run; after them, the script's own: the file of short lives, and
// a second one on the troubled file system that stops answering with the first.
constexpr int kRandomFiles = 8;
constexpr int kShortLived = 8;
constexpr int kStallsToo = 9;
// The file of 40-second reads, whose md5 rule kills.
constexpr int kDenied = 2;

bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kWaitBound;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class ModelInfo : public Framework::HostProcess::IProcessPlatformInfo {
public:
    explicit ModelInfo(std::int64_t id) : pid(id) {}
    bool HasProcessHandle() const override { return true; }
    const std::int64_t pid;
    mutable std::atomic<bool> ended{false};  // it exited, or was killed
};

// How a file's reads answer: at once; after `readFor` of reads that keep answering; or, on the
// troubled file system, not at all while it is stalled.
enum class Kind { Quick, Slow, Stalls };

struct ModelFile {
    std::string path;  // Windows form
    std::string md5;
    Kind kind = Kind::Quick;
    std::chrono::seconds readFor{0};
    bool troubled = false;  // on the file system whose one file stalls for a while
    std::uint64_t volume = 0;
    std::uint64_t inode = 0;
    bool allowed = false;
    bool denied = false;                      // its md5 rule kills
    int active = 0;                           // reads of it under way
    std::vector<Clock::time_point> answered;  // when its reads gave their facts
};

struct ModelProcess {
    std::int64_t pid = 0;
    ProcessStaticInfoPtr record;
    int file = 0;
    bool alive = true;
    bool checked = true;       // its judgements are told by alerts (an allow-list installed)
    Clock::time_point moment;  // what its bound counts from
    Clock::time_point heard;   // its current image heard at
    bool judged = false;       // since its moment
    bool onFacts = false;      // its current image judged on its file's facts
    bool notAnswered = false;  // judged as its file system not answering: it has no read
    bool pinned = false;       // started by the script: no random end
    std::size_t alertsSeen = 0;
    // Started while these were not judged yet: `starter` surely (its verdict could not have
    // come), or maybe (a quick read may have judged it meanwhile).
    std::int64_t starter = -1;
    bool surely = false;
    int starterSpan = 0;  // its starter's span when it was started
    std::vector<std::int64_t> started;
    int span = 0;          // its current image and install
    bool reached = false;  // named by a violator's kill
    // The alerts of its current image (and install) by what they report.
    std::map<std::string, int> reported;
};

class ProcessControlModel : public ::testing::TestWithParam<unsigned>, public HandlerDeps {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("procontrol-model-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
        std::filesystem::create_directories(dir);
        ON_CALL(procOps, IsRunningImageByInfo(_, _)).WillByDefault(::testing::Return(false));
        ON_CALL(procOps, IsCreatedAfterParentByInfo(_, _)).WillByDefault(::testing::Return(true));
        ON_CALL(procOps, KillProcessByInfo(_, _))
            .WillByDefault([this](const Framework::HostProcess::IProcessPlatformInfo& info, bool) {
                const auto& model = dynamic_cast<const ModelInfo&>(info);
                if (model.ended.exchange(true)) {
                    throw Framework::HostProcess::ProcessEndedError("ended");
                }
                std::lock_guard lock(mutex);
                killed.insert(model.pid);
            });
        ON_CALL(procOps, OpenRunningImageByInfo(_, _, _))
            .WillByDefault([this](const Framework::HostProcess::IProcessPlatformInfo&,
                                  const std::string& path,
                                  const std::optional<Framework::HostProcess::ImageFileId>&) {
                return Open(path);
            });
        QelApp::FileCache::FileWorkOptions options{kStall};
        options.bounded = 2;
        options.clock = [this] { return Now(); };
        cache = std::make_unique<QelApp::FileCache::FileMetaCache>(
            QelApp::FileCache::MakeHostFileStampOps(), options);
        trustMgr = std::make_unique<Qel::Trust::TrustMgr>(*app, trustService);
        handler = std::make_unique<Qel::Policy::ProControlHandler>(
            *app, logger, procOps, networkOps, *fileOps, *crypto, *cache, *trustMgr, rest.rest,
            kBound, [this] { return Now(); });
    }
    void TearDown() override {
        {
            std::lock_guard lock(mutex);
            healed = true;
            released = true;
        }
        cv.notify_all();
        app->RequestAppExit();
        std::set<std::string> running;
        EXPECT_TRUE(WaitUntil([&] {
            running.clear();
            return app->AllThreadsExited(running);
        }));
        handler.reset();
        EXPECT_TRUE(Work().WaitIdle(kWaitBound));
        trustMgr.reset();
        cache.reset();
        std::filesystem::remove_all(dir);
    }

    QelApp::FileCache::FileWork& Work() {
        return cache->Work(QelApp::FileCache::FileWorkUser::ProcessControl);
    }
    Clock::time_point Now() const { return Clock::time_point(std::chrono::nanoseconds(ns.load())); }

    // A read of a model file begins: it answers as its kind says, noting progress at each
    // feed while it reads.
    std::optional<Framework::HostProcess::RunningImageFile> Open(const std::string& path) {
        std::unique_lock lock(mutex);
        const auto found = std::find_if(files.begin(), files.end(),
                                        [&](const ModelFile& f) { return f.path == path; });
        if (found == files.end()) return std::nullopt;
        ModelFile& file = *found;
        if (++file.active > 1) {
            ADD_FAILURE() << file.path << " read by " << file.active << " jobs at once";
        }
        struct Leave {
            std::unique_lock<std::mutex>& lock;
            ModelFile& file;
            int& blocked;
            bool counted = false;
            ~Leave() {
                if (!lock.owns_lock()) lock.lock();
                --file.active;
                if (counted) --blocked;
            }
        } leave{lock, file, blocked};
        const auto began = Now();
        ++events;
        startedAt[&file] = feeds;
        if (file.kind == Kind::Stalls && !healed) {
            ++blocked;
            leave.counted = true;
            cv.notify_all();
            cv.wait(lock, [&] { return healed || released; });
        } else if (file.kind == Kind::Slow) {
            ++blocked;
            leave.counted = true;
            cv.notify_all();
            while (!released && Now() < began + file.readFor) {
                const int had = feeds;
                cv.wait(lock, [&] { return released || feeds != had; });
                lock.unlock();
                try {
                    Framework::HostFile::NoteFileProgress();  // throws once no longer wanted
                } catch (const Framework::HostFile::FileReadCancelled&) {
                    lock.lock();
                    ++events;
                    stops.push_back({static_cast<int>(&file - files.data()), Now()});
                    acked[&file] = feeds;
                    cv.notify_all();
                    throw;
                }
                lock.lock();
                acked[&file] = feeds;
                cv.notify_all();
            }
        }
        file.answered.push_back(Now());
        ++events;
        return Framework::HostProcess::RunningImageFile{path, nullptr};
    }

    // Every slow read notes progress once, at the clock's time: one no longer wanted stops.
    void Feed() {
        std::unique_lock lock(mutex);
        ++feeds;
        cv.notify_all();
        std::vector<const ModelFile*> reading;
        for (const auto& file : files) {
            if (file.kind == Kind::Slow && file.active > 0) reading.push_back(&file);
        }
        EXPECT_TRUE(cv.wait_for(lock, kWaitBound, [&] {
            return std::all_of(reading.begin(), reading.end(), [&](const ModelFile* file) {
                return file->active == 0 || acked[file] == feeds || startedAt[file] == feeds;
            });
        }));
    }

    // Until every job is blocked in a read or has returned, its answer handled, the
    // judgements and alerts it led to are through, and a read no longer wanted has stopped.
    void Settle() {
        for (int round = 0; round < 1000; ++round) {
            int before = 0;
            {
                std::lock_guard lock(mutex);
                before = events;
            }
            Feed();
            ASSERT_TRUE(WaitUntil([&] {
                std::lock_guard lock(mutex);
                return Work().Running() == static_cast<std::size_t>(blocked);
            })) << "jobs neither blocked nor returned";
            ASSERT_TRUE(Work().WaitAnswered(kWaitBound));
            ASSERT_TRUE(handler->WaitIdle(kWaitBound));
            std::lock_guard lock(mutex);
            if (round > 0 && events == before &&
                Work().Running() == static_cast<std::size_t>(blocked)) {
                return;
            }
        }
        FAIL() << "never settled";
    }

    void Advance(std::chrono::milliseconds by) {
        ns += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
        Feed();
        Work().Watch();
        Settle();
        handler->JudgeDueNow();
        Settle();
    }

    void MakeFiles() {
        struct Spec {
            Kind kind;
            std::chrono::seconds readFor;
            bool troubled;
        };
        const Spec specs[] = {
            {Kind::Quick, 0s, false},
            {Kind::Slow, 12s, false},
            {Kind::Slow, 40s, false},
            {Kind::Slow, 90s, false},
            {Kind::Stalls, 0s, true},
            {Kind::Slow, 20s, true},
            {Kind::Quick, 0s, true},
            {Kind::Slow, 55s, false},
            // Run by the script alone: short lives, and a second file that stops answering.
            {Kind::Slow, 30s, false},
            {Kind::Stalls, 0s, true},
        };
        int index = 0;
        for (const auto& spec : specs) {
            const auto host = dir / ("model" + std::to_string(index) + ".exe");
            std::ofstream(host) << "image " << index << " of seed " << GetParam();
            struct stat facts {};
            EXPECT_EQ(::stat(host.c_str(), &facts), 0);
            ModelFile file;
            file.path = WinApi::Utf16To8(WinApi::FromHostPath(host.string()));
            file.md5 = crypto->GetFileMd5(file.path, Framework::Crypto::kHashTypeMd5).value;
            file.kind = spec.kind;
            file.readFor = spec.readFor;
            file.troubled = spec.troubled;
            // One file system each, but for the troubled one, which three share.
            file.volume = spec.troubled ? 900 : 1000 + static_cast<std::uint64_t>(index);
            file.inode = static_cast<std::uint64_t>(facts.st_ino);
            file.allowed = random() % 2 == 0;
            // The 40-second file's, and others of the slow random ones now and then.
            file.denied = index < kRandomFiles && spec.kind == Kind::Slow &&
                          (spec.readFor == 40s || random() % 3 == 0);
            files.push_back(file);
            ++index;
        }
    }

    // Every rule monitors: each judgement is one alert, with "In Disallowed Proc" when made on
    // the file's facts (each file has a rule on its own md5).
    void Install(bool allowList) {
        std::vector<std::string> rules;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (files[i].allowed) {
                rules.push_back(AllowRule("allow" + std::to_string(i), Md5Is(files[i].md5), false));
            }
            if (allowList) {
                rules.push_back(DisallowRule("md5" + std::to_string(i), Md5Is(files[i].md5),
                                             files[i].denied ? "enforce" : "monitor",
                                             PcAlert(true, "Low")));
            }
        }
        PcSettingsSpec spec;
        spec.allowedActive = allowList;
        handler->ApplyProcControlPolicies({RulesPolicy("rules", rules, *crypto)},
                                          SettingsPolicy("settings", spec), !installed);
        installed = true;
        allowListOn = allowList;
        for (auto& process : processes) {
            if (!allowList) {
                process.checked = false;
            } else if (process.alive) {
                // Judged again from now.
                process.checked = true;
                process.moment = Now();
                process.judged = false;
                process.onFacts = false;
                process.notAnswered = false;
                process.reported.clear();
                ++process.span;
            }
        }
        Settle();
    }

    Framework::HostProcess::ImageFileId FileId(int file) const {
        return {files[file].volume, files[file].inode, 0, 7};
    }

    ModelProcess& Start(int file, ModelProcess* parent, bool linked) {
        ModelProcess process;
        process.pid = nextPid++;
        process.file = file;
        Framework::HostProcess::RunningProcessEntry entry;
        entry.processInfo = std::make_shared<ModelInfo>(process.pid);
        entry.pid = process.pid;
        entry.parentPid = parent != nullptr ? parent->pid : 1;
        entry.path = files[file].path;
        entry.pathFound = true;
        entry.imageFile = FileId(file);
        process.record = std::make_shared<ProcessStaticInfo>(std::move(entry),
                                                             std::to_string(process.pid), nullptr);
        if (parent != nullptr && linked) process.record->SetParent(parent->record);
        process.heard = Now();
        process.moment = Now();
        process.checked = allowListOn;
        // Started by a process not judged yet: its own bound all the same, and its starter's
        // verdict reaches it.
        if (parent != nullptr && parent->checked && !parent->judged) {
            const Kind kind = files[parent->file].kind;
            process.starter = parent->pid;
            process.surely = kind == Kind::Slow || (kind == Kind::Stalls && !healed);
            process.starterSpan = parent->span;
            parent->started.push_back(process.pid);
            ++(linked ? reached.linkedChildren : reached.unlinkedChildren);
        }
        processes.push_back(process);
        handler->OnProcessNotification(
            std::make_unique<Qel::Process::ProcMgrPostCreateRequest>(process.record));
        return processes.back();
    }

    void Exec(ModelProcess& process, int file) {
        process.file = file;
        process.record->SetImage(files[file].path, true, nullptr, FileId(file));
        process.heard = Now();
        if (process.judged) {
            process.moment = Now();
            process.judged = false;
            process.started.clear();
            ++process.span;
        }
        process.onFacts = false;
        process.notAnswered = false;
        process.reported.clear();
        handler->OnProcessNotification(
            std::make_unique<Qel::Process::ProcMgrPostExecRequest>(process.record));
    }

    void Exit(ModelProcess& process) {
        process.alive = false;
        static_cast<ModelInfo&>(*process.record->processInfo).ended = true;
        handler->OnProcessNotification(
            std::make_unique<Qel::Process::ProcMgrExitRequest>(process.record));
    }

    // The judgements each alert since the last look tells, and the invariants at this time.
    void Check(int step) {
        SCOPED_TRACE("step " + std::to_string(step) + " at " +
                     std::to_string((Now() - start) / 1ms) + " ms");
        std::map<std::int64_t, std::vector<Poco::JSON::Object::Ptr>> alerts;
        for (const auto& post : rest.Posts()) {
            if (post.path != "/api/sensor/lumivane/alerts") continue;
            const auto value =
                post.data->getArray("values")->getObject(0)->getObject("configuration");
            alerts[value->getObject("process")->getValue<std::int64_t>("pid")].push_back(value);
        }
        const auto now = Now();
        std::lock_guard lock(mutex);
        for (auto& process : processes) {
            auto& of = alerts[process.pid];
            for (; process.alertsSeen < of.size(); ++process.alertsSeen) {
                const auto& alert = of[process.alertsSeen];
                const auto violations =
                    alert->getObject("violationsInfo")->getObject("violations")->getArray("values");
                bool onFacts = false;
                for (std::size_t i = 0; i < violations->size(); ++i) {
                    onFacts = onFacts || violations->getObject(i)->getValue<std::string>(
                                             "trigger") == "In Disallowed Proc";
                    EXPECT_EQ(++process.reported[ViolationKey(violations->getObject(i))], 1)
                        << "pid " << process.pid << " reported twice for one image: "
                        << ViolationKey(violations->getObject(i));
                }
                if (!process.checked) continue;
                const ModelFile& file = files[process.file];
                if (const auto named = KilledWithIt(alert)) {
                    CheckReach(process, *named, onFacts && (!process.judged || !process.onFacts));
                }
                if (onFacts && !process.onFacts && process.judged) ++reached.factsAfterLate;
                if (onFacts) process.onFacts = true;
                if (process.judged) continue;
                process.judged = true;
                if (onFacts) {
                    ++reached.onFacts;
                    continue;
                }
                const auto due = process.moment + kBound;
                const std::string reason = FileReason(alert);
                ++(reason == QelApp::FileCache::kFileWorkLate ? reached.notAnswered
                                                              : reached.pastBound);
                if (reason == QelApp::FileCache::kFileWorkLate) {
                    process.notAnswered = true;
                    EXPECT_TRUE(file.troubled && (!healedAt || process.heard < *healedAt))
                        << "pid " << process.pid << " of " << file.path
                        << " judged as not answered, though its file system answers";
                    continue;
                }
                EXPECT_GE(now, due) << "pid " << process.pid << " judged without its facts "
                                    << (due - now) / 1ms << " ms before its bound";
                if (file.kind == Kind::Stalls || process.reached) continue;
                for (const auto answered : file.answered) {
                    EXPECT_FALSE(answered >= std::max(process.heard, installedAt) && answered < due)
                        << "pid " << process.pid << " of " << file.path
                        << " judged as not answered, though its file answered "
                        << (due - answered) / 1ms << " ms within its bound";
                }
            }
            if (allowListOn && process.checked && !process.judged) {
                EXPECT_LT(now, process.moment + kBound)
                    << "pid " << process.pid << " of " << files[process.file].path << " not judged "
                    << (now - process.moment - kBound) / 1ms << " ms past its bound";
                if (now >= process.moment + kBound) process.judged = true;  // told once
            }
        }
        // Waiting on a read of its slow file: checked, not judged on its facts (one judged
        // as not answered has no read, and one that ended waits only until judged).
        std::map<int, std::set<std::int64_t>> waiting;
        for (const auto& process : processes) {
            const bool waits =
                allowListOn && process.checked && !process.onFacts && !process.notAnswered &&
                files[process.file].kind == Kind::Slow &&
                (process.alive || (!process.judged && now < process.moment + kBound));
            if (waits) waiting[process.file].insert(process.pid);
        }
        // A read stopped while a process waited on it, before and after.
        for (const auto& [file, at] : stops) {
            for (const auto pid : waitingBefore[file]) {
                if (waiting[file].count(pid) == 0) continue;
                ADD_FAILURE() << "a read of " << files[file].path << " stopped at "
                              << (at - start) / 1ms << " ms while pid " << pid << " waited on it";
            }
        }
        reached.stops += static_cast<int>(stops.size());
        stops.clear();
        waitingBefore = std::move(waiting);
        // The processes killed end.
        for (auto& process : processes) {
            if (process.alive && killed.count(process.pid) != 0) Exit(process);
        }
    }

    // What one violation reports: its trigger and its rules.
    static std::string ViolationKey(const Poco::JSON::Object::Ptr& violation) {
        std::string key = violation->getValue<std::string>("trigger");
        const auto policies = violation->getObject("context")
                                  ->getObject("policyInfo")
                                  ->getObject("policies")
                                  ->getArray("values");
        for (std::size_t i = 0; i < policies->size(); ++i) {
            const auto policy = policies->getObject(i);
            key += " " + policy->getValue<std::string>("id");
            if (policy->has("ruleInfo")) {
                key += "/" + policy->getObject("ruleInfo")->getValue<std::string>("id");
            }
        }
        return key;
    }

    ModelProcess& ByPid(std::int64_t pid) {
        return processes.at(static_cast<std::size_t>(pid - kFirstPid));
    }

    // A violator's kill names only what it started while unjudged (at any depth, as far as the
    // rules let the verdict reach), and on its first verdict every process it surely started so
    // (through processes not judged since) that still ran is killed, by it or otherwise.
    void CheckReach(ModelProcess& violator, const std::vector<std::int64_t>& named, bool first) {
        std::set<std::int64_t> mayReach;
        std::vector<std::int64_t> walk{violator.pid};
        while (!walk.empty()) {
            const auto pid = walk.back();
            walk.pop_back();
            for (const auto child : ByPid(pid).started) {
                if (mayReach.insert(child).second) walk.push_back(child);
            }
        }
        for (const auto pid : named) {
            EXPECT_EQ(mayReach.count(pid), 1u)
                << "pid " << violator.pid << " killed pid " << pid << ", which it did not start";
            if (pid >= kFirstPid && pid < nextPid) ByPid(pid).reached = true;
        }
        if (!named.empty()) ++reached.reachKills;
        if (!first) return;
        walk = {violator.pid};
        while (!walk.empty()) {
            const auto& from = ByPid(walk.back());
            walk.pop_back();
            for (const auto pid : from.started) {
                const auto& child = ByPid(pid);
                if (!child.surely || child.starterSpan != from.span) continue;
                EXPECT_TRUE(!child.alive || killed.count(pid) != 0)
                    << "pid " << violator.pid << " was killed, and pid " << pid
                    << ", which it started unjudged, lives on";
                if (!child.judged) walk.push_back(pid);
            }
        }
    }

    static std::string FileReason(const Poco::JSON::Object::Ptr& alert) {
        const auto files = alert->getObject("filesInfo")->getObject("files");
        if (files->getValue<int>("count") != 1) return "";
        const auto messages =
            files->getArray("values")->getObject(0)->getObject("statusInfo")->getObject("messages");
        if (messages->getValue<int>("count") == 0) return "";
        return messages->getArray("values")->getObject(0)->getValue<std::string>("reason");
    }

    ModelProcess* Pick(const std::function<bool(const ModelProcess&)>& which) {
        std::vector<ModelProcess*> candidates;
        for (auto& process : processes) {
            if (which(process)) candidates.push_back(&process);
        }
        if (candidates.empty()) return nullptr;
        return candidates[random() % candidates.size()];
    }

    class NoTrust : public Qel::Trust::TrustMgrServiceOpsInterface {
    public:
        void FetchTrust(const QelApp::Trust::FingerprintSet&, QelApp::Trust::TrustMap&) override {}
    } trustService;
    RecordingRest rest;
    std::atomic<std::int64_t> ns{1'000'000'000'000};
    const Clock::time_point start = Now();
    std::unique_ptr<QelApp::FileCache::FileMetaCache> cache;
    std::unique_ptr<Qel::Trust::TrustMgr> trustMgr;
    std::unique_ptr<Qel::Policy::ProControlHandler> handler;

    std::mutex mutex;
    std::condition_variable cv;
    bool healed = true;
    bool released = false;
    int feeds = 0;
    int blocked = 0;
    int events = 0;  // reads begun, ended or stopped
    std::map<const ModelFile*, int> acked;
    std::map<const ModelFile*, int> startedAt;
    std::vector<std::pair<int, Clock::time_point>> stops;
    std::map<int, std::set<std::int64_t>> waitingBefore;
    std::vector<ModelFile> files;
    std::deque<ModelProcess> processes;
    static constexpr std::int64_t kFirstPid = 1000;
    std::int64_t nextPid = kFirstPid;
    std::set<std::int64_t> killed;
    std::vector<std::int64_t> violators;
    std::vector<std::int64_t> shortLived;
    bool installed = false;
    bool allowListOn = false;
    Clock::time_point installedAt;
    std::optional<Clock::time_point> healedAt;
    std::minstd_rand random{1};
    // What the schedule reached.
    struct {
        int onFacts = 0;
        int pastBound = 0;
        int notAnswered = 0;
        int factsAfterLate = 0;
        int stops = 0;
        int linkedChildren = 0;
        int unlinkedChildren = 0;
        int reachKills = 0;
    } reached;
};

TEST_P(ProcessControlModel, InvariantsHoldOverARandomSchedule) {
    random.seed(GetParam());
    MakeFiles();
    handler->OnProcessNotification(std::make_unique<Qel::Process::ProcMgrInitDoneRequest>());
    installedAt = Now();
    Install(true);
    constexpr int kSteps = 160;
    for (int step = 0; step < kSteps; ++step) {
        std::set<std::int64_t> touched;
        if (step == 30) {
            std::lock_guard lock(mutex);
            healed = false;  // the troubled file system's one file stops answering
        }
        if (step == 55) {
            {
                std::lock_guard lock(mutex);
                healed = true;
            }
            cv.notify_all();
            // Once its stuck reads have returned, it answers again.
            Settle();
            healedAt = Now();
        }
        if (step == 60) {
            // The file system answers again: its programs run their files again.
            for (auto& process : processes) {
                if (process.alive && files[process.file].troubled) {
                    touched.insert(process.pid);
                    Exec(process, process.file);
                }
            }
        }
        if (step == 70) Install(false);
        if (step == 85) {
            installedAt = Now();
            Install(true);
        }
        const auto alive = [](const ModelProcess& p) { return p.alive; };
        const std::size_t living =
            static_cast<std::size_t>(std::count_if(processes.begin(), processes.end(), alive));
        // The script: programs whose reads pass the bound and that live on, runs of the file
        // that stops answering and of its neighbours while it does, and short lives of slow
        // files, whose reads then have nobody left to wait on them.
        if (step == 5 || step == 90) {
            for (int i = 0; i < 3; ++i) Start(3, nullptr, false).pinned = true;
        }
        if (step == 32 || step == 33 || step == 36 || step == 40) {
            // First two files that stick, which hold the file system's slots; then runs of a
            // third, queued behind them until they are given up, which drops them unread.
            const std::vector<int> run = step == 32   ? std::vector<int>{4, kStallsToo}
                                         : step == 33 ? std::vector<int>{6, 6}
                                                      : std::vector<int>{4, 5, 6, 5};
            for (const int file : run) {
                auto& process = Start(file, nullptr, false);
                process.pinned = true;
                touched.insert(process.pid);
            }
        }
        // A program of a file that kills, which starts programs before its verdict comes; one
        // of them ends before it.
        for (const int at : {10, 45, 100}) {
            if (step == at) {
                auto& violator = Start(kDenied, nullptr, false);
                violator.pinned = true;
                violators.push_back(violator.pid);
                touched.insert(violator.pid);
            } else if (step == at + 1 || step == at + 2) {
                auto& violator = ByPid(violators.back());
                if (!violator.alive || touched.count(violator.pid) != 0) continue;
                touched.insert(violator.pid);
                auto& child = Start(static_cast<int>(random() % kRandomFiles), &violator, true);
                child.pinned = true;
                touched.insert(child.pid);
                if (step == at + 2) {
                    auto& grandchild =
                        Start(static_cast<int>(random() % kRandomFiles), &child, true);
                    grandchild.pinned = true;
                    touched.insert(grandchild.pid);
                }
            } else if (step == at + 3 && at == 45) {
                auto& violator = ByPid(violators.back());
                if (violator.alive) Exit(violator);
            }
        }
        // A fork of a program not judged yet.
        if (step < kSteps - 20 && random() % 2 == 0 && living < 30) {
            auto* parent = Pick([&](const ModelProcess& p) {
                return p.alive && p.checked && !p.judged && touched.count(p.pid) == 0;
            });
            if (parent != nullptr) {
                touched.insert(parent->pid);
                const int file = static_cast<int>(random() % kRandomFiles);
                touched.insert(Start(random() % 2 == 0 ? parent->file : file, parent, true).pid);
            }
        }
        if (step % 10 == 3 && step < kSteps - 20) {
            auto& brief = Start(kShortLived, nullptr, false);
            brief.pinned = true;
            shortLived.push_back(brief.pid);
            touched.insert(brief.pid);
        }
        if (step % 10 == 5) {
            for (auto& process : processes) {
                if (process.alive &&
                    std::count(shortLived.begin(), shortLived.end(), process.pid) != 0) {
                    touched.insert(process.pid);
                    if (random() % 2 == 0) {
                        Exit(process);
                    } else {
                        Exec(process, 0);
                    }
                }
            }
            shortLived.clear();
        }
        // A burst of starts, forks and execs, and some ends.
        const int actions = static_cast<int>(random() % 4);
        for (int i = 0; i < actions && step < kSteps - 20; ++i) {
            const int file = static_cast<int>(random() % kRandomFiles);
            switch (random() % 6) {
                case 0:
                case 1:
                    if (living < 30) Start(file, nullptr, false);
                    break;
                case 2: {
                    // A fork, or a fork that runs another file, mostly of a parent not judged
                    // yet; now and then of a parent that ended before it was linked.
                    const auto candidate = [&](const ModelProcess& p) {
                        return touched.count(p.pid) == 0 && (p.alive || random() % 4 == 0);
                    };
                    auto* parent = random() % 4 != 0 ? Pick([&](const ModelProcess& p) {
                        return p.checked && !p.judged && candidate(p);
                    })
                                                     : nullptr;
                    if (parent == nullptr) parent = Pick(candidate);
                    if (parent == nullptr || living >= 30) break;
                    const int childFile = random() % 2 == 0 ? parent->file : file;
                    touched.insert(parent->pid);
                    touched.insert(Start(childFile, parent, parent->alive).pid);
                    break;
                }
                case 3: {
                    auto* process = Pick([&](const ModelProcess& p) {
                        return p.alive && !p.pinned && touched.count(p.pid) == 0;
                    });
                    if (process == nullptr) break;
                    touched.insert(process->pid);
                    Exec(*process, random() % 2 == 0 ? process->file : file);
                    break;
                }
                default: {
                    auto* process = Pick([&](const ModelProcess& p) {
                        return p.alive && !p.pinned && touched.count(p.pid) == 0;
                    });
                    if (process == nullptr) break;
                    touched.insert(process->pid);
                    Exit(*process);
                    break;
                }
            }
        }
        Settle();
        Check(step);
        if (HasFailure()) return;
        // Steps of one second while the stuck read is given up: the runs queued behind it
        // have not waited for an overflow slot by then.
        Advance(step >= 32 && step <= 37 ? std::chrono::milliseconds(1000)
                                         : std::chrono::milliseconds(500 + random() % 1900));
        Check(step);
        if (HasFailure()) return;
    }
    // Everything ends, and the bound passes.
    for (auto& process : processes) {
        if (process.alive) Exit(process);
    }
    {
        std::lock_guard lock(mutex);
        healed = true;
    }
    cv.notify_all();
    Settle();
    // The longest read, which an ended process whose verdict still reaches what it started
    // waits on, ends too.
    for (auto waited = 0ms; waited < 100s; waited += 2s) {
        Advance(2s);
        Check(kSteps);
    }
    EXPECT_TRUE(Work().WaitIdle(kWaitBound));
    const auto held = handler->HeldNow();
    EXPECT_EQ(held.processes, 0u);
    EXPECT_EQ(held.reads, 0u);
    EXPECT_EQ(held.waits, 0u);
    EXPECT_EQ(held.facts, 0u);
    EXPECT_GT(processes.size(), 80u);
    // What the schedule was built to reach, it reached.
    EXPECT_GT(reached.onFacts, 20);
    EXPECT_GT(reached.pastBound, 0) << "no process was judged at its bound";
    EXPECT_GT(reached.notAnswered, 0) << "no file system stopped answering";
    EXPECT_GT(reached.factsAfterLate, 0) << "no facts judged again past the bound";
    EXPECT_GT(reached.stops, 0) << "no read stopped once nobody waited";
    EXPECT_GT(reached.linkedChildren + reached.unlinkedChildren, 24)
        << "few children of unjudged parents";
    EXPECT_GT(reached.reachKills, 0) << "no kill took what its violator started";
    std::printf(
        "reached: %d on facts, %d at the bound, %d not answered, %d facts after, "
        "%d stops, %d+%d children of unjudged parents, %d kills that took them, "
        "%zu processes\n",
        reached.onFacts, reached.pastBound, reached.notAnswered, reached.factsAfterLate,
        reached.stops, reached.linkedChildren, reached.unlinkedChildren, reached.reachKills,
        processes.size());
}

INSTANTIATE_TEST_SUITE_P(Seeds, ProcessControlModel, ::testing::Values(1u, 7u, 42u));

}  // namespace
