#pragma once

// System functions bound at run time: the Terminal Services functions of "wtsapi32.dll",
// the WLAN functions of "wlanapi.dll" and the two address-change functions of
// "iphlpapi.dll". Each library is loaded by its full path in the system directory and
// never freed; an entry that cannot be bound stays null and its users leave their
// feature off.

#include "winapi/base.h"
#include "winapi/types.h"

namespace WinApi {

// Types of the bound signatures, defined with the layer's declarations of these areas.
struct HWND__;
using HWND = HWND__*;
struct OVERLAPPED;
struct WTS_SESSION_INFOW;
enum WTS_INFO_CLASS : int;
struct WLAN_INTERFACE_INFO_LIST;
struct WLAN_BSS_LIST;
struct WLAN_AVAILABLE_NETWORK_LIST;
struct WLAN_RAW_DATA;
struct DOT11_SSID;
enum DOT11_BSS_TYPE : int;
enum WLAN_INTF_OPCODE : int;
enum WLAN_OPCODE_VALUE_TYPE : int;

}  // namespace WinApi

namespace Framework::WinUtils {

using PFN_WTSEnumerateSessionsW = WinApi::BOOL (*)(WinApi::HANDLE hServer, WinApi::DWORD Reserved,
                                                   WinApi::DWORD Version,
                                                   WinApi::WTS_SESSION_INFOW** ppSessionInfo,
                                                   WinApi::DWORD* pCount);
using PFN_WTSQuerySessionInformationW = WinApi::BOOL (*)(WinApi::HANDLE hServer,
                                                         WinApi::DWORD SessionId,
                                                         WinApi::WTS_INFO_CLASS WTSInfoClass,
                                                         WinApi::LPWSTR* ppBuffer,
                                                         WinApi::DWORD* pBytesReturned);
using PFN_WTSRegisterSessionNotification = WinApi::BOOL (*)(WinApi::HWND hWnd,
                                                            WinApi::DWORD dwFlags);
using PFN_WTSUnRegisterSessionNotification = WinApi::BOOL (*)(WinApi::HWND hWnd);
using PFN_WTSFreeMemory = void (*)(WinApi::LPVOID pMemory);

using PFN_WlanOpenHandle = WinApi::DWORD (*)(WinApi::DWORD dwClientVersion,
                                             WinApi::LPVOID pReserved,
                                             WinApi::DWORD* pdwNegotiatedVersion,
                                             WinApi::HANDLE* phClientHandle);
using PFN_WlanEnumInterfaces =
    WinApi::DWORD (*)(WinApi::HANDLE hClientHandle, WinApi::LPVOID pReserved,
                      WinApi::WLAN_INTERFACE_INFO_LIST** ppInterfaceList);
using PFN_WlanGetNetworkBssList = WinApi::DWORD (*)(
    WinApi::HANDLE hClientHandle, const WinApi::GUID* pInterfaceGuid,
    const WinApi::DOT11_SSID* pDot11Ssid, WinApi::DOT11_BSS_TYPE dot11BssType,
    WinApi::BOOL bSecurityEnabled, WinApi::LPVOID pReserved, WinApi::WLAN_BSS_LIST** ppWlanBssList);
using PFN_WlanGetAvailableNetworkList = WinApi::DWORD (*)(
    WinApi::HANDLE hClientHandle, const WinApi::GUID* pInterfaceGuid, WinApi::DWORD dwFlags,
    WinApi::LPVOID pReserved, WinApi::WLAN_AVAILABLE_NETWORK_LIST** ppAvailableNetworkList);
using PFN_WlanScan = WinApi::DWORD (*)(WinApi::HANDLE hClientHandle,
                                       const WinApi::GUID* pInterfaceGuid,
                                       const WinApi::DOT11_SSID* pDot11Ssid,
                                       const WinApi::WLAN_RAW_DATA* pIeData,
                                       WinApi::LPVOID pReserved);
using PFN_WlanQueryInterface = WinApi::DWORD (*)(
    WinApi::HANDLE hClientHandle, const WinApi::GUID* pInterfaceGuid,
    WinApi::WLAN_INTF_OPCODE OpCode, WinApi::LPVOID pReserved, WinApi::DWORD* pdwDataSize,
    WinApi::LPVOID* ppData, WinApi::WLAN_OPCODE_VALUE_TYPE* pWlanOpcodeValueType);
using PFN_WlanFreeMemory = void (*)(WinApi::LPVOID pMemory);
using PFN_WlanCloseHandle = WinApi::DWORD (*)(WinApi::HANDLE hClientHandle,
                                              WinApi::LPVOID pReserved);
using PFN_NotifyAddrChange = WinApi::DWORD (*)(WinApi::HANDLE* Handle,
                                               WinApi::OVERLAPPED* overlapped);
using PFN_CancelIPChangeNotify = WinApi::BOOL (*)(WinApi::OVERLAPPED* notifyOverlapped);

// Held by value by its owner; null entries are functions that are not available.
struct WtsApiTable {
    PFN_WTSEnumerateSessionsW WTSEnumerateSessionsW = nullptr;
    PFN_WTSQuerySessionInformationW WTSQuerySessionInformationW = nullptr;
    PFN_WTSRegisterSessionNotification WTSRegisterSessionNotification = nullptr;
    PFN_WTSUnRegisterSessionNotification WTSUnRegisterSessionNotification = nullptr;
    PFN_WTSFreeMemory WTSFreeMemory = nullptr;
};

struct NetworkApiTable {
    PFN_WlanOpenHandle WlanOpenHandle = nullptr;
    PFN_WlanEnumInterfaces WlanEnumInterfaces = nullptr;
    PFN_WlanGetNetworkBssList WlanGetNetworkBssList = nullptr;
    PFN_WlanGetAvailableNetworkList WlanGetAvailableNetworkList = nullptr;
    PFN_WlanScan WlanScan = nullptr;
    PFN_WlanQueryInterface WlanQueryInterface = nullptr;
    PFN_WlanFreeMemory WlanFreeMemory = nullptr;
    PFN_WlanCloseHandle WlanCloseHandle = nullptr;
    PFN_NotifyAddrChange NotifyAddrChange = nullptr;
    PFN_CancelIPChangeNotify CancelIPChangeNotify = nullptr;
};

// Fill the entries they can bind; never throw.
void LoadWtsApi(WtsApiTable& table);
void LoadNetworkApis(NetworkApiTable& table);

}  // namespace Framework::WinUtils
