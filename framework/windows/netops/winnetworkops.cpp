/*
 * Gathers network state for the Windows host: per-process TCP and UDP socket counts, adapter
 * configuration, and wireless interfaces with the access points they can see. Connection tables
 * are read into owned buffers and each row goes to AddListeningSocket, AddTcpConnection or
 * AddUdpSocket, which raise both the ConnectionTable totals and the counters of the owning
 * process. Adapters come from GetAdaptersAddresses, each joined by interface index with its
 * GetAdaptersInfo entry when one exists. Wireless queries use the NetworkApiTable the constructor
 * binds at run time. GetWlanInterfaces starts scans, waits m_scanWaitMs, then reads the access
 * points, available networks and current connection of each interface.
 */
#include "framework/windows/netops/winnetworkops.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "framework/windows/libraries/releasehandles.h"
#include "framework/windows/winutils/winutils.h"
#include "winapi/wlanapi.h"

using namespace WinApi;
using Framework::HostNet::ConnectionDirection;
using Framework::HostNet::ConnectionTable;
using Framework::HostNet::NetConnCounters;
using Framework::HostNet::NetworkAdapterInfo;
using Framework::HostNet::TcpConnectionEntry;
using Poco::Net::IPAddress;
using Poco::Net::SocketAddress;

namespace Framework::HostNetWin {

namespace {

bool IsV4(const SocketAddress& address) {
    // Callers count every address that is not IPv4 as IPv6.
    return address.family() == Poco::Net::AddressFamily::IPv4;
}

NetConnCounters& CountersOf(ConnectionTable& table, std::int64_t pid) {
    // The process id is recorded in the id set, and operator[] creates zeroed counters the first
    // time a process is seen.
    table.processIds.insert(pid);
    return table.byProcess[pid];
}

IPAddress V4Address(DWORD value) {
    // The four bytes are taken in the order they sit in memory; the tables store addresses in
    // network byte order.
    return IPAddress(&value, sizeof value);
}

IPAddress V6Address(const std::uint8_t (&bytes)[16]) {
    return IPAddress(bytes, 16);
}

std::uint16_t HostPort(DWORD field) {
    // The port sits in the low 16 bits in network byte order. On a little-endian host, port 80 is
    // stored as 0x5000, and ntohs turns that into 0x0050, which is 80.
    return ntohs(static_cast<std::uint16_t>(field & 0xFFFF));
}

// Reads one table with the 122 size protocol into an owned buffer.
template <class Call>
std::vector<unsigned char> ReadTable(Call call, const char* failure) {
    // The first call uses 1024 bytes. On ERROR_INSUFFICIENT_BUFFER the call has written the size
    // it needs, so the buffer is resized to exactly that and the call is tried again. The loop
    // repeats because the table can grow between calls. Any other error throws with the failure
    // text followed by the code.
    std::vector<unsigned char> buffer(1024);
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD result = call(buffer.data(), &size);
    while (result == ERROR_INSUFFICIENT_BUFFER) {
        buffer.assign(size, 0);
        result = call(buffer.data(), &size);
    }
    if (result != ERROR_SUCCESS) throw std::runtime_error(failure + std::to_string(result));
    return buffer;
}

template <class Row, class Table, class Local, class Remote>
void CountTcpRows(const Table& rows, ConnectionTable& table, Local local, Remote remote) {
    // The first pass collects every listening port, so the second pass can call a connection on
    // one of those ports incoming wherever its row appears in the table.
    std::unordered_set<std::uint16_t> listening;
    const Row* row = rows.table;
    for (DWORD i = 0; i < rows.dwNumEntries; ++i) {
        // A listening row counts only as a listening socket, never as a TCP connection.
        if (row[i].dwState != MIB_TCP_STATE_LISTEN) continue;
        listening.insert(HostPort(row[i].dwLocalPort));
        AddListeningSocket(table, row[i].dwOwningPid,
                           SocketAddress(local(row[i]), HostPort(row[i].dwLocalPort)));
    }
    for (DWORD i = 0; i < rows.dwNumEntries; ++i) {
        if (row[i].dwState == MIB_TCP_STATE_LISTEN) continue;
        const std::uint16_t localPort = HostPort(row[i].dwLocalPort);
        const std::uint16_t remotePort = HostPort(row[i].dwRemotePort);
        TcpConnectionEntry entry{
            SocketAddress(local(row[i]), localPort), SocketAddress(remote(row[i]), remotePort),
            DirectionOf(localPort, remotePort, listening.count(localPort) != 0)};
        AddTcpConnection(table, row[i].dwOwningPid, entry);
    }
}

}  // namespace

WinNetworkOps::WinNetworkOps() {
    // The table is reset before loading, so an entry that cannot be bound ends up null.
    m_apis = {};
    Framework::WinUtils::LoadNetworkApis(m_apis);
}

std::shared_ptr<Framework::HostNet::INetworkOpsInterface> MakeNetworkOps() {
    return std::make_shared<WinNetworkOps>();
}

// ---- Connections ----

void AddListeningSocket(ConnectionTable& table, std::int64_t pid, const SocketAddress& address) {
    const bool v4 = IsV4(address);
    // Both branches are lvalues of the same type, so only the counter of the address's family is
    // incremented.
    ++(v4 ? table.listeningV4 : table.listeningV6);
    NetConnCounters& counters = CountersOf(table, pid);
    ++(v4 ? counters.listeningV4 : counters.listeningV6);
    counters.listening.push_back(address);
}

// The three maps are all keyed by the local address, as their readers take them.
void AddTcpConnection(ConnectionTable& table, std::int64_t pid, const TcpConnectionEntry& entry) {
    // The family of the local address decides which counter rises.
    const bool v4 = IsV4(entry.local);
    ++(v4 ? table.tcpV4 : table.tcpV6);
    NetConnCounters& counters = CountersOf(table, pid);
    ++(v4 ? counters.tcpV4 : counters.tcpV6);
    switch (entry.direction) {
        case ConnectionDirection::Incoming:
            counters.incoming[entry.local].push_back(entry.remote);
            break;
        case ConnectionDirection::Outgoing:
            counters.outgoing[entry.local].push_back(entry.remote);
            break;
        // Undetermined, and any other direction value, goes to the third map.
        default:
            counters.undetermined[entry.local].push_back(entry.remote);
            break;
    }
}

void AddUdpSocket(ConnectionTable& table, std::int64_t pid, const SocketAddress& address) {
    const bool v4 = IsV4(address);
    ++(v4 ? table.udpV4 : table.udpV6);
    NetConnCounters& counters = CountersOf(table, pid);
    ++(v4 ? counters.udpV4 : counters.udpV6);
    counters.udp.push_back(address);
}

// A listened local port means incoming. Otherwise, ports up to 1023 count as service ports: local
// 443 with remote 50000 is incoming, and local 50000 with remote 443 is outgoing. When both ports
// are at or below 1023, or both are above, the direction is undetermined.
ConnectionDirection DirectionOf(std::uint16_t localPort, std::uint16_t remotePort,
                                bool localPortListened) {
    if (localPortListened) return ConnectionDirection::Incoming;
    if (localPort <= 1023) {
        return remotePort <= 1023 ? ConnectionDirection::Undetermined
                                  : ConnectionDirection::Incoming;
    }
    return remotePort <= 1023 ? ConnectionDirection::Outgoing : ConnectionDirection::Undetermined;
}

void CountTcp4Rows(const MIB_TCPTABLE_OWNER_PID& rows, ConnectionTable& table) {
    // The two lambdas pick the local and remote address fields, so one template serves both row
    // layouts.
    CountTcpRows<MIB_TCPROW_OWNER_PID>(
        rows, table, [](const MIB_TCPROW_OWNER_PID& r) { return V4Address(r.dwLocalAddr); },
        [](const MIB_TCPROW_OWNER_PID& r) { return V4Address(r.dwRemoteAddr); });
}

void CountTcp6Rows(const MIB_TCP6TABLE_OWNER_PID& rows, ConnectionTable& table) {
    CountTcpRows<MIB_TCP6ROW_OWNER_PID>(
        rows, table, [](const MIB_TCP6ROW_OWNER_PID& r) { return V6Address(r.ucLocalAddr); },
        [](const MIB_TCP6ROW_OWNER_PID& r) { return V6Address(r.ucRemoteAddr); });
}

void CountUdp4Rows(const MIB_UDPTABLE_OWNER_PID& rows, ConnectionTable& table) {
    for (DWORD i = 0; i < rows.dwNumEntries; ++i) {
        const auto& row = rows.table[i];
        AddUdpSocket(table, row.dwOwningPid,
                     SocketAddress(V4Address(row.dwLocalAddr), HostPort(row.dwLocalPort)));
    }
}

void CountUdp6Rows(const MIB_UDP6TABLE_OWNER_PID& rows, ConnectionTable& table) {
    for (DWORD i = 0; i < rows.dwNumEntries; ++i) {
        const auto& row = rows.table[i];
        AddUdpSocket(table, row.dwOwningPid,
                     SocketAddress(V6Address(row.ucLocalAddr), HostPort(row.dwLocalPort)));
    }
}

void ReadTcp4Table(ConnectionTable& table) {
    auto buffer = ReadTable(
        [](void* data, DWORD* size) {
            // TRUE asks for a sorted table, and TCP_TABLE_OWNER_PID_ALL returns listening and
            // connected rows together with their owning process ids.
            return GetExtendedTcpTable(data, size, TRUE, WIN_AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
        },
        "Failed to fetch IPv4 TCP network connections. Error Code : ");
    // The buffer starts with the table header and stays alive until counting ends.
    CountTcp4Rows(*reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data()), table);
}

void ReadTcp6Table(ConnectionTable& table) {
    auto buffer = ReadTable(
        [](void* data, DWORD* size) {
            return GetExtendedTcpTable(data, size, TRUE, WIN_AF_INET6, TCP_TABLE_OWNER_PID_ALL, 0);
        },
        "Failed to fetch IPv6 TCP network connections. Error Code : ");
    CountTcp6Rows(*reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data()), table);
}

