// The cost of one policy pass for a snapshot of N policies and N schedules: the
// get-snapshot and get-policies replies parsed, the missing items derived, verified
// and installed, and the offline store written encrypted to disk; then each phase
// alone, and the size of both stored files. Half the policies are process-control
// rules (two rules each, the real parser), half threat-detection policies with two
// schedules each (a stand-in parser: their parser is not part of this figure). The
// schedules have windows of interval seconds; the memory figures are the process's
// resident size after the first pass and a due check of every held schedule.
// Usage: bench_policymgr [N, default 500] [repetitions, default 5] [interval, default 1]

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/TemporaryFile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "agent/policy/policymgr/policymgr.h"
#include "agent/process/pcpolicies/pcpolicyparsers.h"
#include "bench/common/procstatus.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework_app/configfiles/configfilescryptoops.h"
#include "framework_app/configfiles/configfileshandler.h"
#include "framework_app/paths/qelconfigfilepaths.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/support/loggers/quietlogger.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

using Clock = std::chrono::steady_clock;

namespace {

// Quiet, but a failing pass says why.
class FailureLogger : public Testing::QuietLogger {
public:
    // Warnings and errors go to stderr as "[tag] message"; every other level keeps QuietLogger's
    // behaviour.
    void Warning(const std::string& tag, const std::string& m) override { Print(tag, m); }
    void Error(const std::string& tag, const std::string& m) override { Print(tag, m); }

private:
    static void Print(const std::string& tag, const std::string& m) {
        std::fprintf(stderr, "[%s] %s\n", tag.c_str(), m.c_str());
    }
};

// Carries no data; StandInParser hands out a new one for each object it is given.
struct StandInConfig : Qel::Policy::PolicyConfigInterface {};

class StandInParser : public Qel::Policy::PolicyParserInterface {
public:
    // Ignores the JSON object and returns a new empty StandInConfig, so a command policy's
    // configuration costs only an allocation here.
    std::shared_ptr<Qel::Policy::PolicyConfigInterface> Parse(
        const Poco::JSON::Object::Ptr&) override {
        return std::make_shared<StandInConfig>();
    }
};

// Configuration text used for every even-numbered policy: two active disallow rules, one enforce
// and one monitor, each with a single process-name equality filter.
const std::string kRules = R"({"rulesInfo": {"rules": [
    {"name": "a", "id": "1", "type": "disallow", "active": true,
     "options": {"behaviour": "enforce", "alert": {"log": true, "severity": "High",
                 "name": {"type": "process_name"}}},
     "filtersInfo": {"filters": [{"key": "process.name", "condition": "equal", "value": "x.exe"}]}},
    {"name": "b", "id": "2", "type": "disallow", "active": true,
     "options": {"behaviour": "monitor", "alert": {"log": true, "severity": "Low",
                 "name": {"type": "process_name"}}},
     "filtersInfo": {"filters": [{"key": "process.name", "condition": "equal", "value": "y.exe"}]}}
    ]}})";

// The two reply bodies the recording transport hands back: snapshot for a get-snapshot path,
// policies for any other path.
struct Replies {
    std::string snapshot;
    std::string policies;
};

