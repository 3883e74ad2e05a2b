// GetAdaptersAddresses and GetAdaptersInfo over getifaddrs, /sys/class/net, the resolver
// configuration, the IPv4 routing table and the lease files of systemd-networkd.

#include <Poco/MD5Engine.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "statefile.h"
#include "winapi/faults.h"
#include "winapi/iphlpapi.h"
#include "winapi/utf.h"

namespace WinApi {

namespace {

// An address in network byte order; an IPv4 address uses only the first four bytes, scope is set
// only for IPv6, and prefix is the count of set bits in its netmask.
struct HostAddressEntry {
    bool v6 = false;
    std::uint8_t bytes[16] = {};
    std::uint32_t scope = 0;
    std::uint8_t prefix = 0;
};

// One network interface as read from sysfs, getifaddrs, the routing table and the lease files;
// ReadInterfaces fills it and the writers below copy it out. mtu stays 0xFFFFFFFF when sysfs gives
// no value.
struct Interface {
    std::string name;
    DWORD index = 0;
    std::uint8_t mac[8] = {};
    ULONG macLength = 0;
    ULONG mtu = 0xFFFFFFFF;
    DWORD ifType = IF_TYPE_OTHER;
    IF_OPER_STATUS oper = IfOperStatusUnknown;
    ULONGLONG speed = 0;
    bool hasV6Stack = false;
    std::string description;
    std::vector<HostAddressEntry> addresses;
    std::vector<std::uint32_t> gateways;  // IPv4, network order
    bool dhcp = false;
    std::string dhcpServer;
};

// A short sysfs attribute, first line only.
std::string ReadAttribute(const std::string& path) {
    // A missing or unreadable file yields empty text, and the text is cut to 256 characters.
    std::string line = ReadFirstLine(path).value_or(std::string());
    if (line.size() > 256) line.resize(256);
    return line;
}

// Parses a decimal attribute, giving fallback for empty text, text without leading digits,
// overflow or a negative value; text after the digits is ignored, so "1500x" gives 1500.
unsigned long long ReadNumber(const std::string& path, unsigned long long fallback) {
    const std::string text = ReadAttribute(path);
    if (text.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // strtoull would turn "-1" into a huge number, so a leading minus sign is rejected by hand; a
    // link that reports speed -1 therefore gets the fallback.
    if (errno != 0 || end == text.c_str() || text[0] == '-') return fallback;
    return value;
}

bool Exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Maps the ARPHRD number from the interface's type file; Ethernet splits into wireless and wired
// by whether the wireless or phy80211 entry exists.
DWORD InterfaceType(const std::string& dir, unsigned long long arpType) {
    switch (arpType) {
        case 1:  // ARPHRD_ETHER
            return Exists(dir + "/wireless") || Exists(dir + "/phy80211") ? IF_TYPE_IEEE80211
                                                                          : IF_TYPE_ETHERNET_CSMACD;
        case 6:
            return IF_TYPE_ISO88025_TOKENRING;  // ARPHRD_IEEE802
        case 19:
            return IF_TYPE_ATM;
        case 24:
            return IF_TYPE_IEEE1394;
        case 512:
            return IF_TYPE_PPP;
        case 772:
            return IF_TYPE_SOFTWARE_LOOPBACK;
        case 768:    // IPIP
        case 769:    // IPv6 in IPv6
        case 776:    // SIT
        case 778:    // GRE
        case 823:    // IPv6 GRE
        case 65534:  // no link layer (tun, wireguard)
            return IF_TYPE_TUNNEL;
        default:
            return IF_TYPE_OTHER;
    }
}

// Linux reports "unknown" for links whose driver keeps no state (loopback among them);
// such a link that is up with a carrier is up, as Windows reports loopback.
IF_OPER_STATUS OperStatus(const std::string& state, unsigned long long flags, bool carrier) {
    if (state == "up") return IfOperStatusUp;
    if (state == "down") return IfOperStatusDown;
    if (state == "testing") return IfOperStatusTesting;
    if (state == "dormant") return IfOperStatusDormant;
    if (state == "notpresent") return IfOperStatusNotPresent;
    if (state == "lowerlayerdown") return IfOperStatusLowerLayerDown;
    // For "unknown" or any unlisted text, the link counts as up only when IFF_UP is set in flags
    // and carrier reads 1.
    if ((flags & IFF_UP) && carrier) return IfOperStatusUp;
    return IfOperStatusUnknown;
}

// Reads "aa:bb:cc:dd:ee:ff" two hex digits every three characters, stopping at a non-hex pair or
// at MAX_ADAPTER_ADDRESS_LENGTH bytes. For "00:11:22:33:44:55" (17 characters) the reads start at
// 0, 3, 6, 9, 12 and 15, giving 6 bytes; empty text gives length 0.
void ParseMac(const std::string& text, Interface& itf) {
    unsigned value = 0;
    std::size_t at = 0;
    itf.macLength = 0;
    while (at + 2 <= text.size() && itf.macLength < MAX_ADAPTER_ADDRESS_LENGTH) {
        if (std::sscanf(text.c_str() + at, "%2x", &value) != 1) break;
        itf.mac[itf.macLength++] = static_cast<std::uint8_t>(value);
        at += 3;
    }
    // Loopback and tunnels carry an all-zero address: Windows reports none.
    bool zero = true;
    // An empty address counts as zero too, so its length stays 0.
    for (ULONG i = 0; i < itf.macLength; ++i) zero = zero && itf.mac[i] == 0;
    if (zero) itf.macLength = 0;
}

std::uint8_t PrefixOf(const sockaddr* mask, bool v6) {
    if (mask == nullptr) return v6 ? 128 : 32;
    const auto* bytes = v6 ? reinterpret_cast<const std::uint8_t*>(
                                 &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr)
                           : reinterpret_cast<const std::uint8_t*>(
                                 &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    int bits = 0;
    for (int i = 0; i < (v6 ? 16 : 4); ++i) bits += __builtin_popcount(bytes[i]);
    return static_cast<std::uint8_t>(bits);
}

// Default IPv4 routes by interface name, from /proc/net/route.
std::map<std::string, std::vector<std::uint32_t>> DefaultGateways() {
    std::map<std::string, std::vector<std::uint32_t>> gateways;
    std::ifstream in("/proc/net/route");
    std::string line;
    // The first line is the column header.
    std::getline(in, line);
    while (std::getline(in, line)) {
        char name[IF_NAMESIZE + 1] = {};
        unsigned destination = 0, gateway = 0, flags = 0, mask = 0;
        // The columns are Iface, Destination, Gateway, Flags, RefCnt, Use, Metric and Mask; the
        // hex is read back as the kernel printed it, so the gateway keeps network byte order. %16s
        // fits the IF_NAMESIZE + 1 buffer.
        if (std::sscanf(line.c_str(), "%16s %x %x %x %*d %*d %*d %x", name, &destination, &gateway,
                        &flags, &mask) != 5) {
            continue;
        }
        // A default route has destination and mask 0 and the gateway flag (0x2) set; one interface
        // may carry several.
        if (destination == 0 && mask == 0 && (flags & 0x2) && gateway != 0) {
            gateways[name].push_back(gateway);
        }
    }
    return gateways;
}

struct ResolverConfig {
    std::vector<HostAddressEntry> servers;
    std::string suffix;
};

// Collects up to 16 nameserver addresses, IPv4 or IPv6, and takes the DNS suffix from the first
// word of the first search or domain line; reading stops after 10000 lines.
ResolverConfig ReadResolverConfig() {
    ResolverConfig config;
    std::ifstream in("/etc/resolv.conf");
    std::string line;
    int lines = 0;
    while (std::getline(in, line) && ++lines < 10000) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        if (key == "nameserver" && config.servers.size() < 16) {
            // Drops a zone suffix, so "fe80::1%eth0" becomes "fe80::1"; without '%' the whole
            // value stays.
            value = value.substr(0, value.find('%'));
            HostAddressEntry entry;
            if (::inet_pton(AF_INET, value.c_str(), entry.bytes) == 1) {
                config.servers.push_back(entry);
            } else if (::inet_pton(AF_INET6, value.c_str(), entry.bytes) == 1) {
                entry.v6 = true;
                config.servers.push_back(entry);
            }
        } else if ((key == "search" || key == "domain") && config.suffix.empty() &&
                   value.size() < 256) {
            config.suffix = value;
        }
    }
    return config;
}

// systemd-networkd keeps a lease per interface index with the server's address.
void ReadLease(Interface& itf) {
    // The lease file is named by the interface index. DHCP counts as on only when a SERVER_ADDRESS
    // line holds a valid IPv4 address; the last such line wins.
    std::ifstream in("/run/systemd/netif/leases/" + std::to_string(itf.index));
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SERVER_ADDRESS=", 0) == 0) {
            in_addr probe{};
            // 15 is the length of "SERVER_ADDRESS=".
            const std::string value = line.substr(15);
            if (::inet_pton(AF_INET, value.c_str(), &probe) == 1) {
                itf.dhcp = true;
                itf.dhcpServer = value;
            }
        }
    }
}

// Lists /sys/class/net, sorts the interfaces by index, attaches the addresses from getifaddrs,
// puts IPv4 before IPv6, then adds default gateways and DHCP leases.
std::vector<Interface> ReadInterfaces() {
    std::vector<Interface> interfaces;
    if (DIR* dir = ::opendir("/sys/class/net")) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // Names of IF_NAMESIZE characters or more are skipped, matching the name buffer used
            // when reading routes.
            if (name == "." || name == ".." || name.size() >= IF_NAMESIZE) continue;
            const std::string base = "/sys/class/net/" + name;
            Interface itf;
            itf.name = name;
            itf.index = static_cast<DWORD>(ReadNumber(base + "/ifindex", 0));
            // Index 0 means the index could not be read; such an entry is left out.
            if (itf.index == 0) continue;
            itf.mtu = static_cast<ULONG>(
                std::min<unsigned long long>(ReadNumber(base + "/mtu", 0xFFFFFFFF), 0xFFFFFFFF));
            itf.ifType = InterfaceType(base, ReadNumber(base + "/type", 0));
            // flags is hex such as "0x1003"; base 16 accepts the 0x prefix, and bit 0x1 is IFF_UP.
            const unsigned long long flags =
                std::strtoull(ReadAttribute(base + "/flags").c_str(), nullptr, 16);
            itf.oper = OperStatus(ReadAttribute(base + "/operstate"), flags,
                                  ReadAttribute(base + "/carrier") == "1");
            ParseMac(ReadAttribute(base + "/address"), itf);
            // Reading speed of a link that is down fails; such a link has none.
            const unsigned long long speed = ReadNumber(base + "/speed", 0);
            // sysfs gives Mb/s and the adapter wants bits per second, so 1000 becomes 1000000000;
            // 0 or anything of 100000000 and above is treated as no speed, which keeps the product
            // well inside 64 bits.
            itf.speed = speed > 0 && speed < 100000000ull ? speed * 1000000ull : 0;
            // An interface has an IPv6 stack when its per-interface IPv6 sysctl directory exists.
            itf.hasV6Stack = Exists("/proc/sys/net/ipv6/conf/" + name);
            char driver[256] = {};
            // readlink writes no terminating zero, so only length bytes are used; a target such as
            // "../../bus/pci/drivers/e1000e" gives "e1000e".
            const ssize_t length =
                ::readlink((base + "/device/driver").c_str(), driver, sizeof driver - 1);
            if (length > 0) {
                const std::string path(driver, static_cast<std::size_t>(length));
                itf.description = path.substr(path.find_last_of('/') + 1);
            }
            // Virtual interfaces have no device driver link and fall back to their name.
            if (itf.description.empty()) itf.description = name;
            interfaces.push_back(std::move(itf));
        }
        ::closedir(dir);
    }
    // The lists come out in index order.
    std::sort(interfaces.begin(), interfaces.end(),
              [](const Interface& a, const Interface& b) { return a.index < b.index; });

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
            const int family = a->ifa_addr->sa_family;
            if (family != AF_INET && family != AF_INET6) continue;
            // An IPv4 address with a label ("eth0:1") belongs to the interface before ':'.
            std::string name = a->ifa_name;
            name = name.substr(0, name.find(':'));
            auto it = std::find_if(interfaces.begin(), interfaces.end(),
                                   [&](const Interface& i) { return i.name == name; });
            // Addresses of interfaces that were skipped above are dropped.
            if (it == interfaces.end()) continue;
            HostAddressEntry entry;
            entry.v6 = family == AF_INET6;
            if (entry.v6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
                std::memcpy(entry.bytes, &in6->sin6_addr, 16);
                entry.scope = in6->sin6_scope_id;
            } else {
                std::memcpy(entry.bytes,
                            &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
            }
            entry.prefix = PrefixOf(a->ifa_netmask, entry.v6);
            it->addresses.push_back(entry);
        }
        ::freeifaddrs(list);
    }
    // IPv4 addresses first, each family in the order the kernel lists them.
    for (auto& itf : interfaces) {
        // stable_partition keeps the kernel's order within each family.
        std::stable_partition(itf.addresses.begin(), itf.addresses.end(),
                              [](const HostAddressEntry& e) { return !e.v6; });
    }
    auto gateways = DefaultGateways();
    for (auto& itf : interfaces) {
        // operator[] gives an empty list for an interface without a default route.
        itf.gateways = gateways[itf.name];
        ReadLease(itf);
    }
    return interfaces;
}