void ReadUdp4Table(ConnectionTable& table) {
    auto buffer = ReadTable(
        [](void* data, DWORD* size) {
            return GetExtendedUdpTable(data, size, TRUE, WIN_AF_INET, UDP_TABLE_OWNER_PID, 0);
        },
        "Failed to fetch IPv4 UDP network connections. Error Code : ");
    CountUdp4Rows(*reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buffer.data()), table);
}

void ReadUdp6Table(ConnectionTable& table) {
    auto buffer = ReadTable(
        [](void* data, DWORD* size) {
            return GetExtendedUdpTable(data, size, TRUE, WIN_AF_INET6, UDP_TABLE_OWNER_PID, 0);
        },
        "Failed to fetch IPv6 UDP network connections. Error Code : ");
    CountUdp6Rows(*reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(buffer.data()), table);
}

ConnectionTable WinNetworkOps::GetConnections(const Framework::HostNet::ConnectionFilter& filter) {
    // An empty set lets everything through. Families are 0 for IPv4 and 1 for IPv6, and protocols
    // are 0 for TCP and 1 for UDP, as the calls below use them. For example, families {1} with no
    // protocols reads only the IPv6 TCP and UDP tables.
    auto passes = [&](std::int32_t family, std::int32_t protocol) {
        return (filter.families.empty() || filter.families.count(family) != 0) &&
               (filter.protocols.empty() || filter.protocols.count(protocol) != 0);
    };
    ConnectionTable table;
    // A read that throws discards the whole result, including tables already counted.
    if (passes(0, 0)) ReadTcp4Table(table);
    if (passes(0, 1)) ReadUdp4Table(table);
    if (passes(1, 0)) ReadTcp6Table(table);
    if (passes(1, 1)) ReadUdp6Table(table);
    return table;
}

