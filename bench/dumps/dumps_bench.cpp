// The first full round of dumps through the dumps handler, one dump per family as on
// command, on the host with extra helper processes, against the host's own tools reading
// the same (ps, ss, dpkg-query, getent, lsblk, ...; md5sum over the images where the dump
// fingerprints them). Prints each family's time and record size, the reference time and
// the ratio, the totals, then the time and resident memory of each further round.
// Usage: bench_dumps [helper processes, default 2000] [rounds, default 10]

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Stringifier.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/dumps/dumpshandler/dumpshandler.h"
#include "bench/common/helperprocesses.h"
#include "framework/windows/procops/winprocops.h"
#include "tests/agent/dumps/testutil/hostinstances.h"
#include "tests/support/loggers/quietlogger.h"
#include "winapi/winsock.h"

using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process list as the process manager would hand it over, read afresh on each call
// (the agent keeps it in its process tree; here the read counts toward the dump).
class HostProcesses : public QelApp::Process::IProcessMgrInterface {
public:
    void GetProcessExInstances(QelApp::ProcessDumps::ProcessExInstanceMap& instances) override {
        instances.clear();
        Framework::HostProcess::RunningProcessMap running;
        procOps->GetRunningProcesses(running, false);
        for (auto& [pid, entry] : running) {
            auto instance = DumpTest::HostInstance(pid, *entry, *procOps);
            instance->linkedParentPid = running.count(entry->parentPid) ? entry->parentPid : -1;
            instances[pid] = instance;
        }
    }
    void CopyProcessMap(QelApp::Process::ProcessStaticInfoMap&) override {}
    bool IsInitialCollectionDone() override { return true; }

private:
    std::shared_ptr<Framework::HostProcess::IProcOpsInterface> procOps =
        Framework::HostProcessWin::MakeProcOps();
};

// A command's output, read to its end.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The number of bytes a command writes.
std::size_t Run(const std::string& command) {
    return Output(command).size();
}

// md5sum over the distinct images of the given processes (all when empty).
std::size_t Md5OfImages(const std::set<long>& pids, const std::string& listFile) {
    std::set<std::string> images;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!pids.empty() && pids.count(std::stol(name)) == 0) continue;
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
        if (!ec) images.insert(exe.string());
    }
    {
        std::ofstream list(listFile, std::ios::trunc);
        for (const auto& image : images) list << image << '\0';
    }
    return Run("xargs -0 md5sum < '" + listFile + "' 2>/dev/null");
}

// The owners of the sockets ss lists, by "pid=N".
std::set<long> SocketOwners(const std::string& ss) {
    std::set<long> pids;
    for (auto at = ss.find("pid="); at != std::string::npos; at = ss.find("pid=", at + 4)) {
        pids.insert(std::strtol(ss.c_str() + at + 4, nullptr, 10));
    }
    return pids;
}

struct Family {
    const char* name;
    std::int32_t kind;
    // What the host's tools read of the same; empty when the host has no counterpart (the
    // layer's own service database, startup folder and task store).
    std::function<std::size_t(const std::string& listFile)> reference;
};

std::vector<Family> Families() {
    return {
        {"PROCESS", Qel::Dumps::kDumpProcess,
         [](const std::string& list) {
             return Run("ps -eo pid,ppid,user,nlwp,lstart,rss,vsz,args 2>/dev/null") +
                    Md5OfImages({}, list);
         }},
        {"PACKAGES", Qel::Dumps::kDumpPackages,
         [](const std::string&) {
             return Run(
                 "dpkg-query -W -f='${Package}\\t${Version}\\t${Maintainer}\\t${Installed-Size}"
                 "\\t${Homepage}\\t${binary:Summary}\\n' 2>/dev/null");
         }},
        {"NETWORK_RESOURCE_INFO", Qel::Dumps::kDumpNetworkResourceInfo,
         [](const std::string&) { return Run("ip -j addr 2>/dev/null"); }},
        {"NETWORK_CONNECTIONS", Qel::Dumps::kDumpNetworkConnections,
         [](const std::string& list) {
             const std::string ss = Output("ss -tanup 2>/dev/null");
             return ss.size() + Md5OfImages(SocketOwners(ss), list);
         }},
        {"HOST_INFO", Qel::Dumps::kDumpHostInfo,
         [](const std::string&) {
             return Run("uname -a; hostname; cat /etc/os-release /proc/cpuinfo 2>/dev/null");
         }},
        {"SERVICES", Qel::Dumps::kDumpServices, nullptr},
        {"DEVICES", Qel::Dumps::kDumpDevices,
         [](const std::string&) { return Run("ls -l /sys/bus/*/devices/ 2>/dev/null"); }},
        {"LOCAL_USERS", Qel::Dumps::kDumpLocalUsers,
         [](const std::string&) { return Run("getent passwd; getent group; getent shadow"); }},
        {"LOGON_SESSIONS", Qel::Dumps::kDumpLogonSessions,
         [](const std::string&) { return Run("who -a 2>/dev/null"); }},
        {"STARTUP_ITEMS", Qel::Dumps::kDumpStartupItems, nullptr},
        {"SCHD_TASKS", Qel::Dumps::kDumpSchdTasks, nullptr},
        {"STORAGE_DISKS", Qel::Dumps::kDumpStorageDisks,
         [](const std::string&) {
             return Run("lsblk -b -O -J 2>/dev/null; df -B1 -T 2>/dev/null");
         }},
    };
}

long ResidentKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

struct Measured {
    double seconds = 0;
    std::size_t bytes = 0;
    std::string error;
};

}  // namespace

