// Process events of the notification queries under an exec storm: programs started at a
// steady rate for a while, each ending at once; prints the time from a program's exec to its
// creation event (p50, p95, max) and the creations and deletions never reported.
// Usage: bench_wmievents [execs per second, default 500] [seconds, default 60]

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tests/winapi/testutil/pidsink.h"
#include "winapi/src/wmi_engine.h"

extern char** environ;

using namespace WinApi;
using Clock = std::chrono::steady_clock;

namespace {

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    const int rate = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    TestUtil::PidSink created, deleted;
    const char* creation =
        "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA 'Win32_Process'";
    const char* deletion =
        "SELECT * FROM __InstanceDeletionEvent WITHIN 1 WHERE TargetInstance ISA 'Win32_Process'";
    if (FAILED(Wmi::SubscribeEvents(creation, &created)) ||
        FAILED(Wmi::SubscribeEvents(deletion, &deleted))) {
        std::fprintf(stderr, "subscription failed\n");
        return 1;
    }
    const std::string source = Wmi::ActiveEventSourceKind();

    // posix_spawn returns once the child has exec'd: that is the start of the latency.
    std::unordered_map<LONG, Clock::time_point> started;
    started.reserve(static_cast<std::size_t>(rate) * static_cast<std::size_t>(seconds));
    char program[] = "/bin/true";
    char* args[] = {program, nullptr};
    // Children are reaped as they end, so the rate does not wait for them.
    std::atomic<long> running{0};
    std::atomic<bool> done{false};
    std::thread reaper([&] {
        while (!done || running > 0) {
            if (::waitpid(-1, nullptr, 0) > 0) {
                --running;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    const auto begin = Clock::now();
    const auto period = std::chrono::nanoseconds(1000000000ll / rate);
    auto next = begin;
    const auto end = begin + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        std::this_thread::sleep_until(next);
        next += period;
        pid_t pid = -1;
        if (posix_spawn(&pid, program, nullptr, nullptr, args, environ) != 0) continue;
        started.emplace(pid, Clock::now());
        ++running;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    done = true;
    reaper.join();

    // Whatever is still on its way comes within a few seconds.
    {
        std::unique_lock lock(deleted.mutex);
        deleted.changed.wait_for(lock, std::chrono::seconds(5), [&] {
            for (const auto& entry : started) {
                if (deleted.seen.count(entry.first) == 0) return false;
            }
            return true;
        });
    }
    Wmi::CancelEvents(&created);
    Wmi::CancelEvents(&deleted);

    std::vector<double> latencies;
    std::size_t missedCreations = 0, missedDeletions = 0, createdNotDeleted = 0;
    for (const auto& [pid, at] : started) {
        const auto found = created.seen.find(pid);
        const bool wasCreated = found != created.seen.end();
        const bool wasDeleted = deleted.seen.count(pid) != 0;
        if (wasCreated) {
            latencies.push_back(
                std::chrono::duration<double, std::milli>(found->second - at).count());
        } else {
            ++missedCreations;
        }
        if (!wasDeleted) ++missedDeletions;
        if (wasCreated && !wasDeleted) ++createdNotDeleted;
    }
    std::printf("source %s, %zu execs in %.1f s (%.0f/s)\n", source.c_str(), started.size(),
                elapsed, static_cast<double>(started.size()) / elapsed);
    std::printf(
        "exec to creation event: p50 %.2f ms, p95 %.2f ms, max %.2f ms (goal p95 <= 5 ms)\n",
        Percentile(latencies, 0.50), Percentile(latencies, 0.95), Percentile(latencies, 1.0));
    std::printf("missed: %zu creations, %zu deletions, %zu created but never deleted (goal 0)\n",
                missedCreations, missedDeletions, createdNotDeleted);
    return 0;
}