// ---- Adapters ----

std::uint32_t ToAdapterType(std::uint32_t interfaceType) {
    switch (interfaceType) {
        case IF_TYPE_ETHERNET_CSMACD:
            return 0;
        case IF_TYPE_IEEE80211:
            return 1;
        case IF_TYPE_ISO88025_TOKENRING:
            return 2;
        case IF_TYPE_PPP:
            return 3;
        case IF_TYPE_SOFTWARE_LOOPBACK:
            return 4;
        case IF_TYPE_ATM:
            return 5;
        case IF_TYPE_TUNNEL:
            return 6;
        case IF_TYPE_IEEE1394:
            return 7;
        default:
            // Every interface type not listed above is reported as 9999.
            return 9999;
    }
}

std::uint32_t ToAdapterStatus(std::int32_t operStatus) {
    // The contiguous range from Up to LowerLayerDown shifts down by one, so Up becomes 0 and
    // LowerLayerDown becomes 6; any other value gives 9999.
    if (operStatus >= IfOperStatusUp && operStatus <= IfOperStatusLowerLayerDown) {
        return static_cast<std::uint32_t>(operStatus - 1);
    }
    return 9999;
}

// Writes uppercase hex pairs joined by colons; for example, {0x00, 0x1A, 0x2B} gives "00:1A:2B",
// and a length of 0 gives an empty string. The 4-byte part holds two digits and the terminator.
std::string FormatMacAddress(const std::uint8_t* bytes, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        char part[4];
        std::snprintf(part, sizeof part, "%02X", bytes[i]);
        if (i != 0) text += ':';
        text += part;
    }
    return text;
}