// Builds count policies, alternating by index: even i is a Process Control Rules policy carrying
// kRules, odd i a Custom Command policy with an empty command list and two schedules. Every entry
// has revision 1 and versionId 1.
Replies MakeReplies(int count, const std::string& snapshotId, int interval) {
    std::string entries;
    std::string policies;
    std::string schedules;
    for (int i = 0; i < count; ++i) {
        const std::string id = "p" + std::to_string(i);
        const bool rules = i % 2 == 0;
        const std::string type = rules ? "Process Control Rules" : "Custom Command";
        std::string scheduleRefs;
        if (!rules) {
            for (int s = 0; s < 2; ++s) {
                // For odd i the ids are h(i-1) and h(i): i = 1 gives h0 and h1, i = 3 gives h2 and
                // h3, so ids never repeat and an even count yields count schedules.
                const std::string sid = "h" + std::to_string(i - 1 + s);
                scheduleRefs +=
                    std::string(s ? "," : "") + R"({"id": ")" + sid + R"(", "versionId": "1"})";
                // Both schedules of one policy start at i*60 seconds modulo a day: i = 3 gives
                // 180, i = 1441 gives 60. A comma is added only after the first schedule of the
                // whole reply.
                schedules +=
                    std::string(schedules.empty() ? "" : ",") + R"({"id": ")" + sid +
                    R"(", "versionId": "1", "frequency": "daily", "settings": {"startAt": )" +
                    std::to_string(i * 60 % 86400) + R"(, "interval": )" +
                    std::to_string(interval) + "}}";
            }
        }
        // Snapshot entry: only command policies list schedulesInfo references, and a rules policy
        // has none.
        entries += std::string(i ? "," : "") + R"({"type": ")" + type + R"(", "id": ")" + id +
                   R"(", "revision": 1, "config": {"versionId": "1"})" +
                   (rules ? "" : R"(, "schedulesInfo": {"schedules": [)" + scheduleRefs + "]}") +
                   "}";
        // Get-policies entry with the full configuration that the snapshot entry names only by
        // versionId.
        policies += std::string(i ? "," : "") + R"({"type": ")" + type + R"(", "id": ")" + id +
                    R"(", "versionId": "1", "revision": 1, "configuration": )" +
                    (rules ? kRules : R"({"commandsInfo": {"commands": []}})") + "}";
    }
    // Both replies share this success envelope; callers below reach the payload through the data
    // object.
    const std::string ok = R"({"status": {"type": "success", "message": "OK"}, "data": )";
    // The first element is the snapshot reply with the given id. The second is the get-policies
    // reply, which holds the policies and, in a separate list, every schedule definition.
    return {
        ok + R"({"id": ")" + snapshotId + R"(", "policiesInfo": {"policies": [)" + entries + "]}}}",
        ok + R"({"policiesInfo": {"policies": [)" + policies +
            R"(]}, "schedulesInfo": {"schedules": [)" + schedules + "]}}}"};
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Median {
    std::vector<double> samples;
    void Add(double v) { samples.push_back(v); }
    // Sorts in place and takes the element at size/2, the upper middle for an even count: index 2
    // of 4 samples. Returns 0 when nothing was added.
    double Value() {
        std::sort(samples.begin(), samples.end());
        return samples.empty() ? 0 : samples[samples.size() / 2];
    }
};

}  // namespace

