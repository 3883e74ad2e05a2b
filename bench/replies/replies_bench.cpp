// The peak memory of server replies. Each case runs in a process of its own, so that each
// peak is its own. "peak" is the peak resident size (VmHWM) above what the process held
// once the reply's text was in hand; the longer cases also give VmHWM itself and when,
// from the start of the load, the resident size was highest (sampled every 50 ms):
//   rules   the largest legitimate reply, a get-policies reply of one rules policy of
//           R rules (the shared policy generator of the tests), held;
//   install that policy installed from the server with the agent's rules parser, then read
//           back from the store by a new policy manager;
//   budget  a reply of empty objects priced just under the budget;
//   polls   a series of immediate command polls, each reply like the budget case and
//           carrying two commands, so that each is held while the next poll is made;
//   snapshots  a snapshot whose data and whose one rules policy are each padded to the
//           budget, installed and stored, then the next such snapshot, then a new policy
//           manager reads the store back offline;
//   agent   every thread that talks to the server, each as fast as it may, for S seconds,
//           against a server that answers every request with a reply priced at the
//           budget: command polls whose two FILE-INFO commands post answers, status posts,
//           policy passes each given a new snapshot and a new rules policy whose filter
//           contexts carry the padding (parsed by the agent's rules parser), trust
//           look-ups, dumps, figures, alerts and run results;
//   contexts  a rules policy of 2,000 rules whose filter contexts are priced near the
//           budget is installed; then the agent case's load for S2 seconds, with the same
//           snapshot padded to the budget; then, as after a restart with the server down, a
//           new policy manager installs the stored snapshot offline (VmHWM taken afresh).
// Usage: bench_replies [rules, default 25000] [polls, default 3] [seconds, default 180]
//                      [context seconds, default 120]
//        bench_replies --case rules|install|budget|polls|snapshots|agent|contexts
//                      [rules] [polls] [seconds] [context seconds]

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/commands/cmdwatcher/commandwatcher.h"
#include "agent/policy/policymgr/policymgr.h"
#include "agent/policy/policyrecords/policytypenames.h"
#include "agent/process/pcpolicies/pcpolicyparsers.h"
#include "bench/common/procstatus.h"
#include "framework/crypto/cryptoopsdefault.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/procops/winprocops.h"
#include "framework_app/configfiles/configfileshandler.h"
#include "framework_app/configfiles/iconfigfilesfileops.h"
#include "framework_app/json/outsidejson.h"
#include "framework_app/paths/qelconfigfilepaths.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/agent/policy/policymgr/fakepolicyparser.h"
#include "tests/support/loggers/quietlogger.h"
#include "tests/support/mgmtserver/manyrules.h"

