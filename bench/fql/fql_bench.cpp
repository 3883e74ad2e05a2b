// A six-term process query (name, command line, parent name, file size, user)
// over every process of the host while it runs extra helper processes, cold
// (fresh caches) and warm, against `pgrep -f` for the name term alone. The
// processes are read through the process operations before the clock starts.
// First, the cost of each case-insensitive text operator against its case-sensitive twin.
// Usage: bench_fql [helpers, default 2000]

#include <Poco/JSON/Parser.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/fql/conditionparser.h"
#include "agent/fql/processquery.h"
#include "agent/fql/stringops.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/netops/winnetworkops.h"
#include "framework/windows/procops/winprocops.h"
#include "framework_app/appmanager/appmanager.h"
#include "tests/support/loggers/quietlogger.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace HP = Framework::HostProcess;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every process of the host as the process manager holds it: listed, opened and
// owned through the process operations, linked to its parent.
Qel::Fql::ProcessSnapshot ReadHostProcesses(HP::IProcOpsInterface& procOps) {
    HP::RunningProcessMap processes;
    procOps.GetRunningProcesses(processes, false);
    Qel::Fql::ProcessSnapshot snapshot;
    std::map<std::int64_t, std::int64_t> parents;
    for (auto& [pid, entry] : processes) {
        std::shared_ptr<const Framework::Platfrom::UserInfo> owner;
        if (entry->processInfo && entry->processInfo->HasProcessHandle()) {
            try {
                owner = std::make_shared<const Framework::Platfrom::UserInfo>(
                    procOps.GetProcessOwnerByInfo(*entry->processInfo));
            } catch (const std::exception&) {
            }
        }
        parents[pid] = entry->parentPid;
        snapshot[pid] = std::make_shared<QelApp::Process::ProcessStaticInfo>(
            std::move(*entry), std::to_string(pid), owner);
    }
    for (const auto& [pid, parent] : parents) {
        const auto it = snapshot.find(parent);
        if (it != snapshot.end() && parent != pid) snapshot[pid]->SetParent(it->second);
    }
    return snapshot;
}

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Each case-insensitive text operator against its case-sensitive twin on a local user's
// worst case: 32 KB of text and a 5,000-character value that it holds only at its end, both
// of one letter repeated. The case-sensitive form gets them as they are, the case-insensitive
// one the text in letters of both cases and the value in capitals, so that both solve the
// same problem once case is folded (goal: each ratio at most 2).
void OperatorCosts() {
    using Qel::Fql::OperatorCode;
    std::string text(32768, 'a');
    text.back() = 'b';
    std::string mixed = text;
    for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = 'A';
    auto upper = [](std::string word) {
        for (auto& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return word;
    };
    struct Pair {
        const char* name;
        OperatorCode cs;
        OperatorCode ci;
        std::string value;
    };
    const Pair pairs[] = {
        {"contains", OperatorCode::CsContains, OperatorCode::Contains, text.substr(27768)},
        {"equal", OperatorCode::CsEqual, OperatorCode::Equal, text},
        {"startswith", OperatorCode::CsStartsWith, OperatorCode::StartsWith, text.substr(0, 5000)},
        {"endswith", OperatorCode::CsEndsWith, OperatorCode::EndsWith, text.substr(27768)}};
    constexpr int kRounds = 200;
    auto perCall = [&](const std::string& subject, OperatorCode code, const std::string& value) {
        int hits = 0;
        const auto start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            hits += Qel::Fql::CompareStringOperator(subject, code, value);
        }
        const double us = Milliseconds(Clock::now() - start) * 1000.0 / kRounds;
        if (hits != kRounds) std::cout << "operator missed its match\n";
        return us;
    };
    for (const auto& pair : pairs) {
        const double cs = perCall(text, pair.cs, pair.value);
        const double ci = perCall(mixed, pair.ci, upper(pair.value));
        std::cout << pair.name << " over 32 KB (value " << pair.value.size()
                  << " chars): case-sensitive " << cs << " us, case-insensitive " << ci
                  << " us, ratio " << ci / cs << " (goal <= 2)\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int helpers = argc > 1 ? std::stoi(argv[1]) : 2000;
    OperatorCosts();
    std::random_device random;
    const std::string name = "qfb" + std::to_string(random() % 100000000);
    const fs::path dir = fs::temp_directory_path() / ("fqlbench-" + name);
    fs::create_directories(dir / "state");
    ::setenv("QEL_WINAPI_STATE", (dir / "state").c_str(), 1);
    const std::string binary = (dir / name).string();
    fs::copy_file("/bin/sleep", binary);
    fs::permissions(binary, fs::perms::owner_all);

    std::vector<pid_t> children;
    for (int i = 0; i < helpers; ++i) {
        std::string arg0 = name, arg1 = "600";
        char* args[] = {arg0.data(), arg1.data(), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, args, environ) != 0) break;
        children.push_back(pid);
    }
    // Each helper runs the binary once its exec is done.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (pid_t pid : children) {
        while (ReadFile("/proc/" + std::to_string(pid) + "/comm") != name + "\n" &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    const std::string self = fs::read_symlink("/proc/self/exe").filename();
    const std::string query = R"json({"filters": [
        {"key": "process.name", "condition": "equal", "value": ")json" +
                              name + R"json("}, "and",
        {"key": "process.commandline", "condition": "contains", "value": " 600"}, "and",
        {"key": "process.parent.name", "condition": "equal", "value": ")json" +
                              self + R"json("}, "and",
        {"key": "process.file.size", "condition": "greaterthan", "value": 0}, "and",
        "(", {"key": "process.user", "condition": "isnotempty"}, "or",
        {"key": "process.name", "condition": "equal", "value": "none"}, ")"]})json";
    Qel::Fql::ProcessQueryOperandParser parser;
    const Qel::Fql::FilterParserContext parse{{&parser}, nullptr};
    Qel::Fql::EUList tokens;
    Qel::Fql::ParseConditionFilters(
        parse, Poco::JSON::Parser().parse(query).extract<Poco::JSON::Object::Ptr>(), tokens);

    const auto procOps = Framework::HostProcessWin::MakeProcOps();
    auto snapshot = ReadHostProcesses(*procOps);
    App::Utils::AppManager appManager(nullptr);
    Testing::QuietLogger logger{3};
    const auto fileOps = Framework::HostFileWin::MakeFileOps();
    const auto cryptoOps = Framework::Crypto::MakeCryptoOps();
    QelApp::FileCache::FileMetaCache fileMetaCache;
    const auto networkOps = Framework::HostNetWin::MakeNetworkOps();
    auto context = Qel::Fql::MakeProcessQueryContext(appManager, logger, *procOps, *networkOps,
                                                     *fileOps, *cryptoOps, fileMetaCache);
    std::set<std::int64_t> ids;
    auto start = Clock::now();
    Qel::Fql::EvaluateProcessQuery(*context, snapshot, tokens, false, ids);
    const double cold = Milliseconds(Clock::now() - start);
    start = Clock::now();
    Qel::Fql::EvaluateProcessQuery(*context, snapshot, tokens, false, ids);
    const double warm = Milliseconds(Clock::now() - start);

    start = Clock::now();
    FILE* pipe = popen(("pgrep -c -f " + name).c_str(), "r");
    char line[64] = {};
    if (pipe != nullptr) {
        if (fgets(line, sizeof line, pipe) == nullptr) line[0] = '\0';
        pclose(pipe);
    }
    const double pgrep = Milliseconds(Clock::now() - start);

    std::cout << "processes in snapshot: " << snapshot.size() << ", helpers: " << children.size()
              << ", query matches: " << ids.size() << ", pgrep -f count: " << line;
    std::cout << "cold query: " << cold << " ms, warm query: " << warm << " ms, pgrep -f: " << pgrep
              << " ms\n";
    std::cout << "cold/pgrep: " << cold / pgrep << ", warm/pgrep: " << warm / pgrep
              << " (goal: warm/pgrep <= 1)\n";

    for (const auto& [pid, record] : snapshot) record->SetParent(nullptr);
    for (pid_t pid : children) kill(pid, SIGKILL);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    std::error_code error;
    fs::remove_all(dir, error);
    return ids.size() == children.size() ? 0 : 1;
}
