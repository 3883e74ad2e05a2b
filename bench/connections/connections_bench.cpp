// GetConnections (all four tables with their owners) against `ss -tanup` on a host that
// holds about 5,000 extra sockets of this process; prints both and the ratio.
// Usage: bench_connections [extra sockets, default 5000] [runs, default 5]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/windows/netops/winnetworkops.h"

using Clock = std::chrono::steady_clock;

namespace {

// Opens the extra sockets, then times GetConnections and ss the same way, warming each up once and
// keeping the best of several runs. It prints the rows, processes, lines and ratio. A third of the
// extra sockets are UDP sockets bound to loopback; the rest are connected pairs from one listener.
// So 5000 gives 1666 UDP sockets and 1667 pairs, which is 5000 descriptors.
template <typename F>
double BestSeconds(int runs, F&& f) {
    // Starts high so the first run always sets the best; the minimum is the run least disturbed by
    // other load.
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// Lines of `ss -tanup` output (the header excluded).
std::size_t RunSs() {
    // -H leaves out the header line, so there is one line per socket.
    FILE* p = ::popen("ss -tanupH", "r");
    if (p == nullptr) return 0;
    std::size_t lines = 0;
    char buffer[65536];
    std::size_t n = 0;
    // Counts newlines across reads of up to 64 KiB, so a line split between two reads is still
    // counted once.
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        lines += std::count(buffer, buffer + n, '\n');
    ::pclose(p);
    return lines;
}

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Port 0 asks the kernel to pick a free port at bind.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const int extra = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft descriptor limit to the sockets plus 1024 spare, capped at the hard limit;
    // 5000 extra sockets give 6024.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(extra) + 1024);
    ::setrlimit(RLIMIT_NOFILE, &limit);

    // A third UDP sockets, the rest TCP connections on loopback (client and accepted side).
    std::vector<int> fds;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 4096);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    for (int i = 0; i < extra / 3; ++i) {
        const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any = Loopback(0);
        ::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any);
        fds.push_back(udp);
    }
    for (int i = 0; i < (extra - extra / 3) / 2; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            return 1;
        }
        // Accepts each connection right after it is made, so the listen backlog of 4096 never
        // fills.
        const int accepted = ::accept(listener, nullptr, nullptr);
        fds.push_back(client);
        fds.push_back(accepted);
    }

    auto ops = Framework::HostNetWin::MakeNetworkOps();
    Framework::HostNet::ConnectionTable table;
    std::size_t ssLines = 0;
    RunSs();  // warm both once
    ops->GetConnections({});
    const double oursSeconds = BestSeconds(runs, [&] { table = ops->GetConnections({}); });
    const double ssSeconds = BestSeconds(runs, [&] { ssLines = RunSs(); });

    // The endpoints are the sum of the row counts of the six tables.
    const std::size_t rows = table.listeningV4 + table.listeningV6 + table.tcpV4 + table.tcpV6 +
                             table.udpV4 + table.udpV6;
    // Prints the descriptors actually held; rounding in the split can make this one fewer than the
    // argument, as with 5002.
    std::printf("extra sockets: %zu, best of %d runs\n", fds.size(), runs);
    std::printf("GetConnections: %8.2f ms (%zu endpoints, %zu processes)\n", oursSeconds * 1000,
                rows, table.byProcess.size());
    std::printf("ss -tanup:      %8.2f ms (%zu lines)\n", ssSeconds * 1000, ssLines);
    // A ratio above 1 means GetConnections was faster than ss.
    std::printf("ratio (ss / GetConnections): %.2f\n", ssSeconds / oursSeconds);
    for (int fd : fds) ::close(fd);
    ::close(listener);
    return 0;
}
