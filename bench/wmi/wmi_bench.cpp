// The command-line query of the running-process pass ("select ProcessID,CommandLine,SessionID
// from Win32_Process", every property read) against "ps -e -o pid,sess,args" on the same host,
// with extra helper processes; prints both and the ratio.
// Usage: bench_wmi [helpers, default 2000] [runs, default 5]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/windows/wmi/comstartup.h"
#include "framework/windows/wmi/wmiquery.h"

using Clock = std::chrono::steady_clock;
using namespace Framework::WinUtils;

namespace {

// Counts newline bytes across the whole output, read in 64 KiB chunks, which gives the number of
// lines ps printed. It returns 0 when popen fails.
std::size_t RunPs() {
    std::size_t lines = 0;
    FILE* p = ::popen("ps -e -o pid=,sess=,args=", "r");
    if (p == nullptr) return 0;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) lines += std::count(buf, buf + n, '\n');
    ::pclose(p);
    return lines;
}

std::size_t RunQuery() {
    // Creates the query; its Rows() are enumerated below.
    WmiQuery query(u"select ProcessID,CommandLine,SessionID from Win32_Process", u"ROOT\\CIMV2");
    std::size_t read = 0;
    for (const auto& row : query.Rows()) {
        std::int32_t pid = -1, session = -1;
        std::u16string line;
        // A property that cannot be read is swallowed, so the row is still counted and the fields
        // keep -1 or empty.
        try {
            WmiGetInt(row.Get(), u"ProcessID", pid);
            WmiGetInt(row.Get(), u"SessionID", session);
            WmiGetString(row.Get(), u"CommandLine", line);
        } catch (const std::exception&) {
        }
        ++read;
    }
    return read;
}

// Keeps the fastest of the runs. Starting at 1e30 makes the first timed run always replace it.
template <typename F>
double BestSeconds(int runs, F&& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int helpers = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    // The helpers share one process group, so that one signal ends them all.
    pid_t group = 0;
    // The first child's pid becomes the group id. Both parent and child call setpgid, so the group
    // is set whichever runs first, and the first child, passing 0, makes itself the leader.
    for (int i = 0; i < helpers; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, group);
            ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // A failed fork stops creating helpers, and the benchmark goes on with those already
        // started.
        if (pid < 0) break;
        if (group == 0) group = pid;
        ::setpgid(pid, group);
    }
    // COM is initialized before any WmiQuery is built.
    InitializeCom();
    std::size_t rows = 0, lines = 0;
    const double ours = BestSeconds(runs, [&] { rows = RunQuery(); });
    const double theirs = BestSeconds(runs, [&] { lines = RunPs(); });
    // A negative pid signals the whole group. The loop then reaps every child until waitpid
    // reports none left.
    if (group > 0) ::kill(-group, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    std::printf("processes: %zu rows, %zu ps lines; best of %d runs\n", rows, lines, runs);
    std::printf("Win32_Process query: %8.2f ms\n", ours * 1000);
    std::printf("ps:                  %8.2f ms\n", theirs * 1000);
    std::printf("ratio (query / ps): %.2f\n", ours / theirs);
    return 0;
}