namespace {

// An adapter list in a zero-filled owned buffer, read with the 111 size protocol.
template <class Call>
std::unique_ptr<unsigned char[]> ReadAdapterList(Call call, const char* failure,
                                                 const char* noMemory, bool noDataIsEmpty) {
    // The first try uses 15000 bytes. The `()` zero-fills every allocation, and a failed nothrow
    // allocation becomes a runtime_error with the noMemory text. On ERROR_BUFFER_OVERFLOW the call
    // has set size to what it needs, and the loop reallocates to that size.
    ULONG size = 15000;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]());
    if (!buffer) throw std::runtime_error(noMemory);
    ULONG result = call(buffer.get(), &size);
    while (result == ERROR_BUFFER_OVERFLOW) {
        buffer.reset(new (std::nothrow) unsigned char[size]());
        if (!buffer) throw std::runtime_error(noMemory);
        result = call(buffer.get(), &size);
    }
    // A null result means an empty list; walking it from nullptr ends at once.
    if (result == ERROR_NO_DATA && noDataIsEmpty) return nullptr;
    if (result != ERROR_SUCCESS) throw std::runtime_error(failure + std::to_string(result));
    return buffer;
}

std::unique_ptr<unsigned char[]> GetAdaptersAddressesList() {
    return ReadAdapterList(
        [](unsigned char* data, ULONG* size) {
            // WIN_AF_UNSPEC asks for IPv4 and IPv6 together, and GAA_FLAG_INCLUDE_PREFIX adds
            // prefix information.
            return GetAdaptersAddresses(WIN_AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(data), size);
        },
        "Failed to fetch network adapter addresses. Code: ",
        "Failed to allocate memory while fetching network adapter addresses.", false);
}

// A host whose adapters have no IPv4 configuration answers "no data": an empty list.
std::unique_ptr<unsigned char[]> GetAdaptersInfoList() {
    return ReadAdapterList(
        [](unsigned char* data, ULONG* size) {
            return GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(data), size);
        },
        "Failed to fetch network adapter configuration. Code: ",
        "Failed to allocate memory while fetching network adapter configuration.", true);
}