int main(int argc, char** argv) {
    // std::atoi gives 0 for text that is not a number.
    const int count = argc > 1 ? std::atoi(argv[1]) : 500;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
    const int interval = argc > 3 ? std::atoi(argv[3]) : 1;

    // Poco::TemporaryFile only picks a unique path. create_directories turns it into a directory,
    // and the object deletes it when it goes out of scope.
    Poco::TemporaryFile directory;
    std::filesystem::create_directories(directory.path());
    // The directory goes to QelConfigFilePaths as a UTF-8 host path ending in a backslash. The
    // size lambda at the end reads config004.dat and config005.dat back from this same directory.
    const std::string configDirectory =
        WinApi::Utf16To8(WinApi::FromHostPath(directory.path())) + "\\";

    auto crypto = Framework::Crypto::MakeCryptoOps();
    auto fileOps = Framework::HostFileWin::MakeFileOps();
    // The store is written through ConfigFilesCryptoOps with this cipher and base64 without line
    // feeds. The stored sizes printed at the end are therefore of encrypted, encoded text.
    const Framework::Crypto::CipherSettings cipher{
        "000102030405060708090a0b0c0d0e0f",
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "aes-256-cbc"};
    App::Utils::ConfigFilesHandler configFiles(std::make_unique<App::Utils::ConfigFilesCryptoOps>(
        cipher, Framework::Crypto::kEncodingBase64NoLf, fileOps.get(), crypto.get()));
    Qel::Utils::QelConfigFilePaths paths(configDirectory, "", true);
    FailureLogger logger;

    // One registry of parsers, each under an integer key, shared by every manager in the loop.
    auto parsers = std::make_shared<Qel::Policy::PolicyParsers>();
    parsers->Add(0, std::make_shared<StandInParser>());
    parsers->Add(1, std::make_shared<Qel::Policy::ProcControlRulesParser>(*crypto));
    parsers->Add(2, std::make_shared<Qel::Policy::ProcControlSettingsParser>());

    // Each gets one sample per repetition, and only their medians are printed.
    Median pass, snapshotParse, download, derive, install, store;
    // Resident size before any reply is built or any manager made.
    const long residentAtStart = Bench::StatusKiB("VmRSS");
    long residentAfterPass = 0;
    for (int r = 0; r < repetitions; ++r) {
        // Each repetition gets a distinct snapshot id, S0, S1 and so on. The replies are rebuilt
        // each time, outside every timed span.
        const auto replies = MakeReplies(count, "S" + std::to_string(r), interval);
        Testing::RecordingRest rest;
        // The transport answers by request path. The lambda holds replies by reference, and
        // replies lives until the end of this iteration, as do rest and both managers.
        rest.transport->answer = [&](const std::string& path, const std::string&) {
            return path.find("get-snapshot") != std::string::npos ? replies.snapshot
                                                                  : replies.policies;
        };
        Qel::Policy::PolicyMgr manager(rest.rest, paths, configFiles, logger, parsers,
                                       std::make_shared<Qel::Policy::PolicyHandlers>(),
                                       [](const auto&, const auto&, bool) {});
        // The flag is never cleared in this program.
        std::atomic<bool> running{true};
        auto start = Clock::now();
        // Timed as a whole: both requests through the recording transport, the reply parsing,
        // derive, verify, install and the store write.
        const auto result = manager.ProcessServerPolicySnapshot(running);
        pass.Add(Ms(Clock::now() - start));
        // A failed pass ends the program with status 1. Any warning or error logged during it is
        // already on stderr through FailureLogger.
        if (!result.processed) {
            std::fprintf(stderr, "the pass failed\n");
            return 1;
        }
        // Memory is measured only in the first repetition. The held-state lock stays taken while
        // every held schedule is asked IsDue, with the result dropped, and while VmRSS is read, so
        // the figure includes whatever those checks keep.
        if (r == 0) {
            std::lock_guard lock(manager.HeldStateMutex());
            for (const auto& [key, schedule] : manager.Schedules()) {
                schedule->config->schedule->IsDue();
            }
            residentAfterPass = Bench::StatusKiB("VmRSS");
        }

        // The phases alone, on a fresh manager.
        Qel::Policy::PolicyMgr fresh(rest.rest, paths, configFiles, logger, parsers,
                                     std::make_shared<Qel::Policy::PolicyHandlers>(),
                                     [](const auto&, const auto&, bool) {});
        // The snapshot reply is parsed to JSON before the timer starts, so snapshotParse times
        // ParsePolicySnapshot alone.
        Poco::JSON::Parser parser;
        const auto snapshotData =
            parser.parse(replies.snapshot).extract<Poco::JSON::Object::Ptr>()->getObject("data");
        start = Clock::now();
        const auto snapshot = Qel::Policy::ParsePolicySnapshot(snapshotData);
        snapshotParse.Add(Ms(Clock::now() - start));
        start = Clock::now();
        // Runs against the fresh manager's state, not the state left by the full pass above.
        const auto missing = fresh.DeriveMissingPolicies(*snapshot);
        derive.Add(Ms(Clock::now() - start));
        Poco::JSON::Parser policiesParser;
        start = Clock::now();
        // Unlike the snapshot phase, the JSON parse of the get-policies reply falls inside this
        // timing, along with ParsePoliciesAndSchedules and the check against missing. The result
        // of VerifyFetchedPolicies is not looked at.
        const auto data = policiesParser.parse(replies.policies)
                              .extract<Poco::JSON::Object::Ptr>()
                              ->getObject("data");
        const auto parsed = fresh.ParsePoliciesAndSchedules(snapshot->Id(), data, missing);
        Qel::Policy::PolicyMgr::VerifyFetchedPolicies(missing, parsed);
        download.Add(Ms(Clock::now() - start));
        Qel::Policy::PolicySnapshotResult offline;
        offline.offline = 1;  // install without the store
        start = Clock::now();
        fresh.UpdatePoliciesAndSchedules(snapshot, parsed, offline);
        install.Add(Ms(Clock::now() - start));
        Qel::Policy::PolicySnapshotResult server;
        start = Clock::now();
        fresh.UpdatePoliciesAndSchedules(snapshot, {}, server);  // nothing new: the store write
        store.Add(Ms(Clock::now() - start));
    }

    // Byte size of a stored file in the temporary directory; std::filesystem::file_size throws if
    // the file is absent.
    const auto size = [&](const std::string& name) {
        return static_cast<unsigned long long>(
            std::filesystem::file_size(std::filesystem::path(directory.path()) / name));
    };
    // Every figure below is a median over the repetitions. Policies and schedules are both printed
    // as count.
    std::printf("policy pass, %d policies and %d schedules of interval %d s (median of %d)\n",
                count, count, interval, repetitions);
    std::printf("  whole pass (replies parsed, derive, verify, install, store): %8.2f ms\n",
                pass.Value());
    std::printf("  snapshot parse:                                              %8.2f ms\n",
                snapshotParse.Value());
    std::printf("  derive missing:                                              %8.2f ms\n",
                derive.Value());
    std::printf("  get-policies reply parse and verify:                         %8.2f ms\n",
                download.Value());
    std::printf("  install (diff, new metas, hand-over):                        %8.2f ms\n",
                install.Value());
    std::printf("  offline store write (encrypted, both files, on disk):        %8.2f ms\n",
                store.Value());
    std::printf("  stored sizes: config004.dat %llu bytes, config005.dat %llu bytes\n",
                size("config004.dat"), size("config005.dat"));
    // VmHWM is the peak resident size of the whole run, read here after every repetition has
    // finished.
    std::printf(
        "  resident: %ld KiB at start, %ld KiB after the first pass and a due check of "
        "every schedule, peak %ld KiB\n",
        residentAtStart, residentAfterPass, Bench::StatusKiB("VmHWM"));
    return 0;
}
