// The logon and the terminal session lists over a utmp file of many logins, against `who`
// reading the same file. Prints each list's time, the reads of the sessions source each
// took, and who's time.
// Usage: bench_sessions [logins, default 4096] [rounds, default 5]

#include <stdlib.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/windows/logonops/winlogonops.h"
#include "winapi/sessions.h"

using Clock = std::chrono::steady_clock;

namespace {

double Milliseconds(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // The login count is clamped to 1..4096. An argument of 10000 gives 4096, and 0 or a
    // non-number gives 1.
    const int logins = std::clamp(argc > 1 ? std::atoi(argv[1]) : 4096, 1, 4096);
    // Rounds are at least 1, so a zero or unreadable argument still yields one row.
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);

    // The process id in the directory name keeps two benchmark runs from sharing one state
    // directory.
    const auto state = std::filesystem::temp_directory_path() /
                       ("qel-bench-sessions-" + std::to_string(::getpid()));
    std::filesystem::create_directories(state);
    ::setenv("QEL_WINAPI_STATE", state.c_str(), 1);
    const std::string utmp = (state / "utmp").string();
    {
        // The vector value-initializes each record, so every field not set below stays zero and
        // each copied string is followed by zero bytes.
        std::vector<utmpx> records(static_cast<std::size_t>(logins));
        for (int i = 0; i < logins; ++i) {
            utmpx& record = records[static_cast<std::size_t>(i)];
            record.ut_type = USER_PROCESS;
            record.ut_pid = 1;
            // Accounts cycle by index: i=0 is root, i=1 is nobody, i=2 is no-such-account, then
            // the cycle repeats.
            const char* user = i % 3 == 0 ? "root" : i % 3 == 1 ? "nobody" : "no-such-account";
            std::strncpy(record.ut_user, user, sizeof record.ut_user);
            const std::string line = "pts/" + std::to_string(i);
            std::strncpy(record.ut_line, line.c_str(), sizeof record.ut_line);
            // Odd entries carry a remote host and even ones carry none, so both kinds of login
            // appear in the lists.
            if (i % 2 != 0) std::strncpy(record.ut_host, "192.0.2.1", sizeof record.ut_host);
            record.ut_tv.tv_sec = 1700000000 + i;
        }
        // Writes the records raw in the utmpx layout. The temporary stream is flushed and closed
        // at the end of the statement, before utmp.json is written.
        std::ofstream(utmp, std::ios::binary)
            .write(reinterpret_cast<const char*>(records.data()),
                   static_cast<std::streamsize>(records.size() * sizeof(utmpx)));
        // Puts a JSON record naming the utmp file into the state directory that QEL_WINAPI_STATE
        // points at.
        std::ofstream(state / "utmp.json") << "{\"path\": \"" << utmp << "\"}";
    }

    auto ops = Framework::HostLogonWin::MakeLogonOps();
    std::printf("%d utmp logins\n%-8s %12s %8s %12s %8s %10s\n", logins, "round", "logons ms",
                "reads", "terminals ms", "reads", "who ms");
    for (int round = 1; round <= rounds; ++round) {
        // Reads() is a running counter, so taking the difference around each call gives the
        // sessions-source reads that list alone caused.
        auto reads = WinApi::SessionSource::Reads();
        auto start = Clock::now();
        const auto logons = ops->GetLogonSessions();
        const double logonMs = Milliseconds(start);
        const auto logonReads = WinApi::SessionSource::Reads() - reads;

        reads = WinApi::SessionSource::Reads();
        start = Clock::now();
        const auto terminals = ops->GetTerminalSessions();
        const double terminalMs = Milliseconds(start);
        const auto terminalReads = WinApi::SessionSource::Reads() - reads;

        start = Clock::now();
        // who's output is thrown away, and only its time and exit status are kept.
        const std::string who = "who -a '" + utmp + "' > /dev/null 2>&1";
        const int whoStatus = std::system(who.c_str());
        const double whoMs = Milliseconds(start);
        // Each list must hold one entry per login plus one more. With 4096 logins both sizes must
        // be 4097, or the round prints the counts and exits with 1.
        if (logons.size() != static_cast<std::size_t>(logins) + 1 ||
            terminals.size() != static_cast<std::size_t>(logins) + 1) {
            std::fprintf(stderr, "listed %zu logons and %zu terminal sessions\n", logons.size(),
                         terminals.size());
            return 1;
        }
        std::printf("%-8d %12.1f %8llu %12.1f %8llu %10.1f%s\n", round, logonMs,
                    static_cast<unsigned long long>(logonReads), terminalMs,
                    static_cast<unsigned long long>(terminalReads), whoMs,
                    whoStatus == 0 ? "" : " (who failed)");
    }
    std::filesystem::remove_all(state);
    return 0;
}
