// The peak memory of a server reply: the process's peak resident size (VmHWM) above what
// it held once the reply's text was in hand, while the reply is checked, priced, parsed
// and held. Each case runs in a process of its own, so that each peak is its own:
//   rules   the largest legitimate reply, a get-policies reply of one rules policy of
//           R rules (the shared policy generator of the tests);
//   budget  a reply of empty objects priced just under the budget;
//   polls   a series of immediate command polls, each reply like the budget case and
//           carrying two commands, so that each is held while the next poll is made;
//   snapshots  a snapshot whose data and whose one rules policy are each padded to the
//           budget, installed and stored, then the next such snapshot, then a new policy
//           manager reads the store back offline;
//   agent   every thread that talks to the server, each as fast as it may, for S seconds,
//           against a server that answers every request with a reply priced at the
//           budget: command polls whose two FILE-INFO commands post answers, policy
//           passes, trust requests, dump, alert and run-result posts.
// Usage: bench_replies [rules, default 25000] [polls, default 3] [seconds, default 180]
//        bench_replies --case rules|budget|polls|snapshots|agent [rules] [polls] [seconds]

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/commands/cmdwatcher/commandwatcher.h"
#include "agent/policy/policymgr/policymgr.h"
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

struct Policies {
    explicit Policies(Testing::RecordingRest& rest) : paths("C:\\QEL\\CONFIG\\", "", true) {
        Make(rest);
    }
    void Make(Testing::RecordingRest& rest) {
        manager.reset();
        manager = std::make_unique<Qel::Policy::PolicyMgr>(
            rest.rest, paths, configFiles, logger, Testing::FakeParsers(),
            std::make_shared<Qel::Policy::PolicyHandlers>(),
            [](const std::vector<Qel::Policy::PolicyInfoPtr>&, const Qel::Policy::PolicyInfoPtr&,
               bool) {});
    }
    std::map<std::string, std::string> files;
    Qel::Utils::QelConfigFilePaths paths;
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

void Agent(int seconds) {
    const std::string commands =
        std::string(kOk) +
        R"({"commands": [{"method": "FILE-INFO", "context": {"c": 1}, "payload": {"files": []}},)"
        R"( {"method": "FILE-INFO", "payload": {"files": []}}], "pad": )";
    const std::string give = PadToTheBudget(commands, "}}");
    const std::string other = PadToTheBudget(std::string(kOk) + R"({"pad": )", "}}");
    std::atomic<int> version{1};
    std::atomic<long> requests{0};
    Testing::RecordingRest rest;
    rest.transport->answer = [&](const std::string& path, const std::string&) {
        // What was posted is not kept: the recording would grow for the whole run.
        rest.transport->posts.clear();
        ++requests;
        if (path == kGetSnapshot) return SnapshotReply(++version);
        if (path == kGetPolicies) return PoliciesReply(version);
        return path == kCommandsGive ? give : other;
    };
    std::atomic<bool> running{true};
    Testing::QuietLogger logger;
    QelApp::FileCache::FileMetaCache cache;
    const auto files = Framework::HostFileWin::MakeFileOps();
    Framework::Crypto::CryptoOpsDefault crypto;
    const auto procOps = Framework::HostProcessWin::MakeProcOps();
    QelApp::CmdWatcher::CommandWatcher watcher(QelApp::CmdWatcher::CommandWatcherCollaborators{
        logger, rest.rest, running, cache, *files, crypto, *procOps});
    Policies policies(rest);
    const auto loop = [&](const std::function<void()>& step) {
        return std::thread([&, step] {
            while (running.load()) {
                try {
                    step();
                } catch (const std::exception&) {
                }
            }
        });
    };
    const long baseline = Bench::StatusKiB("VmRSS");
    std::vector<std::thread> threads;
    threads.push_back(loop([&] { watcher.RunPollSeries(); }));
    threads.push_back(loop([&] { policies.manager->ProcessServerPolicySnapshot(running); }));
    threads.push_back(loop([&] {
        const auto result = rest.rest.PostTrustGet(Poco::JSON::Object());
        std::this_thread::yield();
    }));
    threads.push_back(loop([&] { rest.rest.PostDumps(Poco::JSON::Array()); }));
    threads.push_back(loop([&] { rest.rest.PostAlerts(Poco::JSON::Object()); }));
    threads.push_back(loop([&] { rest.rest.PostRunResults(Poco::JSON::Object()); }));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    running = false;
    for (auto& thread : threads) thread.join();
    Print(("every thread that talks to the server, " + std::to_string(seconds) + " s, " +
           std::to_string(requests.load()) + " requests")
              .c_str(),
          other, baseline, -1);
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

int RunCase(const std::string& name, int rules, int polls, int seconds) {
    if (name == "rules") {
        const std::string what = "rules policy of " + std::to_string(rules) + " rules";
        OneReply(what.c_str(), std::string(kOk) + R"({"policiesInfo": {"policies": [)" +
                                   QelTest::ManyRulesPolicy(rules, "rules", "1") + "]}}}");
    } else if (name == "budget") {
        OneReply("one reply at the budget", ReplyAtTheBudget());
    } else if (name == "polls") {
        Polls(polls);
    } else if (name == "snapshots") {
        Snapshots();
    } else if (name == "agent") {
        Agent(seconds);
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
                       argc > 4 ? std::atoi(argv[4]) : 3, argc > 5 ? std::atoi(argv[5]) : 180);
    }
    const std::string rules = argc > 1 ? argv[1] : "25000";
    const std::string polls = argc > 2 ? argv[2] : "3";
    const std::string seconds = argc > 3 ? argv[3] : "180";
    std::printf("budget %llu bytes; peak: VmHWM above the resident size with the text in hand\n",
                static_cast<unsigned long long>(Framework::JSON::kOutsideJsonBudget));
    std::fflush(stdout);
    for (const char* name : {"rules", "budget", "polls", "snapshots", "agent"}) {
        const pid_t child = fork();
        if (child == 0) {
            execl("/proc/self/exe", argv[0], "--case", name, rules.c_str(), polls.c_str(),
                  seconds.c_str(), static_cast<char*>(nullptr));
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
