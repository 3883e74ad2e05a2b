// From the exec of a new program to the process manager's post-create notification, through
// the process monitor, with the kernel's process-event connector and with the /proc poll;
// then a load run of short-lived processes: no process that lived over a second may be
// missed, and the agent's memory and tree return to their idle size.
// Usage: bench_processmon [starts with the connector, default 300] [starts with the poll,
//        default 60] [load processes, default 3000] [load seconds, default 60]

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/process/processmgr/processmgr.h"
#include "agent/process/processmon/winprocessmonitor.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/procops/winprocops.h"
#include "tests/support/loggers/quietlogger.h"
#include "winapi/faults.h"
#include "winapi/wmi.h"

// posix_spawn in Spawn passes this process's own environment to each child.
extern char** environ;

using Clock = std::chrono::steady_clock;

namespace {

class TimingSink : public Qel::Process::ProcessMgrNotificationInterface {
public:
    // Keeps the arrival time of each pid's post-create notification; insert_or_assign keeps the
    // latest time if a pid is reported again.
    void OnProcessNotification(std::unique_ptr<Qel::Process::ProcMgrRequest> request) override {
        if (request->type != Qel::Process::ProcMgrRequest::kPostCreate) return;
        const auto pid =
            static_cast<Qel::Process::ProcMgrPostCreateRequest&>(*request).process->pid;
        {
            std::lock_guard lock(mutex);
            created.insert_or_assign(pid, Clock::now());
        }
        cv.notify_all();
    }
    // Waits up to ten seconds for pid. On success it sets at to the arrival time and returns true;
    // otherwise at is left untouched.
    bool WaitFor(pid_t pid, Clock::time_point& at) {
        std::unique_lock lock(mutex);
        const bool seen = cv.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return created.count(pid) != 0; });
        if (seen) at = created.at(pid);
        return seen;
    }
    bool Seen(pid_t pid) {
        std::lock_guard lock(mutex);
        return created.count(pid) != 0;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::int64_t, Clock::time_point> created;
};