// The host address of a socket address of family 2 or 23; nothing for other families.
std::optional<IPAddress> HostAddress(const SOCKET_ADDRESS& address) {
    // A missing sockaddr and any family other than the two below give no address.
    if (address.lpSockaddr == nullptr) return std::nullopt;
    if (address.lpSockaddr->sa_family == WIN_AF_INET) {
        const auto* in = reinterpret_cast<const SOCKADDR_IN*>(address.lpSockaddr);
        return IPAddress(&in->sin_addr, sizeof in->sin_addr);
    }
    if (address.lpSockaddr->sa_family == WIN_AF_INET6) {
        const auto* in6 = reinterpret_cast<const SOCKADDR_IN6*>(address.lpSockaddr);
        return IPAddress(&in6->sin6_addr, sizeof in6->sin6_addr);
    }
    return std::nullopt;
}

// Appends a server address text unless it is empty, "0.0.0.0" or does not parse.
void AppendServer(const char* text, std::vector<IPAddress>& servers) {
    // strnlen stops at the size of the fixed array, so a string without a terminator is never read
    // past its end.
    const std::string value(text, strnlen(text, sizeof(IP_ADDRESS_STRING::String)));
    if (value.empty() || value == "0.0.0.0") return;
    IPAddress address;
    if (IPAddress::tryParse(value, address)) servers.push_back(address);
}

// info is null when no IPv4 entry matched the adapter's index; the DHCP, WINS and gateway lists
// then stay empty.
NetworkAdapterInfo BuildAdapter(const IP_ADAPTER_ADDRESSES& entry, const IP_ADAPTER_INFO* info) {
    using Framework::WinUtils::WideToUtf8;
    NetworkAdapterInfo adapter;
    if (entry.AdapterName != nullptr) adapter.name = entry.AdapterName;
    if (entry.FriendlyName != nullptr) adapter.friendlyName = WideToUtf8(entry.FriendlyName);
    if (entry.Description != nullptr) adapter.description = WideToUtf8(entry.Description);
    adapter.macAddress = FormatMacAddress(
        entry.PhysicalAddress,
        std::min<std::size_t>(entry.PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH));
    adapter.type = ToAdapterType(entry.IfType);
    adapter.status = ToAdapterStatus(entry.OperStatus);
    // An MTU of all bits set is left out, and mtu keeps its default.
    if (entry.Mtu != 0xFFFFFFFFu) adapter.mtu = entry.Mtu;
    adapter.ipv4InterfaceIndex = entry.IfIndex;
    adapter.ipv6InterfaceIndex = entry.Ipv6IfIndex;
    bool hasV4 = false;
    bool hasV6 = false;
    for (auto* unicast = entry.FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
        if (unicast->Address.lpSockaddr == nullptr) continue;
        auto address = HostAddress(unicast->Address);
        // The IPv4 and IPv6 enabled flags mean only that the adapter has at least one unicast
        // address of that family.
        if (address) {
            (address->family() == Poco::Net::AddressFamily::IPv4 ? hasV4 : hasV6) = true;
        } else {
            address = IPAddress("0.0.0.0");
        }
        adapter.unicastAddresses.push_back({*address, unicast->OnLinkPrefixLength});
    }
    adapter.ipv4Enabled = hasV4;
    adapter.ipv6Enabled = hasV6;
    if (info != nullptr && info->DhcpEnabled != 0) {
        AppendServer(info->DhcpServer.IpAddress.String, adapter.dhcpServers);
    }
    for (auto* dns = entry.FirstDnsServerAddress; dns != nullptr; dns = dns->Next) {
        if (auto address = HostAddress(dns->Address)) adapter.dnsServers.push_back(*address);
    }
    if (entry.DnsSuffix != nullptr && entry.DnsSuffix[0] != 0) {
        adapter.dnsSuffixes.insert(WideToUtf8(entry.DnsSuffix));
    }
    if (info != nullptr && info->HaveWins != 0) {
        AppendServer(info->PrimaryWinsServer.IpAddress.String, adapter.winsServers);
        for (const IP_ADDR_STRING* s = &info->SecondaryWinsServer; s != nullptr; s = s->Next) {
            AppendServer(s->IpAddress.String, adapter.winsServers);
        }
    }
    if (info != nullptr) {
        // Gateways are taken from every matched entry, whether or not DHCP is enabled.
        for (const IP_ADDR_STRING* g = &info->GatewayList; g != nullptr; g = g->Next) {
            AppendServer(g->IpAddress.String, adapter.gatewayServers);
        }
    }
    return adapter;
}

}  // namespace

