// The peak memory of a server reply: the process's peak resident size (VmHWM) above what
// it held once the reply's text was in hand, while the reply is checked, priced, parsed
// and held. Each case runs in a process of its own, so that each peak is its own:
//   rules   the largest legitimate reply, a get-policies reply of one rules policy of
//           R rules (the shared policy generator of the tests);
//   budget  a reply of empty objects priced just under the budget;
//   polls   a series of immediate command polls, each reply like the budget case and
//           carrying two commands, so that each is held while the next poll is made.
// Usage: bench_replies [rules, default 25000] [polls, default 3]
//        bench_replies --case rules|budget|polls [rules] [polls]

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/commands/cmdwatcher/commandwatcher.h"
#include "bench/common/procstatus.h"
#include "framework/crypto/cryptoopsdefault.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/procops/winprocops.h"
#include "framework_app/json/outsidejson.h"
#include "tests/agent/mocks/recordingrest.h"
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

int RunCase(const std::string& name, int rules, int polls) {
    if (name == "rules") {
        const std::string what = "rules policy of " + std::to_string(rules) + " rules";
        OneReply(what.c_str(), std::string(kOk) + R"({"policiesInfo": {"policies": [)" +
                                   QelTest::ManyRulesPolicy(rules, "rules", "1") + "]}}}");
    } else if (name == "budget") {
        OneReply("one reply at the budget", ReplyAtTheBudget());
    } else if (name == "polls") {
        Polls(polls);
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
                       argc > 4 ? std::atoi(argv[4]) : 3);
    }
    const std::string rules = argc > 1 ? argv[1] : "25000";
    const std::string polls = argc > 2 ? argv[2] : "3";
    std::printf("budget %llu bytes; peak: VmHWM above the resident size with the text in hand\n",
                static_cast<unsigned long long>(Framework::JSON::kOutsideJsonBudget));
    std::fflush(stdout);
    for (const char* name : {"rules", "budget", "polls"}) {
        const pid_t child = fork();
        if (child == 0) {
            execl("/proc/self/exe", argv[0], "--case", name, rules.c_str(), polls.c_str(),
                  static_cast<char*>(nullptr));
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