// Starts /bin/sleep with the given argument and returns its pid, or -1 if posix_spawn fails. The
// program name is copied into a local array because argv needs non-const char pointers.
pid_t Spawn(const char* seconds) {
    char program[] = "/bin/sleep";
    char* argv[] = {program, const_cast<char*>(seconds), nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

// Resident size in kB from this process's status file: atol skips the spaces after "VmRSS:" and
// stops at the unit. Returns -1 if no such line exists.
long RssKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Takes the vector by value and sorts the copy. The index is p*(n-1) truncated, so p = 1.0 gives
// the maximum; an empty vector gives 0.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Members are built in declaration order, so everything mgr takes by reference exists before mgr
// is made.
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
    QelApp::FileCache::FileMetaCache cache;
    TimingSink sink;
    std::shared_ptr<Qel::Process::ProcessMgr> mgr = std::make_shared<Qel::Process::ProcessMgr>(
        *app, *procOps, *fileOps, cache, *crypto, *logger, sink);
    std::shared_ptr<QelApp::ProcessWin::WinProcessMonitor> monitor;

    // Creates and starts the monitor and starts the golden process collector. It then polls every
    // 10 ms until the manager reports the initial collection done, so no measurement overlaps
    // startup.
    Agent() {
        monitor = QelApp::ProcessWin::CreateWinProcessMonitor(app, logger, procOps, mgr);
        monitor->Start();
        QelApp::ProcessWin::StartGoldenProcessCollector(monitor);
        while (!mgr->IsInitialCollectionDone()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Drops the monitor before clearing the app's running flag.
    ~Agent() {
        monitor.reset();
        app->ClearRunningFlag();
    }
    // Counts the processes in a copy of the manager's process map.
    std::size_t TreeSize() {
        QelApp::Process::ProcessStaticInfoMap map;
        mgr->CopyProcessMap(map);
        return map.size();
    }
};

// Each call builds its own Agent, so it measures the event source in effect when it is called.
void Latency(const char* label, int starts) {
    Agent agent;
    std::vector<double> ms;
    int missed = 0;
    for (int i = 0; i < starts; ++i) {
        const auto start = Clock::now();
        // A five-second sleep lives long enough to be reported. The child is killed and reaped
        // right after, whether it was seen or not.
        const pid_t pid = Spawn("5");
        Clock::time_point at;
        if (pid > 0 && agent.sink.WaitFor(pid, at)) {
            ms.push_back(std::chrono::duration<double, std::milli>(at - start).count());
        } else {
            // Counts both a failed spawn and a process with no notification within ten seconds.
            ++missed;
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::printf("%-9s (%s): exec to post-create over %d starts: p50 %.2f ms, p95 %.2f ms, "
                "max %.2f ms, missed %d\n",
                label, WinApi::Wmi::ActiveEventSourceKind().c_str(), starts,
                Percentile(ms, 0.5), Percentile(ms, 0.95), Percentile(ms, 1.0), missed);
}

void Load(int processes, int seconds) {
    Agent agent;
    // Two seconds for the agent to settle before the idle tree size and RSS are taken.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::size_t idleTree = agent.TreeSize();
    const long idleRss = RssKb();

    std::atomic<bool> spawning{true};
    std::mutex mutex;
    std::map<pid_t, Clock::time_point> started;
    std::map<pid_t, double> lived;
    // Reaps every child: waitpid(-1) blocks until any child ends and fails when none is left.
    // While spawning is set, a failure means wait 5 ms and retry; once it is cleared, the thread
    // ends. Each reaped pid found in started gets its lifetime.
    std::thread reaper([&] {
        for (;;) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, 0);
            if (pid < 0) {
                if (!spawning) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::lock_guard lock(mutex);
            const auto found = started.find(pid);
            if (found != started.end()) {
                lived[pid] = std::chrono::duration<double>(Clock::now() - found->second).count();
            }
        }
    });
    const auto begin = Clock::now();
    // Starts are spread evenly, 60 s over 3000 processes being one every 20 ms. Each start time is
    // computed from begin, so delays do not add up.
    const auto step = std::chrono::duration<double>(seconds) / processes;
    long peakRss = idleRss;
    for (int i = 0; i < processes; ++i) {
        std::this_thread::sleep_until(begin + std::chrono::duration_cast<Clock::duration>(step * i));
        // Most end at once; every tenth lives 1.5 s.
        const auto at = Clock::now();
        // Long-lived ones are i = 0, 10, 20 and so on: 300 of the default 3000.
        const pid_t pid = Spawn(i % 10 == 0 ? "1.5" : "0.02");
        if (pid > 0) {
            std::lock_guard lock(mutex);
            started[pid] = at;
        }
        // RSS is sampled at every 100th start, which gives 30 samples at the defaults.
        if (i % 100 == 0) peakRss = std::max(peakRss, RssKb());
    }
    // Three seconds outlast the 1.5 s children started last, so they are all reaped before
    // spawning is cleared.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    spawning = false;
    reaper.join();

    int longLived = 0, longMissed = 0, shortSeen = 0;
    for (const auto& [pid, life] : lived) {
        // A lifetime runs from just before the spawn to the reap, so "long" means more than a
        // second passed between the two.
        if (life > 1.0) {
            ++longLived;
            if (!agent.sink.Seen(pid)) ++longMissed;
        } else if (agent.sink.Seen(pid)) {
            ++shortSeen;
        }
    }
    // Ended processes leave the tree through their deletion events.
    const auto settle = Clock::now() + std::chrono::seconds(10);
    // Polls every 100 ms for up to ten seconds until the tree is back to its idle size. The tree
    // size printed below may still be larger if it never got there.
    while (agent.TreeSize() > idleTree && Clock::now() < settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("load (%s): %zu processes in %d s: %d lived > 1 s, %d of them missed; %d of %zu "
                "shorter ones reported\n",
                WinApi::Wmi::ActiveEventSourceKind().c_str(), lived.size(), seconds, longLived,
                longMissed, shortSeen, lived.size() - static_cast<std::size_t>(longLived));
    std::printf("load: tree %zu processes idle, %zu after; RSS %ld kB idle, %ld kB peak, %ld kB "
                "after\n",
                idleTree, agent.TreeSize(), idleRss, peakRss, RssKb());
}

}  // namespace

int main(int argc, char** argv) {
    const int connectorStarts = argc > 1 ? std::atoi(argv[1]) : 300;
    const int pollStarts = argc > 2 ? std::atoi(argv[2]) : 60;
    const int loadProcesses = argc > 3 ? std::atoi(argv[3]) : 3000;
    const int loadSeconds = argc > 4 ? std::atoi(argv[4]) : 60;
    // Line buffering writes out each result as soon as its line ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    Latency("connector", connectorStarts);
    // Injected before the second Latency builds its Agent and cleared before Load.
    // ActiveEventSourceKind in each printed line names the source that actually ran.
    WinApi::Faults::Inject("ProcessEventConnector", "", 1);
    Latency("poll", pollStarts);
    WinApi::Faults::Clear();
    Load(loadProcesses, loadSeconds);
    return 0;
}