namespace {

const char* const kOk = R"({"status": {"type": "success", "message": "OK"}, "data": )";

// A reply whose data holds two commands that run nothing and as many empty objects as
// keep its price under the budget.
std::string ReplyAtTheBudget() {
    const std::string head = std::string(kOk) +
                             R"({"commands": [{"method": "NO.COMMAND"}, {"method": "NO.COMMAND"}],)"
                             R"( "context": {"c": 1}, "pad": [{})";
    const std::uint64_t fixed = Framework::JSON::PriceOutsideJson(head + "]}}").Bytes();
    const std::uint64_t objects =
        (Framework::JSON::kOutsideJsonBudget - fixed) / Framework::JSON::kPricePerContainer + 1;
    std::string text = head;
    text.reserve(head.size() + 3 * objects + 3);
    for (std::uint64_t i = 1; i < objects; ++i) text += ",{}";
    return text + "]}}";
}

void Print(const char* what, const std::string& reply, long baseline, long extra);

// ",{}" repeated so that text, once closed by tail, is priced just under the budget.
std::string PadToTheBudget(const std::string& head, const std::string& tail,
                           std::uint64_t spare = 0) {
    const std::uint64_t fixed =
        Framework::JSON::PriceOutsideJson(head + "[{}]" + tail).Bytes() + spare;
    const std::uint64_t objects =
        (Framework::JSON::kOutsideJsonBudget - fixed) / Framework::JSON::kPricePerContainer + 1;
    std::string text = head + "[{}";
    text.reserve(text.size() + 3 * objects + tail.size() + 1);
    for (std::uint64_t i = 1; i < objects; ++i) text += ",{}";
    return text + "]" + tail;
}

// Configuration files in memory.
class MemoryFiles : public App::Utils::IConfigFilesFileOps {
public:
    explicit MemoryFiles(std::map<std::string, std::string>& files) : files(files) {}
    std::string ReadFile(const std::string& path) override {
        std::lock_guard lock(mutex);
        const auto it = files.find(path);
        if (it == files.end()) throw std::runtime_error("Failed to open the file.");
        return it->second;
    }
    void WriteFile(const std::string& path, const std::string& text) override {
        std::lock_guard lock(mutex);
        files[path] = text;
    }
    void DeleteFile(const std::string& path) override {
        std::lock_guard lock(mutex);
        files.erase(path);
    }
    bool FileExists(const std::string& path) override {
        std::lock_guard lock(mutex);
        return files.count(path) != 0;
    }
    void RenameFile(const std::string& source, const std::string& target) override {
        std::lock_guard lock(mutex);
        files[target] = files.at(source);
        files.erase(source);
    }
    void CopyFile(const std::string& source, const std::string& target) override {
        std::lock_guard lock(mutex);
        files[target] = files.at(source);
    }

private:
    std::mutex mutex;
    std::map<std::string, std::string>& files;
};

const char* const kGetSnapshot = "/api/sensor/lumivane/policies/get-snapshot";
const char* const kGetPolicies = "/api/sensor/lumivane/policies/get-policies";
const char* const kCommandsGive = "/api/sensor/lumivane/commands/v2/give";

// A snapshot naming one rules policy of version n, its data padded to the budget.
std::string SnapshotReply(int n) {
    const std::string v = std::to_string(n);
    return PadToTheBudget(std::string(kOk) + R"({"id": "S)" + v +
                              R"(", "policiesInfo": {"policies": [{"type": "Process Control )"
                              R"(Rules", "id": "r", "config": {"versionId": ")" +
                              v + R"("}}]}, "pad": )",
                          "}}");
}

// That policy, padded to the budget beside its configuration; room is left for the
// policies file's own envelope, so that the store reads back.
std::string PoliciesReply(int n) {
    return PadToTheBudget(std::string(kOk) +
                              R"({"policiesInfo": {"policies": [{"type": "Process Control )"
                              R"(Rules", "id": "r", "versionId": ")" +
                              std::to_string(n) + R"(", "configuration": {}, "pad": )",
                          "}]}}}", 64 * Framework::JSON::kPricePerContainer);
}

// The agent's own parsers of process-control policies.
std::shared_ptr<Qel::Policy::PolicyParsers> RulesParsers() {
    static Framework::Crypto::CryptoOpsDefault crypto;
    auto parsers = std::make_shared<Qel::Policy::PolicyParsers>();
    parsers->Add(Qel::Policy::kPolicyTypeProcControlRules,
                 std::make_shared<Qel::Policy::ProcControlRulesParser>(crypto));
    parsers->Add(Qel::Policy::kPolicyTypeProcControlSettings,
                 std::make_shared<Qel::Policy::ProcControlSettingsParser>());
    return parsers;
}

struct Policies {
    explicit Policies(Testing::RecordingRest& rest,
                      std::shared_ptr<Qel::Policy::PolicyParsers> parsers = Testing::FakeParsers())
        : paths("C:\\QEL\\CONFIG\\", "", true), parsers(std::move(parsers)) {
        Make(rest);
    }
    void Make(Testing::RecordingRest& rest) {
        manager.reset();
        manager = std::make_unique<Qel::Policy::PolicyMgr>(
            rest.rest, paths, configFiles, logger, parsers,
            std::make_shared<Qel::Policy::PolicyHandlers>(),
            [](const std::vector<Qel::Policy::PolicyInfoPtr>&, const Qel::Policy::PolicyInfoPtr&,
               bool) {});
    }
    std::map<std::string, std::string> files;
    Qel::Utils::QelConfigFilePaths paths;
    std::shared_ptr<Qel::Policy::PolicyParsers> parsers;
    App::Utils::ConfigFilesHandler configFiles{std::make_unique<MemoryFiles>(files)};
    Testing::QuietLogger logger;
    std::unique_ptr<Qel::Policy::PolicyMgr> manager;
};

