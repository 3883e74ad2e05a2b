// GetExtendedTcpTable and GetExtendedUdpTable over /proc/net/{tcp,tcp6,udp,udp6}, with
// each socket's owner found through the descriptors in /proc/<pid>/fd.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "winapi/faults.h"
#include "winapi/iphlpapi.h"

namespace WinApi {

namespace {

// Address bytes in network order; an IPv4 row fills only the first 4 and leaves the other 12 zero,
// so RowKey and RowLess can compare all 16 for either family.
struct SocketRow {
    std::array<std::uint8_t, 16> local{};
    std::array<std::uint8_t, 16> remote{};
    // Ports are kept as host-order numbers as parsed from hex, and PortField converts them only
    // when a row is written out.
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    // A MIB_TCP_STATE value for TCP rows; UDP rows keep 0.
    DWORD state = 0;
    // A row whose inode is 0 is given pid 0 by ResolveOwners without any lookup.
    std::uint64_t inode = 0;
    DWORD pid = 0;
};

// Reads a whole /proc file; these report no size, so read to the end, within a bound.
bool ReadProcFile(const char* path, std::string& text) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // 1 GiB: the read stops once the text would grow past this.
    constexpr std::size_t kLimit = std::size_t{1} << 30;
    text.clear();
    std::size_t used = 0;
    for (;;) {
        // Grows by 256 KiB whenever less than 64 KiB is free; the first pass goes from size 0 to
        // 262144.
        if (text.size() - used < 65536) text.resize(used + 262144);
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        // On reaching the limit the bytes of this last read are not counted, so the text is cut at
        // the previous read.
        if (n == 0 || used + static_cast<std::size_t>(n) > kLimit) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Shrinks the buffer to the bytes actually read, dropping the unfilled tail.
    text.resize(used);
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Parses exactly `digits` hex digits at p; false on anything else.
bool ParseHex(std::string_view text, std::size_t& at, int digits, std::uint64_t& value) {
    // Checks the bounds before reading, so a truncated line fails instead of reading past the
    // text.
    if (at + static_cast<std::size_t>(digits) > text.size()) return false;
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int d = HexDigit(text[at + static_cast<std::size_t>(i)]);
        if (d < 0) return false;
        // E.g. "1F" gives 1, then (1 << 4) | 15 = 31.
        value = (value << 4) | static_cast<std::uint64_t>(d);
    }
    // `at` moves only on success; on failure the caller discards the row anyway.
    at += static_cast<std::size_t>(digits);
    return true;
}

// The kernel prints each 32-bit word of the address as the number it holds in memory,
// so writing the number back in host order restores the bytes in network order.
bool ParseAddress(std::string_view text, std::size_t& at, bool v6,
                  std::array<std::uint8_t, 16>& address, std::uint16_t& port) {
    // An IPv6 address is printed as four 8-digit words, an IPv4 one as a single word.
    const int words = v6 ? 4 : 1;
    for (int w = 0; w < words; ++w) {
        std::uint64_t value = 0;
        if (!ParseHex(text, at, 8, value)) return false;
        const std::uint32_t word = static_cast<std::uint32_t>(value);
        std::memcpy(address.data() + w * 4, &word, 4);
    }
    if (at >= text.size() || text[at] != ':') return false;
    ++at;
    std::uint64_t value = 0;
    if (!ParseHex(text, at, 4, value)) return false;
    // The port is printed as a plain 4-digit hex number (8080 as 1F90), so it is already a
    // host-order value.
    port = static_cast<std::uint16_t>(value);
    return true;
}

void SkipSpaces(std::string_view text, std::size_t& at) {
    while (at < text.size() && text[at] == ' ') ++at;
}

// Stops at a newline as well as a space, so a short line never runs into the next one.
void SkipField(std::string_view text, std::size_t& at) {
    while (at < text.size() && text[at] != ' ' && text[at] != '\n') ++at;
}

DWORD FromLinuxTcpState(std::uint64_t state) {
    // Numbers follow the kernel's TCP state numbering; 3 and 12 both map to SYN_RCVD, and any
    // unknown value maps to CLOSED.
    switch (state) {
        case 1:
            return MIB_TCP_STATE_ESTAB;
        case 2:
            return MIB_TCP_STATE_SYN_SENT;
        case 3:
            return MIB_TCP_STATE_SYN_RCVD;
        case 4:
            return MIB_TCP_STATE_FIN_WAIT1;
        case 5:
            return MIB_TCP_STATE_FIN_WAIT2;
        case 6:
            return MIB_TCP_STATE_TIME_WAIT;
        case 7:
            return MIB_TCP_STATE_CLOSED;
        case 8:
            return MIB_TCP_STATE_CLOSE_WAIT;
        case 9:
            return MIB_TCP_STATE_LAST_ACK;
        case 10:
            return MIB_TCP_STATE_LISTEN;
        case 11:
            return MIB_TCP_STATE_CLOSING;
        case 12:
            return MIB_TCP_STATE_SYN_RCVD;
        default:
            return MIB_TCP_STATE_CLOSED;
    }
}

// Rows of one /proc/net table; malformed lines are skipped.
// The key that tells one socket's row from another's: a row seen twice is one socket.
std::string RowKey(const SocketRow& row) {
    // The key is 16 local bytes, 16 remote bytes and four 8-byte numbers (ports, state, inode): 64
    // bytes in all.
    std::string key(reinterpret_cast<const char*>(row.local.data()), row.local.size());
    key.append(reinterpret_cast<const char*>(row.remote.data()), row.remote.size());
    for (const std::uint64_t n : {std::uint64_t{row.localPort}, std::uint64_t{row.remotePort},
                                  std::uint64_t{row.state}, row.inode}) {
        key.append(reinterpret_cast<const char*>(&n), sizeof n);
    }
    return key;
}

// The kernel writes these tables a page per read and finds its place again by position, so
// sockets opened meanwhile can make it write a row twice: each socket is kept once.
bool ReadSocketRows(const char* path, bool v6, bool tcp, std::vector<SocketRow>& rows) {
    std::string content;
    if (!ReadProcFile(path, content)) return false;
    std::unordered_set<std::string> seen;
    const std::string_view text(content);
    // Starts at the header's newline, so the header line is never parsed as a row.
    std::size_t line = text.find('\n');  // header
    while (line != std::string_view::npos && line + 1 < text.size()) {
        std::size_t at = line + 1;
        // The next line's start is found before parsing, so each `continue` below moves on to the
        // following line.
        line = text.find('\n', at);
        SkipSpaces(text, at);
        // The leading slot number changes between reads, which is why it stays out of the row and
        // its key.
        SkipField(text, at);  // "sl:"
        SkipSpaces(text, at);
        SocketRow row;
        if (!ParseAddress(text, at, v6, row.local, row.localPort)) continue;
        SkipSpaces(text, at);
        if (!ParseAddress(text, at, v6, row.remote, row.remotePort)) continue;
        SkipSpaces(text, at);
        std::uint64_t state = 0;
        if (!ParseHex(text, at, 2, state)) continue;
        // UDP lines carry a state field too, but it is parsed only to move past it.
        row.state = tcp ? FromLinuxTcpState(state) : 0;
        // tx:rx, tr:when, retrnsmt, uid, timeout, then the inode.
        for (int i = 0; i < 5; ++i) {
            SkipSpaces(text, at);
            SkipField(text, at);
        }
        SkipSpaces(text, at);
        std::uint64_t inode = 0;
        bool digits = false;
        // Stops taking digits once the value reaches 2^60, so the multiply by 10 cannot overflow a
        // 64-bit value.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && inode < (1ull << 60)) {
            inode = inode * 10 + static_cast<std::uint64_t>(text[at] - '0');
            ++at;
            digits = true;
        }
        if (!digits) continue;
        row.inode = inode;
        // Only a row's first appearance is kept, so the rows stay in file order.
        if (seen.insert(RowKey(row)).second) rows.push_back(row);
    }
    return true;
}

// ---- Owners ----

struct SocketOwner {
    // The pid and the descriptor number in that process through which the socket was found, used
    // by StillOwns.
    DWORD pid = 0;
    int fd = -1;
};

// Socket inode -> the process holding it (the lowest pid when several do), kept between
// calls; an entry is checked with one readlink before it is used again, and a socket
// that is not known sends the lookup through every process once more.
struct OwnerCache {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, SocketOwner> owners;
};

OwnerCache& Owners() {
    // Allocated once and never deleted, so the cache is not destroyed along with other statics at
    // exit.
    static OwnerCache* cache = new OwnerCache;
    return *cache;
}

// "socket:[12345]" -> 12345, else 0.
std::uint64_t SocketInode(const char* link, ssize_t length) {
    static constexpr char kPrefix[] = "socket:[";
    constexpr ssize_t kPrefixLength = sizeof kPrefix - 1;
    // kPrefixLength is 8; at least one digit and the closing ']' are required, so "socket:[]"
    // returns 0.
    if (length <= kPrefixLength + 1 || std::memcmp(link, kPrefix, kPrefixLength) != 0 ||
        link[length - 1] != ']') {
        return 0;
    }
    std::uint64_t inode = 0;
    for (ssize_t i = kPrefixLength; i < length - 1; ++i) {
        // Non-digits and values that could overflow give 0, which every caller treats as "not a
        // socket".
        if (link[i] < '0' || link[i] > '9' || inode >= (1ull << 60)) return 0;
        inode = inode * 10 + static_cast<std::uint64_t>(link[i] - '0');
    }
    return inode;
}

bool IsNumber(const char* name, long& value) {
    // An empty name is no number; otherwise values up to about 10^9 are accepted, and names such
    // as "self" or "." are rejected.
    if (*name == '\0') return false;
    value = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || value > 100000000) return false;
        value = value * 10 + (*p - '0');
    }
    return true;
}

