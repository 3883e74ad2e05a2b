#pragma once

// IP Helper: the TCP and UDP tables with their owning processes, the adapter lists, and
// the address-change notification.
//
// Address families use the Windows numbering (AF_INET 2, AF_INET6 23). The Linux macros
// AF_INET and AF_INET6 (10) would replace names of their own, so these carry a WIN_ prefix.

#include <cstddef>
#include <cstdint>

#include "winapi/base.h"
#include "winapi/types.h"

namespace WinApi {

constexpr ULONG WIN_AF_UNSPEC = 0;
constexpr ULONG WIN_AF_INET = 2;
constexpr ULONG WIN_AF_INET6 = 23;

// ---- Socket addresses, laid out as on Windows (family first, Windows values) ----

struct IN_ADDR {
    std::uint8_t s_b[4];
};

struct IN6_ADDR {
    std::uint8_t Byte[16];
};

struct SOCKADDR {
    USHORT sa_family;
    char sa_data[14];
};
using LPSOCKADDR = SOCKADDR*;

struct SOCKADDR_IN {
    USHORT sin_family;
    USHORT sin_port;  // network byte order
    IN_ADDR sin_addr;
    char sin_zero[8];
};

struct SOCKADDR_IN6 {
    USHORT sin6_family;
    USHORT sin6_port;  // network byte order
    ULONG sin6_flowinfo;
    IN6_ADDR sin6_addr;
    ULONG sin6_scope_id;
};

struct SOCKET_ADDRESS {
    LPSOCKADDR lpSockaddr;
    INT iSockaddrLength;
};

// ---- TCP and UDP tables ----

enum TCP_TABLE_CLASS : int {
    TCP_TABLE_BASIC_LISTENER,
    TCP_TABLE_BASIC_CONNECTIONS,
    TCP_TABLE_BASIC_ALL,
    TCP_TABLE_OWNER_PID_LISTENER,
    TCP_TABLE_OWNER_PID_CONNECTIONS,
    TCP_TABLE_OWNER_PID_ALL,
    TCP_TABLE_OWNER_MODULE_LISTENER,
    TCP_TABLE_OWNER_MODULE_CONNECTIONS,
    TCP_TABLE_OWNER_MODULE_ALL,
};

enum UDP_TABLE_CLASS : int {
    UDP_TABLE_BASIC,
    UDP_TABLE_OWNER_PID,
    UDP_TABLE_OWNER_MODULE,
};

// MIB_TCP_STATE
constexpr DWORD MIB_TCP_STATE_CLOSED = 1;
constexpr DWORD MIB_TCP_STATE_LISTEN = 2;
constexpr DWORD MIB_TCP_STATE_SYN_SENT = 3;
constexpr DWORD MIB_TCP_STATE_SYN_RCVD = 4;
constexpr DWORD MIB_TCP_STATE_ESTAB = 5;
constexpr DWORD MIB_TCP_STATE_FIN_WAIT1 = 6;
constexpr DWORD MIB_TCP_STATE_FIN_WAIT2 = 7;
constexpr DWORD MIB_TCP_STATE_CLOSE_WAIT = 8;
constexpr DWORD MIB_TCP_STATE_CLOSING = 9;
constexpr DWORD MIB_TCP_STATE_LAST_ACK = 10;
constexpr DWORD MIB_TCP_STATE_TIME_WAIT = 11;
constexpr DWORD MIB_TCP_STATE_DELETE_TCB = 12;

// Addresses as the 4 bytes in network order read as one DWORD; ports in the low 16 bits
// in network byte order.
struct MIB_TCPROW_OWNER_PID {
    DWORD dwState;
    DWORD dwLocalAddr;
    DWORD dwLocalPort;
    DWORD dwRemoteAddr;
    DWORD dwRemotePort;
    DWORD dwOwningPid;
};

struct MIB_TCPTABLE_OWNER_PID {
    DWORD dwNumEntries;
    MIB_TCPROW_OWNER_PID table[1];
};

struct MIB_TCP6ROW_OWNER_PID {
    std::uint8_t ucLocalAddr[16];
    DWORD dwLocalScopeId;
    DWORD dwLocalPort;
    std::uint8_t ucRemoteAddr[16];
    DWORD dwRemoteScopeId;
    DWORD dwRemotePort;
    DWORD dwState;
    DWORD dwOwningPid;
};

struct MIB_TCP6TABLE_OWNER_PID {
    DWORD dwNumEntries;
    MIB_TCP6ROW_OWNER_PID table[1];
};

struct MIB_UDPROW_OWNER_PID {
    DWORD dwLocalAddr;
    DWORD dwLocalPort;
    DWORD dwOwningPid;
};

struct MIB_UDPTABLE_OWNER_PID {
    DWORD dwNumEntries;
    MIB_UDPROW_OWNER_PID table[1];
};

struct MIB_UDP6ROW_OWNER_PID {
    std::uint8_t ucLocalAddr[16];
    DWORD dwLocalScopeId;
    DWORD dwLocalPort;
    DWORD dwOwningPid;
};

struct MIB_UDP6TABLE_OWNER_PID {
    DWORD dwNumEntries;
    MIB_UDP6ROW_OWNER_PID table[1];
};

// Returns the error (122 with the size needed in *pdwSize when the table does not fit).
// Only the OWNER_PID classes are served; the others fail with ERROR_NOT_SUPPORTED.
DWORD GetExtendedTcpTable(LPVOID pTcpTable, DWORD* pdwSize, BOOL bOrder, ULONG ulAf,
                          TCP_TABLE_CLASS TableClass, ULONG Reserved);
DWORD GetExtendedUdpTable(LPVOID pUdpTable, DWORD* pdwSize, BOOL bOrder, ULONG ulAf,
                          UDP_TABLE_CLASS TableClass, ULONG Reserved);

// ---- Adapters ----

constexpr ULONG MAX_ADAPTER_ADDRESS_LENGTH = 8;
constexpr ULONG MAX_ADAPTER_NAME_LENGTH = 256;
constexpr ULONG MAX_ADAPTER_DESCRIPTION_LENGTH = 128;
constexpr ULONG MAX_DHCPV6_DUID_LENGTH = 130;

constexpr ULONG GAA_FLAG_SKIP_UNICAST = 0x0001;
constexpr ULONG GAA_FLAG_SKIP_ANYCAST = 0x0002;
constexpr ULONG GAA_FLAG_SKIP_MULTICAST = 0x0004;
constexpr ULONG GAA_FLAG_SKIP_DNS_SERVER = 0x0008;
constexpr ULONG GAA_FLAG_INCLUDE_PREFIX = 0x0010;
constexpr ULONG GAA_FLAG_SKIP_FRIENDLY_NAME = 0x0020;
constexpr ULONG GAA_FLAG_INCLUDE_GATEWAYS = 0x0080;

// IP_ADAPTER_ADDRESSES Flags
constexpr ULONG IP_ADAPTER_DHCP_ENABLED = 0x0004;
constexpr ULONG IP_ADAPTER_IPV4_ENABLED = 0x0080;
constexpr ULONG IP_ADAPTER_IPV6_ENABLED = 0x0100;

// Interface types (IFTYPE)
constexpr DWORD IF_TYPE_OTHER = 1;
constexpr DWORD IF_TYPE_ETHERNET_CSMACD = 6;
constexpr DWORD IF_TYPE_ISO88025_TOKENRING = 9;
constexpr DWORD IF_TYPE_PPP = 23;
constexpr DWORD IF_TYPE_SOFTWARE_LOOPBACK = 24;
constexpr DWORD IF_TYPE_ATM = 37;
constexpr DWORD IF_TYPE_IEEE80211 = 71;
constexpr DWORD IF_TYPE_TUNNEL = 131;
constexpr DWORD IF_TYPE_IEEE1394 = 144;

enum IF_OPER_STATUS : int {
    IfOperStatusUp = 1,
    IfOperStatusDown,
    IfOperStatusTesting,
    IfOperStatusUnknown,
    IfOperStatusDormant,
    IfOperStatusNotPresent,
    IfOperStatusLowerLayerDown,
};

struct IP_ADAPTER_UNICAST_ADDRESS {
    ULONG Length;
    DWORD Flags;
    IP_ADAPTER_UNICAST_ADDRESS* Next;
    SOCKET_ADDRESS Address;
    int PrefixOrigin;
    int SuffixOrigin;
    int DadState;
    ULONG ValidLifetime;
    ULONG PreferredLifetime;
    ULONG LeaseLifetime;
    std::uint8_t OnLinkPrefixLength;
};

struct IP_ADAPTER_DNS_SERVER_ADDRESS {
    ULONG Length;
    DWORD Reserved;
    IP_ADAPTER_DNS_SERVER_ADDRESS* Next;
    SOCKET_ADDRESS Address;
};

struct IP_ADAPTER_PREFIX {
    ULONG Length;
    DWORD Flags;
    IP_ADAPTER_PREFIX* Next;
    SOCKET_ADDRESS Address;
    ULONG PrefixLength;
};

struct IP_ADAPTER_GATEWAY_ADDRESS {
    ULONG Length;
    DWORD Reserved;
    IP_ADAPTER_GATEWAY_ADDRESS* Next;
    SOCKET_ADDRESS Address;
};

// Anycast and multicast lists are always empty here; their pointers keep the layout.
struct IP_ADAPTER_ADDRESSES {
    ULONG Length;
    DWORD IfIndex;
    IP_ADAPTER_ADDRESSES* Next;
    char* AdapterName;
    IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
    void* FirstAnycastAddress;
    void* FirstMulticastAddress;
    IP_ADAPTER_DNS_SERVER_ADDRESS* FirstDnsServerAddress;
    WCHAR* DnsSuffix;
    WCHAR* Description;
    WCHAR* FriendlyName;
    BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
    ULONG PhysicalAddressLength;
    ULONG Flags;
    ULONG Mtu;
    DWORD IfType;
    IF_OPER_STATUS OperStatus;
    DWORD Ipv6IfIndex;
    ULONG ZoneIndices[16];
    IP_ADAPTER_PREFIX* FirstPrefix;
    ULONGLONG TransmitLinkSpeed;
    ULONGLONG ReceiveLinkSpeed;
    void* FirstWinsServerAddress;
    IP_ADAPTER_GATEWAY_ADDRESS* FirstGatewayAddress;
};

// Returns the error: 111 with the size needed when the list does not fit, 232 when
// there is no adapter, 87 for a family other than 0, 2 and 23.
ULONG GetAdaptersAddresses(ULONG Family, ULONG Flags, LPVOID Reserved,
                           IP_ADAPTER_ADDRESSES* AdapterAddresses, ULONG* SizePointer);

struct IP_ADDRESS_STRING {
    char String[16];
};

struct IP_ADDR_STRING {
    IP_ADDR_STRING* Next;
    IP_ADDRESS_STRING IpAddress;
    IP_ADDRESS_STRING IpMask;
    DWORD Context;
};

constexpr UINT MIB_IF_TYPE_OTHER = 1;
constexpr UINT MIB_IF_TYPE_ETHERNET = 6;
constexpr UINT MIB_IF_TYPE_PPP = 23;
constexpr UINT MIB_IF_TYPE_LOOPBACK = 24;

struct IP_ADAPTER_INFO {
    IP_ADAPTER_INFO* Next;
    DWORD ComboIndex;
    char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
    char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
    UINT AddressLength;
    BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
    DWORD Index;
    UINT Type;
    UINT DhcpEnabled;
    IP_ADDR_STRING* CurrentIpAddress;
    IP_ADDR_STRING IpAddressList;
    IP_ADDR_STRING GatewayList;
    IP_ADDR_STRING DhcpServer;
    BOOL HaveWins;
    IP_ADDR_STRING PrimaryWinsServer;
    IP_ADDR_STRING SecondaryWinsServer;
    std::int64_t LeaseObtained;
    std::int64_t LeaseExpires;
};

// The adapters with IPv4 configuration, loopback excluded. Returns the error: 111 with
// the size needed, 232 when no adapter has IPv4.
ULONG GetAdaptersInfo(IP_ADAPTER_INFO* AdapterInfo, ULONG* SizePointer);

// ---- Address changes ----

// With both arguments null, blocks until an IPv4 or IPv6 address of the host changes
// and returns 0. With an OVERLAPPED, returns ERROR_IO_PENDING at once, stores a handle
// (a waitable object signalled by the change) in *Handle, and sets overlapped->hEvent
// when the change comes. One change completes one request.
DWORD NotifyAddrChange(HANDLE* Handle, OVERLAPPED* overlapped);

// Cancels the pending request made with that OVERLAPPED and closes its handle; FALSE
// (ERROR_NOT_FOUND) when none is pending.
BOOL CancelIPChangeNotify(OVERLAPPED* notifyOverlapped);

using PFN_NotifyAddrChange = DWORD (*)(HANDLE* Handle, OVERLAPPED* overlapped);
using PFN_CancelIPChangeNotify = BOOL (*)(OVERLAPPED* notifyOverlapped);

namespace AddrChange {

// For tests: completes every pending overlapped request as an address change does (its
// event and the handed-out handle are signalled). Returns the number of requests.
std::size_t Trigger();

}  // namespace AddrChange

}  // namespace WinApi