void Snapshots() {
    std::atomic<int> version{1};
    const std::string first = SnapshotReply(1);
    Testing::RecordingRest rest;
    rest.transport->answer = [&](const std::string& path, const std::string&) {
        return path == kGetSnapshot ? SnapshotReply(version) : PoliciesReply(version);
    };
    Policies policies(rest);
    std::atomic<bool> running{true};
    const long baseline = Bench::StatusKiB("VmRSS");
    const auto installed = policies.manager->ProcessServerPolicySnapshot(running).processed;
    version = 2;
    const auto next = policies.manager->ProcessServerPolicySnapshot(running).processed;
    policies.Make(rest);
    const auto readBack = policies.manager->LoadOfflinePolicySnapshot().processed;
    Print(("snapshot and policy padded, then the next, then read back offline (" +
           std::string(installed ? "installed" : "NOT installed") + ", " +
           (next ? "next installed" : "next NOT installed") + ", " +
           (readBack ? "read back" : "NOT read back") + ")")
              .c_str(),
          first, baseline, -1);
}

// A get-policies reply of one rules policy of a version, whose rules each carry a filter
// context padded so that the reply is priced just under the budget; room is left for the
// policies file's own envelope, so that the store reads back.
class RulesPolicy {
public:
    explicit RulesPolicy(int rules) : rules_(rules) {
        const std::uint64_t fixed = Framework::JSON::PriceOutsideJson(Reply(0, "[{}]")).Bytes() +
                                    64 * Framework::JSON::kPricePerContainer;
        const std::uint64_t more = (Framework::JSON::kOutsideJsonBudget - fixed) /
                                   Framework::JSON::kPricePerContainer /
                                   static_cast<std::uint64_t>(rules);
        pad_ = "[{}";
        pad_.reserve(3 * more + 4);
        for (std::uint64_t i = 0; i < more; ++i) pad_ += ",{}";
        pad_ += "]";
    }
    std::string Reply(int version) const { return Reply(version, pad_); }

private:
    std::string Reply(int version, const std::string& pad) const {
        std::string text = std::string(kOk) +
                           R"({"policiesInfo": {"policies": [{"type": "Process Control Rules", )"
                           R"("id": "r", "versionId": ")" +
                           std::to_string(version) +
                           R"(", "revision": 1, "configuration": {"rulesInfo": {"rules": [)";
        for (int i = 0; i < rules_; ++i) {
            const std::string id = std::to_string(i);
            if (i > 0) text += ",";
            text += R"({"name": "absent )" + id + R"(", "id": ")" + id +
                    R"(", "type": "disallow", "active": true, "options": {"behaviour": )"
                    R"("monitor", "alert": {"log": true, "severity": "High", "name": {"type": )"
                    R"("process_name"}}}, "filtersInfo": {"filters": [{"key": "process.name", )"
                    R"("condition": "equal", "value": "qel-absent-)" +
                    id + R"(.exe", "context": {"pad": )" + pad + "}}]}}";
        }
        return text + "]}}}]}}}";
    }

    int rules_;
    std::string pad_;
};

// The resident size sampled while a load runs: its highest and when, from the start.
class PeakWatch {
public:
    PeakWatch() : start_(std::chrono::steady_clock::now()) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const long rss = Bench::StatusKiB("VmRSS");
                if (rss > highest_) {
                    highest_ = rss;
                    at_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_)
                              .count();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~PeakWatch() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double At() const { return at_; }

private:
    const std::chrono::steady_clock::time_point start_;
    std::atomic<bool> stop_{false};
    long highest_ = 0;
    double at_ = 0;
    std::thread thread_;
};

