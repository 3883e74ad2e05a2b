#pragma once

// Functions that callers bind at run time (LoadLibraryExW + GetProcAddress): the pointer
// type of every export of the layer's libraries, and the typed registration of an export.
//
// Each export has one pointer type, PFN_<function>, declared here. An area header that
// declares such a function may repeat the alias beside it (`using PFN_X = decltype(&X);`
// names the same type, which C++ allows), and the export table of src/modules.cpp registers
// the function through WINAPI_EXPORT, which does not compile when the function's signature
// differs from its pointer type. Callers bind through the same types, so a signature is
// written once from the caller to the implementation.

#include <type_traits>

#include "winapi/base.h"
#include "winapi/types.h"

namespace WinApi {

// Types of the bound signatures, defined with the declarations of their areas.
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

// wtsapi32.dll
using PFN_WTSEnumerateSessionsW = BOOL (*)(HANDLE hServer, DWORD Reserved, DWORD Version,
                                           WTS_SESSION_INFOW** ppSessionInfo, DWORD* pCount);
using PFN_WTSQuerySessionInformationW = BOOL (*)(HANDLE hServer, DWORD SessionId,
                                                 WTS_INFO_CLASS WTSInfoClass, LPWSTR* ppBuffer,
                                                 DWORD* pBytesReturned);
using PFN_WTSRegisterSessionNotification = BOOL (*)(HWND hWnd, DWORD dwFlags);
using PFN_WTSUnRegisterSessionNotification = BOOL (*)(HWND hWnd);
using PFN_WTSFreeMemory = void (*)(LPVOID pMemory);

// wlanapi.dll
using PFN_WlanOpenHandle = DWORD (*)(DWORD dwClientVersion, LPVOID pReserved,
                                     DWORD* pdwNegotiatedVersion, HANDLE* phClientHandle);
using PFN_WlanEnumInterfaces = DWORD (*)(HANDLE hClientHandle, LPVOID pReserved,
                                         WLAN_INTERFACE_INFO_LIST** ppInterfaceList);
using PFN_WlanGetNetworkBssList = DWORD (*)(HANDLE hClientHandle, const GUID* pInterfaceGuid,
                                            const DOT11_SSID* pDot11Ssid,
                                            DOT11_BSS_TYPE dot11BssType, BOOL bSecurityEnabled,
                                            LPVOID pReserved, WLAN_BSS_LIST** ppWlanBssList);
using PFN_WlanGetAvailableNetworkList =
    DWORD (*)(HANDLE hClientHandle, const GUID* pInterfaceGuid, DWORD dwFlags, LPVOID pReserved,
              WLAN_AVAILABLE_NETWORK_LIST** ppAvailableNetworkList);
using PFN_WlanScan = DWORD (*)(HANDLE hClientHandle, const GUID* pInterfaceGuid,
                               const DOT11_SSID* pDot11Ssid, const WLAN_RAW_DATA* pIeData,
                               LPVOID pReserved);
using PFN_WlanQueryInterface = DWORD (*)(HANDLE hClientHandle, const GUID* pInterfaceGuid,
                                         WLAN_INTF_OPCODE OpCode, LPVOID pReserved,
                                         DWORD* pdwDataSize, LPVOID* ppData,
                                         WLAN_OPCODE_VALUE_TYPE* pWlanOpcodeValueType);
using PFN_WlanFreeMemory = void (*)(LPVOID pMemory);
using PFN_WlanCloseHandle = DWORD (*)(HANDLE hClientHandle, LPVOID pReserved);

// iphlpapi.dll
using PFN_NotifyAddrChange = DWORD (*)(HANDLE* Handle, OVERLAPPED* overlapped);
using PFN_CancelIPChangeNotify = BOOL (*)(OVERLAPPED* notifyOverlapped);

// One line of the export table: what GetProcAddress hands out for a library's function.
struct ExportEntry {
    const char* library;  // file name, e.g. "wlanapi.dll" (compared without regard to case)
    const char* function;
    FARPROC address;
};

// True when a function of type Function may be exported under the pointer type Expected.
template <class Expected, class Function>
concept ExportSignature = std::is_pointer_v<Expected> && std::is_same_v<Expected, Function*>;

template <class Expected, class Function>
requires ExportSignature<Expected, Function> ExportEntry MakeExport(const char* library,
                                                                    const char* function,
                                                                    Function* address) {
    return {library, function, reinterpret_cast<FARPROC>(address)};
}

}  // namespace WinApi

// One export: WINAPI_EXPORT("wlanapi.dll", WlanOpenHandle) registers WinApi::WlanOpenHandle
// under its own name, checked against WinApi::PFN_WlanOpenHandle.
#define WINAPI_EXPORT(library, function) \
    ::WinApi::MakeExport<::WinApi::PFN_##function>(library, #function, &::WinApi::function)