int main(int argc, char** argv) {
    const int helpers = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 10);

    // The layer's state in a directory of the benchmark's own; the host's Debian packages
    // stand for the installed programs.
    const auto state =
        std::filesystem::temp_directory_path() / ("qel-bench-dumps-" + std::to_string(::getpid()));
    std::filesystem::create_directories(state);
    if (std::getenv("QEL_WINAPI_STATE") == nullptr) ::setenv("QEL_WINAPI_STATE", state.c_str(), 1);
    ::setenv("QEL_WINAPI_DPKG", "1", 1);
    WinApi::WSADATA wsa{};
    WinApi::WSAStartup(WinApi::MAKEWORD(2, 2), &wsa);
    const std::string listFile = (state / "images").string();

    Bench::HelperProcesses extra(helpers);
    const auto families = Families();

    // Warm the page cache for both sides: the host's tools read every image once.
    for (const auto& family : families) {
        if (family.reference) family.reference(listFile);
    }

    Testing::QuietLogger logger;
    std::atomic<bool> running{true};
    QelApp::FileCache::FileMetaCache cache;
    HostProcesses processes;
    Qel::WebServices::QelWebServices web(nullptr, nullptr, nullptr);
    const long before = ResidentKiB();
    Qel::Dumps::DumpsHandler handler(
        Qel::Dumps::DumpsHandlerCollaborators{running, nullptr, web, cache, processes, logger},
        Qel::Dumps::MakeDumpsHostOps(logger));

    // Each dump's records as they would be posted: {"dumps": {"count", "values"}} as text.
    std::size_t posted = 0;
    const Qel::Dumps::DumpPublisher publisher = [&posted](const Poco::JSON::Array& records) {
        Poco::JSON::Object::Ptr dumps = new Poco::JSON::Object;
        dumps->set("count", records.size());
        dumps->set("values", records);
        Poco::JSON::Object data;
        data.set("dumps", dumps);
        std::ostringstream text;
        Poco::JSON::Stringifier::condense(data, text);
        posted = text.str().size();
        return Qel::WebServices::PublishResultPtr(new App::WebServices::SrvPublishResult);
    };
    const auto round = [&] {
        std::vector<Measured> measured;
        for (const auto& family : families) {
            Measured m;
            posted = 0;
            const auto start = Clock::now();
            try {
                handler.RunDump(family.kind, publisher);
            } catch (const std::exception& e) {
                m.error = e.what();
            }
            m.seconds = Seconds(start);
            m.bytes = posted;
            measured.push_back(m);
        }
        return measured;
    };

    const auto first = round();
    const long afterFirst = ResidentKiB();

    std::vector<double> reference(families.size(), -1);
    for (std::size_t i = 0; i < families.size(); ++i) {
        if (!families[i].reference) continue;
        const auto start = Clock::now();
        families[i].reference(listFile);
        reference[i] = Seconds(start);
    }

    std::size_t hostProcesses = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        hostProcesses += name.find_first_not_of("0123456789") == std::string::npos ? 1 : 0;
    }
    std::printf("helpers: %zu of %d, host processes: %zu; first round, fingerprints computed\n",
                extra.Started(), helpers, hostProcesses);
    std::printf("%-22s %10s %12s %10s %8s\n", "family", "dump ms", "record bytes", "tools ms",
                "ratio");
    double total = 0, totalCompared = 0, totalReference = 0;
    std::size_t totalBytes = 0;
    for (std::size_t i = 0; i < families.size(); ++i) {
        const auto& m = first[i];
        total += m.seconds;
        totalBytes += m.bytes;
        const char* failed = m.error.empty() ? "" : "  failed: ";
        if (reference[i] >= 0) {
            totalCompared += m.seconds;
            totalReference += reference[i];
            std::printf("%-22s %10.1f %12zu %10.1f %8.2f%s%s\n", families[i].name, m.seconds * 1000,
                        m.bytes, reference[i] * 1000, m.seconds / reference[i], failed,
                        m.error.c_str());
        } else {
            std::printf("%-22s %10.1f %12zu %10s %8s%s%s\n", families[i].name, m.seconds * 1000,
                        m.bytes, "-", "-", failed, m.error.c_str());
        }
    }
    std::printf("%-22s %10.1f %12s %10.1f %8.2f  (goal <= 3; families with a host counterpart)\n",
                "total compared", totalCompared * 1000, "", totalReference * 1000,
                totalReference > 0 ? totalCompared / totalReference : 0.0);
    std::printf("%-22s %10.1f %12zu\n", "total, all families", total * 1000, totalBytes);
    std::fflush(stdout);

    // Further rounds: fingerprints from the file metadata cache, summaries short.
    std::vector<Measured> last = first;
    for (int i = 2; i <= rounds; ++i) {
        const auto start = Clock::now();
        last = round();
        std::printf("round %d: %.1f ms, resident %ld KiB\n", i, Seconds(start) * 1000,
                    ResidentKiB());
        std::fflush(stdout);
    }
    const long afterLast = ResidentKiB();
    std::printf("round %d by family (ms):", rounds);
    for (std::size_t i = 0; i < families.size(); ++i) {
        std::printf(" %s %.1f", families[i].name, last[i].seconds * 1000);
    }
    std::printf(
        "\nresident memory: %ld KiB before the handler, %ld KiB after round 1, %ld KiB "
        "after round %d (%+.1f%%, goal within 10%%)\n",
        before, afterFirst, afterLast, rounds,
        afterFirst > 0 ? 100.0 * (afterLast - afterFirst) / afterFirst : 0.0);

    std::filesystem::remove_all(state);
    WinApi::WSACleanup();
    return 0;
}