bool HasV4(const Interface& itf) {
    return std::any_of(itf.addresses.begin(), itf.addresses.end(),
                       [](const HostAddressEntry& e) { return !e.v6; });
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from an MD5 of the interface name.
std::string AdapterGuid(const std::string& name) {
    // The GUID depends only on the name behind a fixed prefix, so an interface keeps the same
    // AdapterName across calls.
    Poco::MD5Engine md5;
    md5.update("qel-adapter:" + name);
    const auto& d = md5.digest();
    // The braced GUID text is 38 characters plus the terminator.
    char text[40];
    std::snprintf(text, sizeof text,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", d[0],
                  d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13],
                  d[14], d[15]);
    return text;
}

// Places the list's pieces one after another in the caller's buffer, or, without a
// buffer, in memory of its own only to count the size.
class Arena {
public:
    // A null base means counting only: every piece goes to scratch memory and Used gives the total
    // size.
    Arena(unsigned char* base, std::size_t capacity) : base_(base), capacity_(capacity) {}

    void* Alloc(std::size_t size, std::size_t align) {
        // Rounds up to the alignment: used 13 with align 8 becomes 16.
        used_ = (used_ + align - 1) / align * align;
        const std::size_t at = used_;
        used_ += size;
        // Scratch blocks let the writers fill fields as usual while only counting; used_ has
        // already advanced, so the size still counts this piece. The block is rounded up to whole
        // max_align_t units plus one.
        if (base_ == nullptr || used_ > capacity_) {
            scratch_.push_back(std::make_unique<std::max_align_t[]>(
                (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1));
            void* p = scratch_.back().get();
            std::memset(p, 0, size);
            return p;
        }
        // Zeroing leaves every field the writers skip, Next pointers included, null or 0.
        std::memset(base_ + at, 0, size);
        return base_ + at;
    }
    template <class T>
    T* New() {
        return static_cast<T*>(Alloc(sizeof(T), alignof(T)));
    }
    // The copy includes the terminating zero.
    char* Text(const std::string& text) {
        auto* p = static_cast<char*>(Alloc(text.size() + 1, 1));
        std::memcpy(p, text.c_str(), text.size() + 1);
        return p;
    }
    // Converts to UTF-16 and copies it with its terminating zero.
    WCHAR* Wide(const std::string& text) {
        const std::u16string wide = Utf8To16(text);
        auto* p = static_cast<WCHAR*>(Alloc((wide.size() + 1) * sizeof(WCHAR), alignof(WCHAR)));
        std::memcpy(p, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
        return p;
    }
    // Builds a Windows socket address inside the arena with the WIN_ family constants; the
    // SOCKET_ADDRESS points at it.
    SOCKET_ADDRESS Address(const HostAddressEntry& entry) {
        SOCKET_ADDRESS out{};
        if (entry.v6) {
            auto* in6 = New<SOCKADDR_IN6>();
            in6->sin6_family = WIN_AF_INET6;
            std::memcpy(&in6->sin6_addr, entry.bytes, 16);
            in6->sin6_scope_id = entry.scope;
            out.lpSockaddr = reinterpret_cast<SOCKADDR*>(in6);
            out.iSockaddrLength = sizeof(SOCKADDR_IN6);
        } else {
            auto* in = New<SOCKADDR_IN>();
            in->sin_family = WIN_AF_INET;
            std::memcpy(&in->sin_addr, entry.bytes, 4);
            out.lpSockaddr = reinterpret_cast<SOCKADDR*>(in);
            out.iSockaddrLength = sizeof(SOCKADDR_IN);
        }
        return out;
    }
    std::size_t Used() const { return used_; }

private:
    unsigned char* base_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    std::vector<std::unique_ptr<std::max_align_t[]>> scratch_;
};

HostAddressEntry NetworkOf(const HostAddressEntry& entry) {
    HostAddressEntry network = entry;
    network.scope = 0;
    const int bytes = entry.v6 ? 16 : 4;
    for (int i = 0; i < bytes; ++i) {
        const int bitsHere = std::clamp(static_cast<int>(entry.prefix) - i * 8, 0, 8);
        network.bytes[i] &= static_cast<std::uint8_t>(0xFF00 >> bitsHere);
    }
    return network;
}

// Writes one IP_ADAPTER_ADDRESSES per interface, chained by Next, each with its own chains of
// unicast addresses, prefixes, DNS servers and gateways. It makes the same allocations in the same
// order on the counting and the real pass, so both passes reach the same size.
void WriteAdapters(Arena& arena, const std::vector<Interface>& interfaces, ULONG family,
                   ULONG flags, const ResolverConfig& resolver) {
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (const auto& itf : interfaces) {
        auto* a = arena.New<IP_ADAPTER_ADDRESSES>();
        if (previous != nullptr) previous->Next = a;
        previous = a;
        a->Length = sizeof(IP_ADAPTER_ADDRESSES);
        a->IfIndex = itf.index;
        a->AdapterName = arena.Text(AdapterGuid(itf.name));
        const bool loopback = itf.ifType == IF_TYPE_SOFTWARE_LOOPBACK;
        IP_ADAPTER_UNICAST_ADDRESS* lastUnicast = nullptr;
        IP_ADAPTER_PREFIX* lastPrefix = nullptr;
        for (const auto& entry : itf.addresses) {
            // WIN_AF_UNSPEC passes both families.
            if ((family == WIN_AF_INET && entry.v6) || (family == WIN_AF_INET6 && !entry.v6)) {
                continue;
            }
            // Each chain is built by tail: the first element goes into the adapter's First field,
            // later ones into the previous element's Next.
            if (!(flags & GAA_FLAG_SKIP_UNICAST)) {
                auto* u = arena.New<IP_ADAPTER_UNICAST_ADDRESS>();
                u->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
                u->Address = arena.Address(entry);
                // All lifetimes are infinite, and DadState 4 means preferred.
                u->ValidLifetime = u->PreferredLifetime = u->LeaseLifetime = 0xFFFFFFFF;
                u->DadState = 4;  // preferred
                u->OnLinkPrefixLength = entry.prefix;
                (lastUnicast ? lastUnicast->Next : a->FirstUnicastAddress) = u;
                lastUnicast = u;
            }
            if (flags & GAA_FLAG_INCLUDE_PREFIX) {
                auto* p = arena.New<IP_ADAPTER_PREFIX>();
                p->Length = sizeof(IP_ADAPTER_PREFIX);
                p->Address = arena.Address(NetworkOf(entry));
                p->PrefixLength = entry.prefix;
                (lastPrefix ? lastPrefix->Next : a->FirstPrefix) = p;
                lastPrefix = p;
            }
        }
        // The loopback adapter gets no DNS servers; every other adapter gets the same list from
        // resolv.conf.
        if (!loopback && !(flags & GAA_FLAG_SKIP_DNS_SERVER)) {
            IP_ADAPTER_DNS_SERVER_ADDRESS* last = nullptr;
            for (const auto& server : resolver.servers) {
                auto* d = arena.New<IP_ADAPTER_DNS_SERVER_ADDRESS>();
                d->Length = sizeof(IP_ADAPTER_DNS_SERVER_ADDRESS);
                d->Address = arena.Address(server);
                (last ? last->Next : a->FirstDnsServerAddress) = d;
                last = d;
            }
        }
        // Gateways are the IPv4 default routes and appear only when GAA_FLAG_INCLUDE_GATEWAYS is
        // given.
        if (flags & GAA_FLAG_INCLUDE_GATEWAYS) {
            IP_ADAPTER_GATEWAY_ADDRESS* last = nullptr;
            for (std::uint32_t gateway : itf.gateways) {
                HostAddressEntry entry;
                // The route value is already in network order, so its bytes copy straight into the
                // address.
                std::memcpy(entry.bytes, &gateway, 4);
                auto* g = arena.New<IP_ADAPTER_GATEWAY_ADDRESS>();
                g->Length = sizeof(IP_ADAPTER_GATEWAY_ADDRESS);
                g->Address = arena.Address(entry);
                (last ? last->Next : a->FirstGatewayAddress) = g;
                last = g;
            }
        }
        a->DnsSuffix = arena.Wide(loopback ? std::string() : resolver.suffix);
        a->Description = arena.Wide(itf.description);
        // With GAA_FLAG_SKIP_FRIENDLY_NAME the field still points at an empty text.
        a->FriendlyName = arena.Wide((flags & GAA_FLAG_SKIP_FRIENDLY_NAME) ? "" : itf.name);
        std::memcpy(a->PhysicalAddress, itf.mac, sizeof itf.mac);
        a->PhysicalAddressLength = itf.macLength;
        a->Flags = (HasV4(itf) ? IP_ADAPTER_IPV4_ENABLED : 0) |
                   (itf.hasV6Stack ? IP_ADAPTER_IPV6_ENABLED : 0) |
                   (itf.dhcp ? IP_ADAPTER_DHCP_ENABLED : 0);
        a->Mtu = itf.mtu;
        a->IfType = itf.ifType;
        a->OperStatus = itf.oper;
        // Ipv6IfIndex is 0 for an interface without an IPv6 stack.
        a->Ipv6IfIndex = itf.hasV6Stack ? itf.index : 0;
        a->TransmitLinkSpeed = a->ReceiveLinkSpeed = itf.speed;
    }
}

// Only IPv4 entries reach this, so only their first four bytes are read.
void CopyAddressText(const HostAddressEntry& entry, IP_ADDRESS_STRING& out) {
    ::inet_ntop(AF_INET, entry.bytes, out.String, sizeof out.String);
}

void MaskText(std::uint8_t prefix, IP_ADDRESS_STRING& out) {
    const std::uint32_t mask = prefix == 0 ? 0 : htonl(~std::uint32_t{0} << (32 - prefix));
    ::inet_ntop(AF_INET, &mask, out.String, sizeof out.String);
}

// Writes one IP_ADAPTER_INFO per interface. The first IPv4 address and the first gateway go into
// the slots embedded in the structure; further ones come from the arena and hang off the previous
// slot's Next.
void WriteInfos(Arena& arena, const std::vector<const Interface*>& interfaces) {
    IP_ADAPTER_INFO* previous = nullptr;
    for (const Interface* itf : interfaces) {
        auto* info = arena.New<IP_ADAPTER_INFO>();
        if (previous != nullptr) previous->Next = info;
        previous = info;
        info->ComboIndex = itf->index;
        std::snprintf(info->AdapterName, sizeof info->AdapterName, "%s",
                      AdapterGuid(itf->name).c_str());
        std::snprintf(info->Description, sizeof info->Description, "%s", itf->description.c_str());
        info->AddressLength = itf->macLength;
        std::memcpy(info->Address, itf->mac, sizeof info->Address);
        info->Index = itf->index;
        // Ethernet, PPP, wireless and token ring keep their type numbers; every other type becomes
        // MIB_IF_TYPE_OTHER.
        info->Type = itf->ifType == IF_TYPE_ETHERNET_CSMACD || itf->ifType == IF_TYPE_PPP ||
                             itf->ifType == IF_TYPE_IEEE80211 ||
                             itf->ifType == IF_TYPE_ISO88025_TOKENRING
                         ? itf->ifType
                         : MIB_IF_TYPE_OTHER;
        info->DhcpEnabled = itf->dhcp ? 1 : 0;
        IP_ADDR_STRING* last = nullptr;
        for (const auto& entry : itf->addresses) {
            if (entry.v6) continue;
            IP_ADDR_STRING* slot =
                last == nullptr ? &info->IpAddressList : arena.New<IP_ADDR_STRING>();
            if (last != nullptr) last->Next = slot;
            CopyAddressText(entry, slot->IpAddress);
            MaskText(entry.prefix, slot->IpMask);
            last = slot;
        }
        info->CurrentIpAddress = nullptr;
        last = nullptr;
        for (std::uint32_t gateway : itf->gateways) {
            IP_ADDR_STRING* slot =
                last == nullptr ? &info->GatewayList : arena.New<IP_ADDR_STRING>();
            if (last != nullptr) last->Next = slot;
            ::inet_ntop(AF_INET, &gateway, slot->IpAddress.String, sizeof slot->IpAddress.String);
            // Each gateway gets the host mask 255.255.255.255.
            std::snprintf(slot->IpMask.String, sizeof slot->IpMask.String, "255.255.255.255");
            last = slot;
        }
        if (last == nullptr) std::snprintf(info->GatewayList.IpAddress.String, 16, "0.0.0.0");
        // The DHCP server text stays empty when the interface has no lease.
        std::snprintf(info->DhcpServer.IpAddress.String, 16, "%s",
                      itf->dhcp ? itf->dhcpServer.c_str() : "");
        info->HaveWins = FALSE;
    }
}

// Lays the list out in the caller's buffer with the 111 size protocol. The pieces are
// placed from an 8-byte boundary inside the buffer, so the size asked for allows for it.
template <class Write>
ULONG Deliver(void* buffer, ULONG* size, Write write) {
    // The first pass only counts; the interfaces were read before this call, so the second pass
    // writes the same pieces into the same offsets.
    Arena counter(nullptr, 0);
    write(counter);
    // The 8 extra bytes are the room for alignment that the comment above allows for.
    const std::size_t needed = counter.Used() + 8;
    // The size must fit the ULONG the caller receives.
    if (needed > 0xFFFFFFFFu) return ERROR_NOT_ENOUGH_MEMORY;
    // A null buffer or too small a size reports the size needed and ERROR_BUFFER_OVERFLOW, so the
    // caller can allocate and call again.
    if (buffer == nullptr || *size < needed) {
        *size = static_cast<ULONG>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    // skew is how far the buffer lies past an 8-byte boundary; a buffer from malloc gives 0.
    const std::size_t skew = (8 - reinterpret_cast<std::uintptr_t>(bytes) % 8) % 8;
    if (skew != 0) {
        // The list starts where the caller's pointer points; it cannot be moved.
        return ERROR_INVALID_PARAMETER;
    }
    // The writers fill the caller's buffer here, starting at offset 0.
    Arena arena(bytes, *size);
    write(arena);
    return ERROR_SUCCESS;
}

// Sets the thread's last error and returns the same value.
ULONG Fail(ULONG error) {
    SetLastError(error);
    return error;
}

}  // namespace

ULONG GetAdaptersAddresses(ULONG Family, ULONG Flags, LPVOID /*Reserved*/,
                           IP_ADAPTER_ADDRESSES* AdapterAddresses, ULONG* SizePointer) {
    // A null SizePointer or a family other than unspecified, IPv4 or IPv6 fails before anything is
    // read.
    if (SizePointer == nullptr ||
        (Family != WIN_AF_UNSPEC && Family != WIN_AF_INET && Family != WIN_AF_INET6)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // When Faults::Check gives an error for this function name, that error is returned before the
    // host is read.
    if (auto fault = Faults::Check("GetAdaptersAddresses")) return Fail(*fault);
    const auto interfaces = ReadInterfaces();
    // No interface at all answers ERROR_NO_DATA.
    if (interfaces.empty()) return Fail(ERROR_NO_DATA);
    const ResolverConfig resolver = ReadResolverConfig();
    const ULONG result = Deliver(AdapterAddresses, SizePointer, [&](Arena& arena) {
        WriteAdapters(arena, interfaces, Family, Flags, resolver);
    });
    // ERROR_BUFFER_OVERFLOW also becomes the last error.
    if (result != ERROR_SUCCESS) SetLastError(result);
    return result;
}

// Lists only non-loopback interfaces that have an IPv4 address, in the older IP_ADAPTER_INFO form.
ULONG GetAdaptersInfo(IP_ADAPTER_INFO* AdapterInfo, ULONG* SizePointer) {
    if (SizePointer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (auto fault = Faults::Check("GetAdaptersInfo")) return Fail(*fault);
    const auto interfaces = ReadInterfaces();
    // The pointers point into interfaces, which outlives both writing passes.
    std::vector<const Interface*> withV4;
    for (const auto& itf : interfaces) {
        if (itf.ifType != IF_TYPE_SOFTWARE_LOOPBACK && HasV4(itf)) withV4.push_back(&itf);
    }
    // When no interface qualifies the answer is ERROR_NO_DATA.
    if (withV4.empty()) return Fail(ERROR_NO_DATA);
    const ULONG result =
        Deliver(AdapterInfo, SizePointer, [&](Arena& arena) { WriteInfos(arena, withV4); });
    if (result != ERROR_SUCCESS) SetLastError(result);
    return result;
}

}  // namespace WinApi
