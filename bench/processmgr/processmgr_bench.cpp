// The process manager's share of the time from a process start to the
// post-create notification: from QueueProcRequest to OnProcessNotification,
// one request at a time (latency, p50 and p95) and in a burst (throughput).
// The process operations answer at once, so the figures are the manager's own.
// Usage: bench_processmgr [requests, default 500] [burst, default 5000]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "agent/process/processmgr/processmgr.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/windows/fileops/winfileops.h"
#include "tests/agent/process/processmgr/unusedprocops.h"
#include "tests/support/loggers/quietlogger.h"

using Clock = std::chrono::steady_clock;

namespace {

// Reports that it has a process handle and adds nothing else; every request built here gets one.
class InstantProcessInfo : public Framework::HostProcess::IProcessPlatformInfo {
public:
    bool HasProcessHandle() const override { return true; }
};

// Answers the three queries below at once with fixed values: the same owner for every process,
// always created after its parent, never exited. Every other operation comes from UnusedProcOps.
class InstantProcOps : public Testing::UnusedProcOps {
public:
    Framework::Platfrom::UserInfo GetProcessOwnerByInfo(const Info&) override {
        return {"svc", "HOST", "S-1-5-18"};
    }
    bool IsCreatedAfterParentByInfo(const Info&, const Info&) override { return true; }
    bool HasProcessExitedByInfo(const Info&) override { return false; }
};

class TimingSink : public Qel::Process::ProcessMgrNotificationInterface {
public:
    void OnProcessNotification(std::unique_ptr<Qel::Process::ProcMgrRequest> request) override {
        // Only post-create notifications are counted; any other type returns before the lock.
        if (request->type != Qel::Process::ProcMgrRequest::kPostCreate) return;
        std::lock_guard lock(mutex);
        ++count;
        last = Clock::now();
        cv.notify_all();
    }
    // Blocks until at least total post-create notifications have arrived and returns the time of
    // the latest. In the one-at-a-time loop that is the request just queued; after the burst it is
    // the last of all.
    Clock::time_point WaitFor(std::size_t total) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return count >= total; });
        return last;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t count = 0;
    Clock::time_point last;
};

// Each request owns a new entry with the given pid, parent 1, a fixed path and command line, and
// an InstantProcessInfo.
std::unique_ptr<QelApp::Process::ProcCreateRequest> Request(std::int64_t pid) {
    auto entry = std::make_unique<Framework::HostProcess::RunningProcessEntry>();
    entry->pid = pid;
    entry->parentPid = 1;
    entry->path = "C:\\usr\\bin\\true";
    entry->pathFound = true;
    entry->commandLine = std::make_shared<std::string>("true");
    entry->processInfo = std::make_shared<InstantProcessInfo>();
    return std::make_unique<QelApp::Process::ProcCreateRequest>(std::move(entry));
}

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::atoi(argv[1]) : 500;
    const int burst = argc > 2 ? std::atoi(argv[2]) : 5000;
    auto crypto = Framework::Crypto::MakeCryptoOps();
    App::Utils::AppManager app(crypto.get());
    InstantProcOps ops;
    Testing::QuietLogger logger;
    TimingSink sink;
    const auto fileOps = Framework::HostFileWin::MakeFileOps();
    QelApp::FileCache::FileMetaCache cache;
    Qel::Process::ProcessMgr mgr(app, ops, *fileOps, cache, *crypto, logger, sink);
    // Queued once, before any create request.
    mgr.QueueProcRequest(std::make_unique<QelApp::Process::ProcRequestBase>(
        QelApp::Process::ProcRequestBase::kInitialCollectionDone));

    std::vector<double> latencies;
    // Pids start at 100 and only grow, so the burst's pids follow those of the latency run without
    // repeating.
    std::int64_t pid = 100;
    for (int i = 0; i < requests; ++i) {
        const auto start = Clock::now();
        mgr.QueueProcRequest(Request(pid++));
        latencies.push_back(Micros(sink.WaitFor(static_cast<std::size_t>(i + 1)) - start));
    }
    std::sort(latencies.begin(), latencies.end());
    // Index p*(n-1), truncated: with 500 samples, p50 is index 249 and p95 is index 474.
    auto percentile = [&](double p) {
        return latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))];
    };
    std::printf("queue to post-create, %d requests one at a time: p50 %.1f us, p95 %.1f us\n",
                requests, percentile(0.50), percentile(0.95));

    const auto start = Clock::now();
    for (int i = 0; i < burst; ++i) mgr.QueueProcRequest(Request(pid++));
    // Waits for the one-at-a-time notifications as well as the burst's. The span runs from the
    // first burst request queued to the last notification.
    const auto end = sink.WaitFor(static_cast<std::size_t>(requests + burst));
    const double seconds = std::chrono::duration<double>(end - start).count();
    // Throughput is burst / seconds: 5000 requests in 0.5 s gives 10000 requests/s.
    std::printf("burst of %d create requests: %.1f ms, %.0f requests/s\n", burst, seconds * 1000,
                burst / seconds);
    app.RequestAppExit();
    return 0;
}