std::vector<NetworkAdapterInfo> WinNetworkOps::GetNetworkAdapters() {
    // Both lists are read before matching, and either read can throw. The addresses list decides
    // the output, with one adapter per entry.
    auto addresses = GetAdaptersAddressesList();
    auto infos = GetAdaptersInfoList();
    std::vector<NetworkAdapterInfo> adapters;
    for (auto* entry = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(addresses.get());
         entry != nullptr; entry = entry->Next) {
        const IP_ADAPTER_INFO* match = nullptr;
        for (auto* info = reinterpret_cast<const IP_ADAPTER_INFO*>(infos.get()); info != nullptr;
             info = info->Next) {
            // The join is a linear search by interface index; an adapter with no IPv4 entry gets a
            // null match.
            if (info->Index == entry->IfIndex) {
                match = info;
                break;
            }
        }
        adapters.push_back(BuildAdapter(*entry, match));
    }
    return adapters;
}

// ---- Wireless ----

namespace {

// A cipher code missing from this map falls through to Dot11CipherMap's two fallbacks, and no key
// here produces 6.
const std::map<std::uint32_t, std::uint32_t> kCipherCodes = {
    {0, 0}, {1, 1}, {2, 2}, {4, 3}, {5, 4}, {0x100, 5}, {0x101, 7},
};

}  // namespace

std::uint32_t WlanInterfaceStateMap(std::int32_t state) {
    // States 0 to 7 keep their value and anything else gives 8; for example, -1 gives 8.
    return state >= 0 && state <= 7 ? static_cast<std::uint32_t>(state) : 8;
}

std::uint32_t Dot11AuthMap(std::uint32_t algorithm) {
    // Values 1 to 9 move down by one, so 4 gives 3. Values from 0x80000000 up give 9, and
    // everything else, 0 included, gives 10.
    if (algorithm >= 1 && algorithm <= 9) return algorithm - 1;
    return algorithm >= 0x80000000u ? 9 : 10;
}

std::uint32_t Dot11CipherMap(std::uint32_t algorithm) {
    auto it = kCipherCodes.find(algorithm);
    if (it != kCipherCodes.end()) return it->second;
    // For example, 0x100 gives 5, 3 gives 9, and 0x80000001 gives 8.
    return algorithm >= 0x80000000u ? 8 : 9;
}

namespace {

using Framework::HostNet::WlanApInfo;
using Framework::HostNet::WlanConnectedAp;
using Framework::HostNet::WlanInterfaceInfo;
using Framework::WinUtils::NetworkApiTable;

// Holds a WLAN client handle and closes it with WlanCloseHandle.
class WlanHandleGuard {
public:
    // Only a reference to the table is kept, so the guard must not outlive the object that owns
    // it.
    explicit WlanHandleGuard(const NetworkApiTable& apis) : apis_(apis) {}
    ~WlanHandleGuard() { Close(); }
    WlanHandleGuard(const WlanHandleGuard&) = delete;
    WlanHandleGuard& operator=(const WlanHandleGuard&) = delete;