// The kernel's getdents64 record layout: 8-byte inode, 8-byte offset, 2-byte record length, 1-byte
// type, then the NUL-ended name.
struct LinuxDirent {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Calls visit(name) for every entry of an open directory.
template <class Visit>
void ForEachEntry(int dirFd, Visit&& visit) {
    // Aligned to 8 so the record fields above can be read through the struct.
    alignas(8) char buffer[32768];
    for (;;) {
        // Zero means the end of the directory and a negative value an error; both end the walk.
        const long n = ::syscall(SYS_getdents64, dirFd, buffer, sizeof buffer);
        if (n <= 0) return;
        for (long at = 0; at < n;) {
            auto* entry = reinterpret_cast<LinuxDirent*>(buffer + at);
            // A zero record length would never advance `at`, so the walk stops there.
            if (entry->reclen == 0) return;
            visit(static_cast<const char*>(entry->name));
            at += entry->reclen;
        }
    }
}

void ScanAllOwners(std::unordered_map<std::uint64_t, SocketOwner>& owners) {
    // Rebuilt from scratch, so entries of sockets that have since closed drop out.
    owners.clear();
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // If /proc cannot be opened the map stays empty and every lookup yields pid 0.
    if (procFd < 0) return;
    ForEachEntry(procFd, [&](const char* pidName) {
        long pid = 0;
        if (!IsNumber(pidName, pid)) return;
        const std::string fdDir = std::string(pidName) + "/fd";
        // Opened relative to /proc; processes that have exited or whose fd directory cannot be
        // read are skipped.
        const int dirFd = ::openat(procFd, fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) return;
        ForEachEntry(dirFd, [&](const char* fdName) {
            long fd = 0;
            if (!IsNumber(fdName, fd)) return;
            char link[64];
            // readlinkat writes no terminating NUL, so the length goes along with the buffer.
            const ssize_t length = ::readlinkat(dirFd, fdName, link, sizeof link);
            if (length <= 0) return;
            const std::uint64_t inode = SocketInode(link, length);
            if (inode == 0) return;
            auto [it, inserted] = owners.try_emplace(
                inode, SocketOwner{static_cast<DWORD>(pid), static_cast<int>(fd)});
            // A socket shared by several processes (e.g. inherited across fork) is attributed to
            // the lowest pid.
            if (!inserted && static_cast<DWORD>(pid) < it->second.pid) {
                it->second = SocketOwner{static_cast<DWORD>(pid), static_cast<int>(fd)};
            }
        });
        ::close(dirFd);
    });
    ::close(procFd);
}

bool StillOwns(const SocketOwner& owner, std::uint64_t inode) {
    char path[64];
    // If the process has exited or the descriptor now names something else, the inode no longer
    // matches and the entry is not trusted.
    std::snprintf(path, sizeof path, "/proc/%u/fd/%d", owner.pid, owner.fd);
    char link[64];
    const ssize_t length = ::readlink(path, link, sizeof link);
    return length > 0 && SocketInode(link, length) == inode;
}

// Fills each row's pid; sockets that no process holds (TIME_WAIT and the like) get 0.
void ResolveOwners(std::vector<SocketRow>& rows) {
    auto& cache = Owners();
    // The lock is held across the whole call, including any rescan, since ScanAllOwners clears and
    // refills the shared map.
    std::lock_guard lock(cache.mutex);
    bool rescanned = false;
    auto lookup = [&](std::uint64_t inode) -> DWORD {
        auto it = cache.owners.find(inode);
        if (it != cache.owners.end() && StillOwns(it->second, inode)) return it->second.pid;
        // At most one full /proc scan per call: after it, unknown sockets get 0 at once instead of
        // each forcing another scan.
        if (rescanned) return 0;
        ScanAllOwners(cache.owners);
        rescanned = true;
        it = cache.owners.find(inode);
        return it == cache.owners.end() ? 0 : it->second.pid;
    };
    // Rows with inode 0 get pid 0 without touching the cache.
    for (auto& row : rows) row.pid = row.inode == 0 ? 0 : lookup(row.inode);
}

bool RowLess(const SocketRow& a, const SocketRow& b) {
    // Order: local address, local port, remote address, remote port; the bytes are in network
    // order, so memcmp orders addresses numerically.
    if (int c = std::memcmp(a.local.data(), b.local.data(), 16)) return c < 0;
    if (a.localPort != b.localPort) return a.localPort < b.localPort;
    if (int c = std::memcmp(a.remote.data(), b.remote.data(), 16)) return c < 0;
    return a.remotePort < b.remotePort;
}

DWORD PortField(std::uint16_t port) {
    // E.g. 8080 (0x1F90) becomes 0x901F on a little-endian host, which puts the port in network
    // byte order in the low 16 bits.
    return htons(port);
}

DWORD AddressField(const std::array<std::uint8_t, 16>& address) {
    DWORD value = 0;
    // Only the first 4 bytes are used, so this is meant for IPv4 rows; they are already in network
    // order.
    std::memcpy(&value, address.data(), 4);
    return value;
}

DWORD Fail(DWORD error) {
    // The error is both stored as the last error and returned, since these calls report failure
    // through their return value.
    SetLastError(error);
    return error;
}

template <class Table, class Row, class Fill>
DWORD WriteTable(void* buffer, DWORD* size, std::vector<SocketRow>& rows, bool order, Fill fill) {
    // The table header up to the `table` array, then one Row per socket.
    const std::size_t needed = offsetof(Table, table) + rows.size() * sizeof(Row);
    if (needed > 0xFFFFFFFFu) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    // A null or too small buffer only reports the needed size; owners are looked up only after
    // this check, so a size query reads nothing under /proc/<pid>.
    if (buffer == nullptr || *size < needed) {
        *size = static_cast<DWORD>(needed);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    ResolveOwners(rows);
    // Without bOrder the rows stay in the kernel's file order.
    if (order) std::sort(rows.begin(), rows.end(), RowLess);
    auto* table = static_cast<Table*>(buffer);
    table->dwNumEntries = static_cast<DWORD>(rows.size());
    auto* out =
        reinterpret_cast<Row*>(static_cast<unsigned char*>(buffer) + offsetof(Table, table));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Row row{};
        fill(rows[i], row);
        // memcpy writes each row without requiring the caller's buffer to be aligned for Row.
        std::memcpy(out + i, &row, sizeof row);
    }
    *size = static_cast<DWORD>(needed);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD GetExtendedTcpTable(LPVOID pTcpTable, DWORD* pdwSize, BOOL bOrder, ULONG ulAf,
                          TCP_TABLE_CLASS TableClass, ULONG /*Reserved*/) {
    if (pdwSize == nullptr || (ulAf != WIN_AF_INET && ulAf != WIN_AF_INET6)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // An error from Faults::Check for this call and family is returned before the table class is
    // checked or any file is read.
    if (auto fault = Faults::Check("GetExtendedTcpTable", std::to_string(ulAf))) {
        return Fail(*fault);
    }
    // Only the owner-pid table classes are produced; any other class gets ERROR_NOT_SUPPORTED.
    if (TableClass != TCP_TABLE_OWNER_PID_ALL && TableClass != TCP_TABLE_OWNER_PID_LISTENER &&
        TableClass != TCP_TABLE_OWNER_PID_CONNECTIONS) {
        return Fail(ERROR_NOT_SUPPORTED);
    }
    const bool v6 = ulAf == WIN_AF_INET6;
    std::vector<SocketRow> rows;
    if (!ReadSocketRows(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", v6, true, rows)) {
        // A kernel without IPv6 has no tcp6 table: an empty table, as on a host without it.
        if (!v6) return Fail(ErrorFromErrno(errno));
    }
    // LISTENER keeps only LISTEN rows and CONNECTIONS keeps every other state; ALL keeps
    // everything.
    if (TableClass != TCP_TABLE_OWNER_PID_ALL) {
        const bool listeners = TableClass == TCP_TABLE_OWNER_PID_LISTENER;
        std::erase_if(rows, [&](const SocketRow& row) {
            return (row.state == MIB_TCP_STATE_LISTEN) != listeners;
        });
    }
    if (!v6) {
        return WriteTable<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(
            pTcpTable, pdwSize, rows, bOrder != FALSE,
            [](const SocketRow& in, MIB_TCPROW_OWNER_PID& out) {
                out.dwState = in.state;
                // IPv4 rows carry their address as a DWORD taken from the first 4 bytes.
                out.dwLocalAddr = AddressField(in.local);
                out.dwLocalPort = PortField(in.localPort);
                out.dwRemoteAddr = AddressField(in.remote);
                out.dwRemotePort = PortField(in.remotePort);
                out.dwOwningPid = in.pid;
            });
    }
    return WriteTable<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(
        pTcpTable, pdwSize, rows, bOrder != FALSE,
        [](const SocketRow& in, MIB_TCP6ROW_OWNER_PID& out) {
            // IPv6 rows copy all 16 address bytes as they are.
            std::memcpy(out.ucLocalAddr, in.local.data(), 16);
            out.dwLocalPort = PortField(in.localPort);
            std::memcpy(out.ucRemoteAddr, in.remote.data(), 16);
            out.dwRemotePort = PortField(in.remotePort);
            out.dwState = in.state;
            out.dwOwningPid = in.pid;
        });
}

DWORD GetExtendedUdpTable(LPVOID pUdpTable, DWORD* pdwSize, BOOL bOrder, ULONG ulAf,
                          UDP_TABLE_CLASS TableClass, ULONG /*Reserved*/) {
    if (pdwSize == nullptr || (ulAf != WIN_AF_INET && ulAf != WIN_AF_INET6)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (auto fault = Faults::Check("GetExtendedUdpTable", std::to_string(ulAf))) {
        return Fail(*fault);
    }
    // UDP_TABLE_OWNER_PID is the only class served.
    if (TableClass != UDP_TABLE_OWNER_PID) return Fail(ERROR_NOT_SUPPORTED);
    const bool v6 = ulAf == WIN_AF_INET6;
    std::vector<SocketRow> rows;
    // A failed read of the IPv6 file leaves the rows empty, so a zero-entry table is written; for
    // IPv4 the errno is mapped to an error.
    if (!ReadSocketRows(v6 ? "/proc/net/udp6" : "/proc/net/udp", v6, false, rows)) {
        if (!v6) return Fail(ErrorFromErrno(errno));
    }
    // The UDP table lists local endpoints only.
    for (auto& row : rows) row.remote = {}, row.remotePort = 0;
    if (!v6) {
        return WriteTable<MIB_UDPTABLE_OWNER_PID, MIB_UDPROW_OWNER_PID>(
            pUdpTable, pdwSize, rows, bOrder != FALSE,
            [](const SocketRow& in, MIB_UDPROW_OWNER_PID& out) {
                // UDP rows carry no state or remote endpoint, only the local one and the owner.
                out.dwLocalAddr = AddressField(in.local);
                out.dwLocalPort = PortField(in.localPort);
                out.dwOwningPid = in.pid;
            });
    }
    return WriteTable<MIB_UDP6TABLE_OWNER_PID, MIB_UDP6ROW_OWNER_PID>(
        pUdpTable, pdwSize, rows, bOrder != FALSE,
        [](const SocketRow& in, MIB_UDP6ROW_OWNER_PID& out) {
            // The remote fields were cleared before writing, so only the local endpoint and pid
            // reach the IPv6 row.
            std::memcpy(out.ucLocalAddr, in.local.data(), 16);
            out.dwLocalPort = PortField(in.localPort);
            out.dwOwningPid = in.pid;
        });
}

}  // namespace WinApi
