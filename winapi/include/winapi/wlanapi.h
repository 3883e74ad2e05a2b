/*
 * Declares the WLAN client API: structures laid out like the wlanapi ones and the functions that
 * fill them. A caller opens a client handle with WlanOpenHandle, gets interface GUIDs from
 * WlanEnumInterfaces, then passes the handle and a GUID to WlanScan, WlanGetNetworkBssList,
 * WlanGetAvailableNetworkList or WlanQueryInterface, and closes the handle with WlanCloseHandle.
 * The list structures end in an array declared with one element that holds dwNumberOfItems entries
 * in the same block.
 */
#pragma once

// The WLAN client API. Linux gives no common view of wireless scans, so the interfaces,
// the access points they see and their connections come from "wlan.json" in the state
// directory (see README.md). Without that file the WLAN service is not running: opening
// a handle fails with ERROR_SERVICE_NOT_ACTIVE, as on a host without wireless.
// Every list the functions return is released with WlanFreeMemory.

#include <cstdint>

#include "winapi/base.h"
#include "winapi/types.h"

namespace WinApi {

// The values are spelled out because callers compare states by number; the int base keeps the
// field size fixed inside the structures.
enum WLAN_INTERFACE_STATE : int {
    wlan_interface_state_not_ready = 0,
    wlan_interface_state_connected = 1,
    wlan_interface_state_ad_hoc_network_formed = 2,
    wlan_interface_state_disconnecting = 3,
    wlan_interface_state_disconnected = 4,
    wlan_interface_state_associating = 5,
    wlan_interface_state_discovering = 6,
    wlan_interface_state_authenticating = 7,
};

struct WLAN_INTERFACE_INFO {
    GUID InterfaceGuid;
    WCHAR strInterfaceDescription[256];
    WLAN_INTERFACE_STATE isState;
};

// InterfaceInfo is declared with one element but holds dwNumberOfItems entries; index past the
// first only up to that count.
struct WLAN_INTERFACE_INFO_LIST {
    DWORD dwNumberOfItems;
    DWORD dwIndex;
    WLAN_INTERFACE_INFO InterfaceInfo[1];
};

// Only the first uSSIDLength bytes of ucSSID count, at most 32, and they carry no terminating
// zero.
struct DOT11_SSID {
    ULONG uSSIDLength;
    std::uint8_t ucSSID[32];
};

enum DOT11_BSS_TYPE : int {
    dot11_BSS_type_infrastructure = 1,
    dot11_BSS_type_independent = 2,
    dot11_BSS_type_any = 3,
};

// Only the unknown type is named; other physical types are held as their plain numbers.
enum DOT11_PHY_TYPE : int {
    dot11_phy_type_unknown = 0,
};

// Values reach into the vendor range (0x80000000 and above), so these are plain numbers.
using DOT11_AUTH_ALGORITHM = DWORD;
using DOT11_CIPHER_ALGORITHM = DWORD;

struct WLAN_RATE_SET {
    ULONG uRateSetLength;
    USHORT usRateSet[126];
};

// dot11Bssid holds the six bytes of the access point's hardware address; ulIeOffset and ulIeSize
// give where the raw information elements lie and their length.
struct WLAN_BSS_ENTRY {
    DOT11_SSID dot11Ssid;
    ULONG uPhyId;
    std::uint8_t dot11Bssid[6];
    DOT11_BSS_TYPE dot11BssType;
    DOT11_PHY_TYPE dot11BssPhyType;
    LONG lRssi;
    ULONG uLinkQuality;
    BOOLEAN bInRegDomain;
    USHORT usBeaconPeriod;
    ULONGLONG ullTimestamp;
    ULONGLONG ullHostTimestamp;
    USHORT usCapabilityInformation;
    ULONG ulChCenterFrequency;
    WLAN_RATE_SET wlanRateSet;
    ULONG ulIeOffset;
    ULONG ulIeSize;
};

// dwTotalSize covers the whole block, header and all dwNumberOfItems entries.
struct WLAN_BSS_LIST {
    DWORD dwTotalSize;
    DWORD dwNumberOfItems;
    WLAN_BSS_ENTRY wlanBssEntries[1];
};

struct WLAN_AVAILABLE_NETWORK {
    WCHAR strProfileName[256];
    DOT11_SSID dot11Ssid;
    DOT11_BSS_TYPE dot11BssType;
    ULONG uNumberOfBssids;
    BOOL bNetworkConnectable;
    DWORD wlanNotConnectableReason;
    ULONG uNumberOfPhyTypes;
    DOT11_PHY_TYPE dot11PhyTypes[8];
    BOOL bMorePhyTypes;
    DWORD wlanSignalQuality;
    BOOL bSecurityEnabled;
    DOT11_AUTH_ALGORITHM dot11DefaultAuthAlgorithm;
    DOT11_CIPHER_ALGORITHM dot11DefaultCipherAlgorithm;
    DWORD dwFlags;
    DWORD dwReserved;
};

struct WLAN_AVAILABLE_NETWORK_LIST {
    DWORD dwNumberOfItems;
    DWORD dwIndex;
    WLAN_AVAILABLE_NETWORK Network[1];
};

// DataBlob holds dwDataSize bytes even though it is declared with one.
struct WLAN_RAW_DATA {
    DWORD dwDataSize;
    BYTE DataBlob[1];
};

// WlanQueryInterface accepts only this opcode.
enum WLAN_INTF_OPCODE : int {
    wlan_intf_opcode_current_connection = 7,
};

enum WLAN_OPCODE_VALUE_TYPE : int {
    wlan_opcode_value_type_query_only = 0,
    wlan_opcode_value_type_set_by_group_policy = 1,
    wlan_opcode_value_type_set_by_user = 2,
    wlan_opcode_value_type_invalid = 3,
};

struct WLAN_ASSOCIATION_ATTRIBUTES {
    DOT11_SSID dot11Ssid;
    DOT11_BSS_TYPE dot11BssType;
    std::uint8_t dot11Bssid[6];
    DOT11_PHY_TYPE dot11PhyType;
    ULONG uDot11PhyIndex;
    DWORD wlanSignalQuality;
    ULONG ulRxRate;
    ULONG ulTxRate;
};

struct WLAN_SECURITY_ATTRIBUTES {
    BOOL bSecurityEnabled;
    BOOL bOneXEnabled;
    DOT11_AUTH_ALGORITHM dot11AuthAlgorithm;
    DOT11_CIPHER_ALGORITHM dot11CipherAlgorithm;
};

struct WLAN_CONNECTION_ATTRIBUTES {
    WLAN_INTERFACE_STATE isState;
    int wlanConnectionMode;
    WCHAR strProfileName[256];
    WLAN_ASSOCIATION_ATTRIBUTES wlanAssociationAttributes;
    WLAN_SECURITY_ATTRIBUTES wlanSecurityAttributes;
};

// These bits combine with | in the dwFlags argument of WlanGetAvailableNetworkList.
constexpr DWORD WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_ADHOC_PROFILES = 0x00000001;
constexpr DWORD WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_MANUAL_HIDDEN_PROFILES = 0x00000002;

// Each returns its error.
DWORD WlanOpenHandle(DWORD dwClientVersion, LPVOID pReserved, DWORD* pdwNegotiatedVersion,
                     HANDLE* phClientHandle);
DWORD WlanCloseHandle(HANDLE hClientHandle, LPVOID pReserved);
// On success *ppInterfaceList receives a list the caller must hand to WlanFreeMemory.
DWORD WlanEnumInterfaces(HANDLE hClientHandle, LPVOID pReserved,
                         WLAN_INTERFACE_INFO_LIST** ppInterfaceList);
DWORD WlanScan(HANDLE hClientHandle, const GUID* pInterfaceGuid, const DOT11_SSID* pDot11Ssid,
               const WLAN_RAW_DATA* pIeData, LPVOID pReserved);
// The list returned through ppWlanBssList holds the access points known for the interface and is
// released with WlanFreeMemory.
DWORD WlanGetNetworkBssList(HANDLE hClientHandle, const GUID* pInterfaceGuid,
                            const DOT11_SSID* pDot11Ssid, DOT11_BSS_TYPE dot11BssType,
                            BOOL bSecurityEnabled, LPVOID pReserved, WLAN_BSS_LIST** ppWlanBssList);
DWORD WlanGetAvailableNetworkList(HANDLE hClientHandle, const GUID* pInterfaceGuid, DWORD dwFlags,
                                  LPVOID pReserved,
                                  WLAN_AVAILABLE_NETWORK_LIST** ppAvailableNetworkList);
// Only wlan_intf_opcode_current_connection; an interface without a connection answers
// ERROR_INVALID_STATE.
DWORD WlanQueryInterface(HANDLE hClientHandle, const GUID* pInterfaceGuid, WLAN_INTF_OPCODE OpCode,
                         LPVOID pReserved, DWORD* pdwDataSize, LPVOID* ppData,
                         WLAN_OPCODE_VALUE_TYPE* pWlanOpcodeValueType);
// Takes the pointer of any list or query result the functions above returned.
void WlanFreeMemory(LPVOID pMemory);

using PFN_WlanOpenHandle = decltype(&WlanOpenHandle);
using PFN_WlanCloseHandle = decltype(&WlanCloseHandle);
using PFN_WlanEnumInterfaces = decltype(&WlanEnumInterfaces);
using PFN_WlanScan = decltype(&WlanScan);
using PFN_WlanGetNetworkBssList = decltype(&WlanGetNetworkBssList);
using PFN_WlanGetAvailableNetworkList = decltype(&WlanGetAvailableNetworkList);
using PFN_WlanQueryInterface = decltype(&WlanQueryInterface);
using PFN_WlanFreeMemory = decltype(&WlanFreeMemory);

}  // namespace WinApi