    // Any handle already held is closed before the new one is taken.
    void Reset(HANDLE handle) {
        Close();
        handle_ = handle;
    }
    HANDLE Get() const { return handle_; }

private:
    void Close() {
        // WlanCloseHandle must be bound; GetWlanInterfaces checks every entry before it builds
        // this guard.
        if (Framework::WinUtils::IsClosableHandle(handle_)) apis_.WlanCloseHandle(handle_, nullptr);
        handle_ = nullptr;
    }
    const NetworkApiTable& apis_;
    HANDLE handle_ = nullptr;
};

// Releases a block a WLAN call returned.
template <class T>
class WlanMemory {
public:
    explicit WlanMemory(const NetworkApiTable& apis) : apis_(apis) {}
    ~WlanMemory() {
        if (block_ != nullptr) apis_.WlanFreeMemory(block_);
    }
    WlanMemory(const WlanMemory&) = delete;
    WlanMemory& operator=(const WlanMemory&) = delete;
    // Hands out the slot without freeing what it holds, so each object should be filled by one
    // call only.
    T** Put() { return &block_; }
    T* Get() const { return block_; }

private:
    const NetworkApiTable& apis_;
    T* block_ = nullptr;
};

// Opens a client handle into the guard; false when the wireless service is not running.
bool OpenWlanHandle(const NetworkApiTable& apis, WlanHandleGuard& guard) {
    DWORD negotiated = 0;
    HANDLE handle = nullptr;
    // The client asks for version 1; the negotiated version is not used.
    const DWORD result = apis.WlanOpenHandle(1, nullptr, &negotiated, &handle);
    // A stopped wireless service is not an error: the caller reports no interfaces.
    if (result == ERROR_SERVICE_NOT_ACTIVE) return false;
    if (result != ERROR_SUCCESS) {
        throw std::runtime_error("Failed to open WLAN handle. Code: " + std::to_string(result));
    }
    guard.Reset(handle);
    return true;
}

std::string GuidText(const GUID& g) {
    char text[40];
    // Produces the 38-character braced form, for example {00000000-0000-0000-0000-000000000000},
    // which fits in 40 bytes with its terminator.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::string SsidBytes(const DOT11_SSID& ssid) {
    // The length is capped at the 32-byte array. The SSID's raw bytes, nulls included, are copied
    // without conversion.
    const std::size_t length = std::min<std::size_t>(ssid.uSSIDLength, sizeof ssid.ucSSID);
    return std::string(reinterpret_cast<const char*>(ssid.ucSSID), length);
}

std::string FixedWide(const WCHAR* text, std::size_t capacity) {
    std::size_t length = 0;
    while (length < capacity && text[length] != 0) ++length;
    return Framework::WinUtils::WideToUtf8(std::u16string(text, length));
}

}  // namespace