void PrintLoad(const std::string& what, long baseline, const PeakWatch* watch) {
    const long hwm = Bench::StatusKiB("VmHWM");
    std::printf("%-44s VmHWM %7.1f MB (%7.1f MB above the start)", what.c_str(), hwm / 1024.0,
                (hwm - baseline) / 1024.0);
    if (watch != nullptr) std::printf(", highest resident size at %.1f s", watch->At());
    std::printf("\n");
    std::fflush(stdout);
}

// Starts the peak afresh (VmHWM back to the resident size), as a new process would.
void ResetPeak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Every thread that talks to the server, each as fast as it may, for a number of seconds.
class ServerLoad {
public:
    ServerLoad(Testing::RecordingRest& rest, Policies& policies)
        : rest_(rest),
          policies_(policies),
          files_(Framework::HostFileWin::MakeFileOps()),
          procOps_(Framework::HostProcessWin::MakeProcOps()),
          watcher_(QelApp::CmdWatcher::CommandWatcherCollaborators{
              logger_, rest.rest, running_, cache_, *files_, crypto_, *procOps_}) {}

    void Run(int seconds) {
        const auto loop = [this](const std::function<void()>& step) {
            return std::thread([this, step] {
                while (running_.load()) {
                    try {
                        step();
                    } catch (const std::exception&) {
                    }
                }
            });
        };
        Poco::JSON::Object status;
        status.set("method", "FILE-INFO");
        Poco::JSON::Array figures;
        Poco::JSON::Object::Ptr figure = new Poco::JSON::Object;
        figure->set("type", "PERF_STATS");
        figures.add(figure);
        std::vector<std::thread> threads;
        threads.push_back(loop([this] { watcher_.RunPollSeries(); }));
        threads.push_back(
            loop([this] { policies_.manager->ProcessServerPolicySnapshot(running_); }));
        threads.push_back(loop([this] {
            const auto result = rest_.rest.PostTrustGet(Poco::JSON::Object());
            std::this_thread::yield();
        }));
        threads.push_back(loop([this] { rest_.rest.PostDumps(Poco::JSON::Array()); }));
        threads.push_back(loop([this, &figures] { rest_.rest.PostDumps(figures); }));
        threads.push_back(loop([this, &status] { rest_.rest.PostCommandStatus(status); }));
        threads.push_back(loop([this] { rest_.rest.PostAlerts(Poco::JSON::Object()); }));
        threads.push_back(loop([this] { rest_.rest.PostRunResults(Poco::JSON::Object()); }));
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        running_ = false;
        for (auto& thread : threads) thread.join();
    }

private:
    Testing::RecordingRest& rest_;
    Policies& policies_;
    std::atomic<bool> running_{true};
    Testing::QuietLogger logger_;
    QelApp::FileCache::FileMetaCache cache_;
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> files_;
    Framework::Crypto::CryptoOpsDefault crypto_;
    std::shared_ptr<Framework::HostProcess::IProcOpsInterface> procOps_;
    QelApp::CmdWatcher::CommandWatcher watcher_;
};

// The command reply: two FILE-INFO commands whose answers are posted.
std::string CommandsAtTheBudget() {
    const std::string commands =
        std::string(kOk) +
        R"({"commands": [{"method": "FILE-INFO", "context": {"c": 1}, "payload": {"files": []}},)"
        R"( {"method": "FILE-INFO", "payload": {"files": []}}], "pad": )";
    return PadToTheBudget(commands, "}}");
}

void Agent(int seconds) {
    const std::string give = CommandsAtTheBudget();
    const std::string other = PadToTheBudget(std::string(kOk) + R"({"pad": )", "}}");
    const RulesPolicy policy(1);
    std::atomic<int> version{1};
    std::atomic<long> requests{0};
    Testing::RecordingRest rest;
    rest.transport->answer = [&](const std::string& path, const std::string&) {
        // What was posted is not kept: the recording would grow for the whole run.
        rest.transport->posts.clear();
        ++requests;
        if (path == kGetSnapshot) return SnapshotReply(++version);
        if (path == kGetPolicies) return policy.Reply(version);
        return path == kCommandsGive ? give : other;
    };
    Policies policies(rest, RulesParsers());
    ServerLoad load(rest, policies);
    const long baseline = Bench::StatusKiB("VmRSS");
    PeakWatch watch;
    load.Run(seconds);
    watch.Stop();
    Print(("every thread that talks to the server, " + std::to_string(seconds) + " s, " +
           std::to_string(requests.load()) + " requests")
              .c_str(),
          other, baseline, -1);
    PrintLoad("  the same", baseline, &watch);
}

