/*
 * Describes the host's network state: connections grouped by process, adapters with their
 * addresses and servers, and WLAN interfaces with their access points. GetConnections narrows its
 * table by a ConnectionFilter; the adapter and WLAN calls take no input.
 */
#pragma once

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Framework::HostNet {

// Families: 0 IPv4, 1 IPv6. Protocols: 0 TCP, 1 UDP. An empty set lets every value pass.
struct ConnectionFilter {
    // With families {0} and protocols left empty, IPv4 TCP and IPv4 UDP both pass and every IPv6
    // entry is dropped.
    std::set<std::int32_t> families;
    std::set<std::int32_t> protocols;
};

enum class ConnectionDirection : std::int32_t {
    Incoming = 0,
    Outgoing = 1,
    Undetermined = 2,
};

struct TcpConnectionEntry {
    Poco::Net::SocketAddress local;
    Poco::Net::SocketAddress remote;
    // Undetermined stays the value until a direction is set.
    ConnectionDirection direction = ConnectionDirection::Undetermined;
};

using SocketAddressMap = std::map<Poco::Net::SocketAddress, std::vector<Poco::Net::SocketAddress>>;

// The six counters split one process's sockets by family; listening and udp hold the local
// addresses themselves.
struct NetConnCounters {
    std::uint32_t listeningV4 = 0;
    std::uint32_t listeningV6 = 0;
    std::uint32_t tcpV4 = 0;
    std::uint32_t tcpV6 = 0;
    std::uint32_t udpV4 = 0;
    std::uint32_t udpV6 = 0;
    std::vector<Poco::Net::SocketAddress> listening;
    std::vector<Poco::Net::SocketAddress> udp;
    // Each map is keyed by the local socket address and lists the remote ones.
    SocketAddressMap incoming;
    SocketAddressMap outgoing;
    SocketAddressMap undetermined;
};

// byProcess is keyed by process id and holds that process's counters; the six fields below repeat
// the same counts for the table as a whole.
struct ConnectionTable {
    std::map<std::int64_t, NetConnCounters> byProcess;
    std::set<std::int64_t> processIds;
    std::uint32_t listeningV4 = 0;
    std::uint32_t listeningV6 = 0;
    std::uint32_t tcpV4 = 0;
    std::uint32_t tcpV6 = 0;
    std::uint32_t udpV4 = 0;
    std::uint32_t udpV6 = 0;
};

struct UnicastAddressEntry {
    Poco::Net::IPAddress address;
    // This is the count of leading network bits, for example 24 for 255.255.255.0.
    std::uint8_t prefixLength = 0;
};

struct NetworkAdapterInfo {
    std::string name;
    std::string friendlyName;
    std::string description;
    std::string macAddress;
    // 9999 is what type and status hold until they are filled; each optional stays empty unless
    // its value was read.
    std::uint32_t type = 9999;
    std::uint32_t status = 9999;
    std::optional<std::uint64_t> mtu;
    std::optional<std::uint64_t> transmitSpeed;
    std::optional<std::uint64_t> receiveSpeed;
    std::optional<std::uint32_t> ipv4InterfaceIndex;
    std::optional<std::uint32_t> ipv6InterfaceIndex;
    std::optional<bool> ipv4Enabled;
    std::optional<bool> ipv6Enabled;
    std::vector<UnicastAddressEntry> unicastAddresses;
    std::optional<bool> ipv4DhcpEnabled;
    std::optional<bool> ipv6DhcpEnabled;
    std::vector<Poco::Net::IPAddress> dhcpServers;
    std::optional<bool> dynamicDnsEnabled;
    std::vector<Poco::Net::IPAddress> dnsServers;
    std::set<std::string> dnsSuffixes;
    std::vector<Poco::Net::IPAddress> winsServers;
    std::vector<Poco::Net::IPAddress> gatewayServers;
};

struct WlanApInfo {
    std::string bssid;
    std::string ssid;  // the broadcast bytes, unconverted
    // Until filled, signal stays -1, and authentication and cipher keep their defaults.
    std::int32_t signal = -1;
    std::uint32_t authentication = 10;
    std::uint32_t cipher = 9;
    bool connected = false;
};

struct WlanConnectedAp {
    std::string bssid;
    std::string ssid;
};

struct WlanInterfaceInfo {
    std::string id;
    std::string description;
    std::uint32_t state = 8;
    std::vector<WlanApInfo> accessPoints;
    // The unique_ptr is null until a connected access point is set, and it makes WlanInterfaceInfo
    // move-only.
    std::unique_ptr<WlanConnectedAp> connectedAp;
};

class INetworkOpsInterface {
public:
    virtual ~INetworkOpsInterface() = default;
    virtual ConnectionTable GetConnections(const ConnectionFilter& filter) = 0;
    virtual std::vector<NetworkAdapterInfo> GetNetworkAdapters() = 0;
    virtual std::vector<WlanInterfaceInfo> GetWlanInterfaces() = 0;
};

}  // namespace Framework::HostNet