std::vector<WlanInterfaceInfo> WinNetworkOps::GetWlanInterfaces() {
    const NetworkApiTable& apis = m_apis;
    // If any of the eight functions could not be bound, wireless is reported as absent rather than
    // as an error.
    if (!apis.WlanOpenHandle || !apis.WlanEnumInterfaces || !apis.WlanGetNetworkBssList ||
        !apis.WlanGetAvailableNetworkList || !apis.WlanScan || !apis.WlanQueryInterface ||
        !apis.WlanFreeMemory || !apis.WlanCloseHandle) {
        return {};
    }
    WlanHandleGuard client(apis);
    if (!OpenWlanHandle(apis, client)) return {};
    WlanMemory<WLAN_INTERFACE_INFO_LIST> list(apis);
    const DWORD result = apis.WlanEnumInterfaces(client.Get(), nullptr, list.Put());
    if (result != ERROR_SUCCESS) {
        throw std::runtime_error("Failed to get WLAN interfaces list. Code: " +
                                 std::to_string(result));
    }
    std::vector<WlanInterfaceInfo> interfaces;
    if (list.Get() == nullptr) return interfaces;
    const DWORD count = list.Get()->dwNumberOfItems;
    for (DWORD i = 0; i < count; ++i) {
        // Scans are started on every interface before one shared wait, and their results are
        // ignored; a failed scan still leaves the last cached lists to read.
        apis.WlanScan(client.Get(), &list.Get()->InterfaceInfo[i].InterfaceGuid, nullptr, nullptr,
                      nullptr);
    }
    // The pause gives the scans time to refresh the lists read below, so this call blocks for at
    // least m_scanWaitMs.
    std::this_thread::sleep_for(std::chrono::milliseconds(m_scanWaitMs));
    for (DWORD i = 0; i < count; ++i) {
        const WLAN_INTERFACE_INFO& item = list.Get()->InterfaceInfo[i];
        WlanInterfaceInfo info;
        info.id = GuidText(item.InterfaceGuid);
        info.description = FixedWide(item.strInterfaceDescription, 256);
        info.state = WlanInterfaceStateMap(item.isState);
        // An interface that is still associating is left out of the result, and so is any
        // interface whose BSS list cannot be read below.
        if (item.isState == wlan_interface_state_associating) continue;

        WlanMemory<WLAN_BSS_LIST> bssList(apis);
        if (apis.WlanGetNetworkBssList(client.Get(), &item.InterfaceGuid, nullptr,
                                       dot11_BSS_type_any, FALSE, nullptr,
                                       bssList.Put()) != ERROR_SUCCESS ||
            bssList.Get() == nullptr) {
            continue;
        }
        for (DWORD k = 0; k < bssList.Get()->dwNumberOfItems; ++k) {
            const WLAN_BSS_ENTRY& entry = bssList.Get()->wlanBssEntries[k];
            WlanApInfo ap;
            ap.bssid = FormatMacAddress(entry.dot11Bssid, 6);
            ap.ssid = SsidBytes(entry.dot11Ssid);
            ap.signal = entry.lRssi;
            info.accessPoints.push_back(std::move(ap));
        }

        WlanMemory<WLAN_AVAILABLE_NETWORK_LIST> networks(apis);
        if (apis.WlanGetAvailableNetworkList(
                client.Get(), &item.InterfaceGuid,
                WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_ADHOC_PROFILES |
                    WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_MANUAL_HIDDEN_PROFILES,
                nullptr, networks.Put()) == ERROR_SUCCESS &&
            networks.Get() != nullptr) {
            for (DWORD k = 0; k < networks.Get()->dwNumberOfItems; ++k) {
                const WLAN_AVAILABLE_NETWORK& network = networks.Get()->Network[k];
                const std::string ssid = SsidBytes(network.dot11Ssid);
                // Matching is by SSID only, so every access point with that SSID takes the
                // network's default algorithms. When several networks share an SSID, the last one
                // wins.
                for (auto& ap : info.accessPoints) {
                    if (ap.ssid != ssid) continue;
                    ap.authentication = Dot11AuthMap(network.dot11DefaultAuthAlgorithm);
                    ap.cipher = Dot11CipherMap(network.dot11DefaultCipherAlgorithm);
                }
            }
        }

        DWORD size = 0;
        WlanMemory<void> data(apis);
        WLAN_OPCODE_VALUE_TYPE valueType = wlan_opcode_value_type_invalid;
        if (apis.WlanQueryInterface(client.Get(), &item.InterfaceGuid,
                                    wlan_intf_opcode_current_connection, nullptr, &size, data.Put(),
                                    &valueType) == ERROR_SUCCESS &&
            data.Get() != nullptr && size >= sizeof(WLAN_CONNECTION_ATTRIBUTES)) {
            const auto* connection = static_cast<const WLAN_CONNECTION_ATTRIBUTES*>(data.Get());
            if (connection->isState == wlan_interface_state_connected) {
                const auto& association = connection->wlanAssociationAttributes;
                auto connected = std::make_unique<WlanConnectedAp>();
                connected->bssid = FormatMacAddress(association.dot11Bssid, 6);
                connected->ssid = SsidBytes(association.dot11Ssid);
                for (auto& ap : info.accessPoints) {
                    // An access point is marked connected only when both its BSSID and its SSID
                    // match the association.
                    if (ap.bssid == connected->bssid && ap.ssid == connected->ssid) {
                        ap.connected = true;
                    }
                }
                // connectedAp is set even when no listed access point matched it.
                info.connectedAp = std::move(connected);
            }
        }
        interfaces.push_back(std::move(info));
    }
    return interfaces;
}

}  // namespace Framework::HostNetWin