void Contexts(int seconds) {
    const std::string give = CommandsAtTheBudget();
    const std::string other = PadToTheBudget(std::string(kOk) + R"({"pad": )", "}}");
    const std::string snapshot = SnapshotReply(1);
    const RulesPolicy policy(2000);
    const std::string policies1 = policy.Reply(1);
    std::atomic<long> requests{0};
    Testing::RecordingRest rest;
    rest.transport->answer = [&](const std::string& path, const std::string&) {
        rest.transport->posts.clear();
        ++requests;
        if (path == kGetSnapshot) return snapshot;
        if (path == kGetPolicies) return policies1;
        return path == kCommandsGive ? give : other;
    };
    Policies policies(rest, RulesParsers());
    const long baseline = Bench::StatusKiB("VmRSS");
    std::atomic<bool> running{true};
    const bool installed = policies.manager->ProcessServerPolicySnapshot(running).processed;
    Print(("2,000 rules, filter contexts near the budget (" +
           std::string(installed ? "installed" : "NOT installed") + ")")
              .c_str(),
          policies1, baseline, Bench::StatusKiB("VmRSS") - baseline);
    {
        ServerLoad load(rest, policies);
        PeakWatch watch;
        load.Run(seconds);
        watch.Stop();
        PrintLoad("  then every reply at the budget, " + std::to_string(seconds) + " s, " +
                      std::to_string(requests.load()) + " requests",
                  baseline, &watch);
    }

    // A restart with the server down: nothing held but the store.
    rest.transport->fail = true;
    policies.manager.reset();
    ResetPeak();
    const long restart = Bench::StatusKiB("VmRSS");
    policies.Make(rest);
    const auto offline = policies.manager->ProcessServerPolicySnapshot(running);
    PrintLoad(std::string("  restarted, server down: the store ") +
                  (offline.processed && offline.offline == 1 ? "installed offline"
                                                             : "NOT installed offline"),
              restart, nullptr);
}

// The largest legitimate policy installed from the server, then read back from the store.
void Install(int rules) {
    const std::string reply = std::string(kOk) + R"({"policiesInfo": {"policies": [)" +
                              QelTest::ManyRulesPolicy(rules, "r", "1") + "]}}}";
    const std::string snapshot =
        std::string(kOk) +
        R"({"id": "S1", "policiesInfo": {"policies": [{"type": "Process Control Rules", )"
        R"("id": "r", "config": {"versionId": "1"}}]}}})";
    Testing::RecordingRest rest;
    rest.transport->answer = [&](const std::string& path, const std::string&) {
        return path == kGetSnapshot ? snapshot : reply;
    };
    Policies policies(rest, RulesParsers());
    std::atomic<bool> running{true};
    const long baseline = Bench::StatusKiB("VmRSS");
    const bool installed = policies.manager->ProcessServerPolicySnapshot(running).processed;
    policies.Make(rest);
    const bool readBack = policies.manager->LoadOfflinePolicySnapshot().processed;
    Print(("rules policy of " + std::to_string(rules) + " rules, " +
           (installed ? "installed" : "NOT installed") + ", " +
           (readBack ? "read back" : "NOT read back"))
              .c_str(),
          reply, baseline, -1);
}

void Print(const char* what, const std::string& reply, long baseline, long extra) {
    const auto price = Framework::JSON::PriceOutsideJson(reply);
    std::printf("%-44s text %6.1f MB  priced %6.1f MB (%.3f of the budget)  peak %7.1f MB%s\n",
                what, reply.size() / 1e6, price.Bytes() / 1e6,
                static_cast<double>(price.Bytes()) / Framework::JSON::kOutsideJsonBudget,
                (Bench::StatusKiB("VmHWM") - baseline) / 1024.0,
                extra >= 0 ? ("  held " + std::to_string(extra / 1024) + " MB").c_str() : "");
}

