/*
 * Tests WinNetworkOps::GetConnections and the GetExtendedTcpTable call under it, using real
 * loopback sockets owned by this process. Helpers bind listeners and UDP sockets, connect clients
 * and read `ss` output, so that this process's row in the table can be compared endpoint by
 * endpoint. A global environment gives every test a state directory. Further tests drive the
 * direction rule DirectionOf, and the counters CountTcp4Rows and CountTcp6Rows on hand-built
 * tables. They also cover the raw table call's size protocol, its ordering, and its consistency
 * while connections churn.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "framework/windows/netops/winnetworkops.h"
#include "tests/winapi/testutil/errorof.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"

using namespace Framework::HostNet;
using namespace Framework::HostNetWin;
using Poco::Net::SocketAddress;

namespace {

// A socket closed when the test ends.
struct Fd {
    // -1 means no socket, so the destructor skips close after a failed socket, bind or accept
    // call.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Copying is deleted so that each descriptor is closed once. Tests hold Fd by value or through
    // unique_ptr.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Reads the bound port back with getsockname, which is how tests learn a port the kernel chose for
// port 0. The family field decides which struct holds the port.
std::uint16_t LocalPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET
               ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
               : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// Binds a loopback socket of the given family and type to port, where 0 lets the kernel pick, and
// makes stream sockets listen with a backlog of 16. If bind fails it closes the socket and returns
// -1, which Fd treats as empty.
int Bound(int family, int type, std::uint16_t port) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
    }
    if (type == SOCK_STREAM) ::listen(fd, 16);
    return fd;
}

int ConnectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// "tcp LISTEN 127.0.0.1:80 -" lines of this process from ss, and the same from a table.
std::set<std::string> SsEndpoints(pid_t pid) {
    std::set<std::string> out;
    // -t and -u select TCP and UDP, -a all states, -n numeric output, -p owning processes and -H
    // no header line. Error output is discarded.
    std::istringstream lines(TestUtil::Run("ss -tanupH 2>/dev/null"));
    std::string line;
    // The trailing comma keeps pid=12 from also matching a line owned by pid=123.
    const std::string owner = "pid=" + std::to_string(pid) + ",";
    while (std::getline(lines, line)) {
        if (line.find(owner) == std::string::npos) continue;
        std::istringstream words(line);
        std::string netid, state, recvQ, sendQ, local, peer;
        // The ss columns read are netid, state, recv-q, send-q, local and peer, each taken as one
        // whitespace-separated token.
        words >> netid >> state >> recvQ >> sendQ >> local >> peer;
        // UDP lines keep only the local endpoint and listener lines drop the peer, so the strings
        // take the same shape as those from TableEndpoints.
        if (netid == "udp")
            out.insert("udp " + local);
        else if (state == "LISTEN")
            out.insert("tcp LISTEN " + local);
        else
            out.insert("tcp " + state + " " + local + " " + peer);
    }
    return out;
}

// Writes a process's counters in the string shape of SsEndpoints. Every connection in incoming,
// outgoing and undetermined is written as ESTAB, so the comparison also needs this process's other
// TCP rows to be established.
std::set<std::string> TableEndpoints(const NetConnCounters& c) {
    std::set<std::string> out;
    for (const auto& a : c.listening) out.insert("tcp LISTEN " + a.toString());
    for (const auto& a : c.udp) out.insert("udp " + a.toString());
    for (const auto* map : {&c.incoming, &c.outgoing, &c.undetermined}) {
        for (const auto& [local, remotes] : *map) {
            for (const auto& remote : remotes) {
                out.insert("tcp ESTAB " + local.toString() + " " + remote.toString());
            }
        }
    }
    return out;
}

// Hosts (containers) may run without IPv6.
bool HasIpv6Loopback() {
    // The probe binds a UDP socket to ::1 on a kernel-chosen port. Failure means the host has no
    // usable IPv6 loopback.
    const int fd = Bound(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Every test of this program keeps the layer's state in a directory of its own.
class StateDirectoryEnvironment : public ::testing::Environment {
public:
    // The directory lives from before the first test until after the last one.
    void SetUp() override { state_ = std::make_unique<TestUtil::TempDir>(true); }
    void TearDown() override { state_.reset(); }

private:
    std::unique_ptr<TestUtil::TempDir> state_;
};

// Registering during static initialisation installs the environment before the tests run. gtest
// takes ownership of the new object.
[[maybe_unused]] const auto* const kStateEnvironment =
    ::testing::AddGlobalTestEnvironment(new StateDirectoryEnvironment);

}  // namespace

TEST(GetConnections, FindsOwnSocketsWithStatesDirectionsAndOwnerAsSsDoes) {
    // A listener below 1024 (root) makes the client side outgoing; else both stay undetermined.
    int lowFd = -1;
    // Tries ports 901 to 999 until one binds. If none does, lowFd stays -1 and the listener falls
    // back to a port chosen by the kernel.
    for (std::uint16_t port = 901; port < 1000 && lowFd < 0; ++port) {
        lowFd = Bound(AF_INET, SOCK_STREAM, port);
    }
    Fd listener4(lowFd >= 0 ? lowFd : Bound(AF_INET, SOCK_STREAM, 0));
    const bool v6 = HasIpv6Loopback();
    Fd listener6(v6 ? Bound(AF_INET6, SOCK_STREAM, 0) : -1);
    Fd udp(Bound(AF_INET, SOCK_DGRAM, 0));
    ASSERT_GE(listener4.fd, 0);
    // An IPv6 listener must exist exactly when the probe found IPv6.
    ASSERT_EQ(listener6.fd >= 0, v6);
    const std::uint16_t serverPort = LocalPort(listener4.fd);
    Fd client1(ConnectTo(serverPort));
    Fd client2(ConnectTo(serverPort));
    // Accepting both clients gives two server-side rows. tcpV4 then expects 4 (two client ends and
    // two accepted ends), while the listener counts in listeningV4.
    Fd accepted1(::accept4(listener4.fd, nullptr, nullptr, SOCK_CLOEXEC));
    Fd accepted2(::accept4(listener4.fd, nullptr, nullptr, SOCK_CLOEXEC));

    WinNetworkOps ops;
    // The empty filter is expected to cover every table: IPv4 and IPv6, TCP and UDP.
    const ConnectionTable table = ops.GetConnections({});
    const std::set<std::string> ss = SsEndpoints(::getpid());

    ASSERT_EQ(table.byProcess.count(::getpid()), 1u);
    const NetConnCounters& mine = table.byProcess.at(::getpid());
    // Both sides must list the same endpoints, so any other socket this process holds must appear
    // in both.
    EXPECT_EQ(TableEndpoints(mine), ss);
    EXPECT_EQ(mine.listeningV4, 1u);
    EXPECT_EQ(mine.listeningV6, v6 ? 1u : 0u);
    EXPECT_EQ(mine.tcpV4, 4u);
    EXPECT_EQ(mine.udpV4, 1u);
    const SocketAddress server("127.0.0.1", serverPort);
    ASSERT_EQ(mine.incoming.count(server), 1u);
    // Incoming is keyed by the server's local address, and both accepted connections gather under
    // that one key.
    EXPECT_EQ(mine.incoming.at(server).size(), 2u);  // two clients on one server socket
    const SocketAddress client("127.0.0.1", LocalPort(client1.fd));
    // With the low listener, each client connects from a high local port to a low remote port and
    // is outgoing. With two high ports the direction stays undetermined, as the DirectionOf cases
    // below require.
    if (lowFd >= 0) {
        ASSERT_EQ(mine.outgoing.count(client), 1u);  // keyed by the local address
        EXPECT_EQ(mine.outgoing.at(client).front(), server);
    } else {
        EXPECT_EQ(mine.undetermined.count(client), 1u);
    }
    EXPECT_EQ(mine.listening.size(), v6 ? 2u : 1u);
    EXPECT_TRUE(table.processIds.count(::getpid()));

    // The sums follow the order listeningV4, listeningV6, tcpV4, tcpV6, udpV4, udpV6. Per-process
    // counts must add up to the table totals, and every process key must also be in processIds.
    std::uint32_t sums[6] = {};
    for (const auto& [pid, c] : table.byProcess) {
        EXPECT_TRUE(table.processIds.count(pid));
        sums[0] += c.listeningV4, sums[1] += c.listeningV6, sums[2] += c.tcpV4;
        sums[3] += c.tcpV6, sums[4] += c.udpV4, sums[5] += c.udpV6;
    }
    EXPECT_EQ(sums[0], table.listeningV4);
    EXPECT_EQ(sums[1], table.listeningV6);
    EXPECT_EQ(sums[2], table.tcpV4);
    EXPECT_EQ(sums[3], table.tcpV6);
    EXPECT_EQ(sums[4], table.udpV4);
    EXPECT_EQ(sums[5], table.udpV6);
}

TEST(GetConnections, FilterSelectsTables) {
    Fd listener4(Bound(AF_INET, SOCK_STREAM, 0));
    const bool v6 = HasIpv6Loopback();
    Fd listener6(v6 ? Bound(AF_INET6, SOCK_STREAM, 0) : -1);
    Fd udp4(Bound(AF_INET, SOCK_DGRAM, 0));
    Fd udp6(v6 ? Bound(AF_INET6, SOCK_DGRAM, 0) : -1);
    WinNetworkOps ops;
    // With {{1},{1}} every total but udpV6 must be 0. The >= check allows sockets owned by other
    // processes.
    const ConnectionTable v6udp = ops.GetConnections({{1}, {1}});
    EXPECT_EQ(v6udp.listeningV4 + v6udp.listeningV6 + v6udp.tcpV4 + v6udp.tcpV6 + v6udp.udpV4, 0u);
    EXPECT_GE(v6udp.udpV6, v6 ? 1u : 0u);
    // With {{0},{}} only IPv4 totals may be non-zero, and both this test's TCP listener and its
    // UDP socket must be counted.
    const ConnectionTable v4 = ops.GetConnections({{0}, {}});
    EXPECT_GE(v4.listeningV4, 1u);
    EXPECT_GE(v4.udpV4, 1u);
    EXPECT_EQ(v4.listeningV6 + v4.tcpV6 + v4.udpV6, 0u);
}

TEST(GetConnections, FailedTableReportsTheReturnedCode) {
    WinApi::Faults::Inject("GetExtendedUdpTable", "23", 5);
    // The last error is set to another value, 1234, so the message must carry the code the call
    // returned (5) rather than the last error.
    WinApi::SetLastError(1234);
    WinNetworkOps ops;
    EXPECT_EQ(TestUtil::ErrorOf([&] { ops.GetConnections({}); }),
              "Failed to fetch IPv6 UDP network connections. Error Code : 5");
    WinApi::Faults::Clear();
}

TEST(ConnectionDirection, FollowsPortsAndListeners) {
    using enum ConnectionDirection;
    // The cases pin this rule: a listener on the local port always makes a connection incoming.
    // Otherwise a high local port to a low remote port is outgoing and the reverse is incoming.
    // Two low ports or two high ports are undetermined.
    struct Case {
        std::uint16_t local, remote;
        bool listened;
        ConnectionDirection expected;
    } cases[] = {
        {50000, 443, false, Outgoing},   {443, 50000, false, Incoming},
        {445, 139, false, Undetermined}, {50000, 50001, false, Undetermined},
        {50000, 443, true, Incoming},    {445, 139, true, Incoming},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DirectionOf(c.local, c.remote, c.listened), c.expected)
            << c.local << "->" << c.remote << " listened " << c.listened;
    }
}

TEST(ConnectionDirection, ListenerCountsOnlyInItsOwnTable) {
    // IPv4 table: a connection 8080 -> 50000, and a listener on 8080 only in the IPv6 table.
    WinApi::MIB_TCPTABLE_OWNER_PID v4{};
    v4.dwNumEntries = 1;
    // Fields are state, local address, local port, remote address, remote port and owning pid.
    // Addresses and ports are in network byte order, as table rows carry them.
    v4.table[0] = {WinApi::MIB_TCP_STATE_ESTAB, htonl(0x7F000001), htons(8080),
                   htonl(0x7F000001),           htons(50000),      42};
    WinApi::MIB_TCP6TABLE_OWNER_PID v6{};
    v6.dwNumEntries = 1;
    v6.table[0].dwState = WinApi::MIB_TCP_STATE_LISTEN;
    v6.table[0].dwLocalPort = htons(8080);
    v6.table[0].dwOwningPid = 7;
    ConnectionTable table;
    // IPv6 rows are counted first, so the listener on 8080 is already known when the IPv4 row is
    // counted. The IPv4 row must still be undetermined because that listener belongs to the other
    // table.
    CountTcp6Rows(v6, table);
    CountTcp4Rows(v4, table);
    EXPECT_EQ(table.byProcess.at(42).undetermined.size(), 1u);
    EXPECT_EQ(table.byProcess.at(7).listeningV6, 1u);
    EXPECT_TRUE(table.byProcess.at(7).incoming.empty());
    // processIds collects owners from both tables: the listener's pid 7 and the connection's pid
    // 42.
    EXPECT_EQ(table.processIds, (std::set<std::int64_t>{7, 42}));
}

// The kernel writes its socket table a page per read and finds its place again by position:
// connections opened and closed meanwhile make it write rows twice. The table still lists
// each connection once (a TCP connection's endpoints and state are its own).
TEST(ExtendedTcpTable, ConnectionsOpenedMeanwhileListNoConnectionTwice) {
    Fd listener(Bound(AF_INET, SOCK_STREAM, 0));
    const std::uint16_t port = LocalPort(listener.fd);
    std::vector<std::unique_ptr<Fd>> kept;  // enough rows for the table to take many reads
    // 200 connections give 400 established rows owned by this process alone.
    for (int i = 0; i < 200; ++i) {
        kept.push_back(std::make_unique<Fd>(ConnectTo(port)));
        kept.push_back(
            std::make_unique<Fd>(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    // Three threads connect and close in a loop, so rows appear and vanish while the table is
    // read.
    for (int t = 0; t < 3; ++t) {
        churn.emplace_back([&] {
            while (!stop) {
                const int client = ConnectTo(port);
                const int accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
                ::close(client);
                if (accepted >= 0) ::close(accepted);
            }
        });
    }
    using Row =
        std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
    std::size_t repeated = 0;
    for (int read = 0; read < 20; ++read) {
        std::vector<unsigned char> buffer;
        WinApi::DWORD size = 0;
        WinApi::DWORD result = WinApi::ERROR_INSUFFICIENT_BUFFER;
        // Grows the buffer 64 KiB past the last reported size until the call stops asking for
        // more. The table can grow between calls, so a single retry may not be enough.
        while (result == WinApi::ERROR_INSUFFICIENT_BUFFER) {
            buffer.resize(size + 65536);
            size = static_cast<WinApi::DWORD>(buffer.size());
            result = WinApi::GetExtendedTcpTable(buffer.data(), &size, WinApi::FALSE,
                                                 WinApi::WIN_AF_INET,
                                                 WinApi::TCP_TABLE_OWNER_PID_ALL, 0);
        }
        ASSERT_EQ(result, 0u);
        const auto* table = reinterpret_cast<const WinApi::MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        std::set<Row> rows;
        for (WinApi::DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& r = table->table[i];
            // Only established rows are checked. Local and remote endpoints identify a connection,
            // so a failed insert means the same connection was listed twice in one read.
            if (r.dwState != WinApi::MIB_TCP_STATE_ESTAB) continue;
            if (!rows.insert(
                         {r.dwLocalAddr, r.dwLocalPort, r.dwRemoteAddr, r.dwRemotePort, r.dwState})
                     .second) {
                ++repeated;
            }
        }
    }
    stop = true;
    for (auto& thread : churn) thread.join();
    // repeated sums duplicates over all 20 reads.
    EXPECT_EQ(repeated, 0u);
}

TEST(ExtendedTcpTable, SizeProtocolAndOrder) {
    Fd l1(Bound(AF_INET, SOCK_STREAM, 0)), l2(Bound(AF_INET, SOCK_STREAM, 0)),
        l3(Bound(AF_INET, SOCK_STREAM, 0));
    WinApi::DWORD size = 0;
    // A null buffer with size 0 must fail with ERROR_INSUFFICIENT_BUFFER and report the size
    // needed.
    ASSERT_EQ(WinApi::GetExtendedTcpTable(nullptr, &size, WinApi::TRUE, WinApi::WIN_AF_INET,
                                          WinApi::TCP_TABLE_OWNER_PID_ALL, 0),
              WinApi::ERROR_INSUFFICIENT_BUFFER);
    // 4096 spare bytes cover listeners added between the two calls. The second call requests
    // sorted output and listeners only.
    std::vector<unsigned char> buffer(size + 4096);
    size = static_cast<WinApi::DWORD>(buffer.size());
    ASSERT_EQ(WinApi::GetExtendedTcpTable(buffer.data(), &size, WinApi::TRUE, WinApi::WIN_AF_INET,
                                          WinApi::TCP_TABLE_OWNER_PID_LISTENER, 0),
              0u);
    const auto* table = reinterpret_cast<const WinApi::MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    int mine = 0;
    for (WinApi::DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        EXPECT_EQ(row.dwState, WinApi::MIB_TCP_STATE_LISTEN);
        if (row.dwOwningPid == static_cast<WinApi::DWORD>(::getpid())) ++mine;
        if (i == 0) continue;
        const auto& prev = table->table[i - 1];
        // Rows must be ascending by local address, then by port, compared in host byte order after
        // ntohl and ntohs.
        const auto key = [](const WinApi::MIB_TCPROW_OWNER_PID& r) {
            return std::make_pair(ntohl(r.dwLocalAddr),
                                  ntohs(static_cast<std::uint16_t>(r.dwLocalPort)));
        };
        EXPECT_LE(key(prev), key(row));
    }
    // All three listeners of this process must be present.
    EXPECT_EQ(mine, 3);
    // The family value 10 is expected to be rejected with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(WinApi::GetExtendedTcpTable(buffer.data(), &size, WinApi::TRUE, 10,
                                          WinApi::TCP_TABLE_OWNER_PID_ALL, 0),
              WinApi::ERROR_INVALID_PARAMETER);
}