// One post whose reply is held until the figures are taken.
void OneReply(const char* what, const std::string& reply) {
    Testing::RecordingRest rest;
    rest.transport->answer = [&reply](const std::string&, const std::string&) { return reply; };
    const long baseline = Bench::StatusKiB("VmRSS");
    const auto result =
        rest.rest.PostJson("/api/sensor/lumivane/policies/get-policies", Poco::JSON::Object());
    Print(what, reply, baseline, Bench::StatusKiB("VmRSS") - baseline);
}

void Polls(int polls) {
    const std::string reply = ReplyAtTheBudget();
    const std::string last = std::string(kOk) + R"({"commands": []}})";
    Testing::RecordingRest rest;
    int left = polls;
    rest.transport->answer = [&](const std::string&, const std::string&) {
        return --left >= 0 ? reply : last;
    };
    Testing::QuietLogger logger;
    std::atomic<bool> running{true};
    QelApp::FileCache::FileMetaCache cache;
    const auto files = Framework::HostFileWin::MakeFileOps();
    Framework::Crypto::CryptoOpsDefault crypto;
    const auto procOps = Framework::HostProcessWin::MakeProcOps();
    QelApp::CmdWatcher::CommandWatcher watcher(QelApp::CmdWatcher::CommandWatcherCollaborators{
        logger, rest.rest, running, cache, *files, crypto, *procOps});
    const long baseline = Bench::StatusKiB("VmRSS");
    watcher.RunPollSeries();
    const std::string what = std::to_string(polls) + " immediate polls, each reply at the budget";
    Print(what.c_str(), reply, baseline, -1);
    if (rest.Posts().size() != static_cast<std::size_t>(polls) + 1) {
        std::fprintf(stderr, "expected %d polls, made %zu\n", polls + 1, rest.Posts().size());
    }
}

int RunCase(const std::string& name, int rules, int polls, int seconds, int contextSeconds) {
    if (name == "rules") {
        const std::string what = "rules policy of " + std::to_string(rules) + " rules";
        OneReply(what.c_str(), std::string(kOk) + R"({"policiesInfo": {"policies": [)" +
                                   QelTest::ManyRulesPolicy(rules, "rules", "1") + "]}}}");
    } else if (name == "install") {
        Install(rules);
    } else if (name == "budget") {
        OneReply("one reply at the budget", ReplyAtTheBudget());
    } else if (name == "polls") {
        Polls(polls);
    } else if (name == "snapshots") {
        Snapshots();
    } else if (name == "agent") {
        Agent(seconds);
    } else if (name == "contexts") {
        Contexts(contextSeconds);
    } else {
        std::fprintf(stderr, "unknown case %s\n", name.c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--case") {
        return RunCase(argv[2], argc > 3 ? std::atoi(argv[3]) : 25000,
                       argc > 4 ? std::atoi(argv[4]) : 3, argc > 5 ? std::atoi(argv[5]) : 180,
                       argc > 6 ? std::atoi(argv[6]) : 120);
    }
    const std::string rules = argc > 1 ? argv[1] : "25000";
    const std::string polls = argc > 2 ? argv[2] : "3";
    const std::string seconds = argc > 3 ? argv[3] : "180";
    const std::string contextSeconds = argc > 4 ? argv[4] : "120";
    std::printf("budget %llu bytes; peak: VmHWM above the resident size with the text in hand\n",
                static_cast<unsigned long long>(Framework::JSON::kOutsideJsonBudget));
    std::fflush(stdout);
    for (const char* name :
         {"rules", "install", "budget", "polls", "snapshots", "agent", "contexts"}) {
        const pid_t child = fork();
        if (child == 0) {
            execl("/proc/self/exe", argv[0], "--case", name, rules.c_str(), polls.c_str(),
                  seconds.c_str(), contextSeconds.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "case %s failed\n", name);
            return 1;
        }
    }
    return 0;
}
