#pragma once

// System functions bound at run time: the Terminal Services functions of "wtsapi32.dll",
// the WLAN functions of "wlanapi.dll" and the two address-change functions of
// "iphlpapi.dll". Each library is loaded by its full path in the system directory and
// never freed; an entry that cannot be bound stays null and its users leave their
// feature off.

#include "winapi/exports.h"

namespace Framework::WinUtils {

// The pointer types are the layer's own, declared with its exports.
using WinApi::PFN_CancelIPChangeNotify;
using WinApi::PFN_NotifyAddrChange;
using WinApi::PFN_WlanCloseHandle;
using WinApi::PFN_WlanEnumInterfaces;
using WinApi::PFN_WlanFreeMemory;
using WinApi::PFN_WlanGetAvailableNetworkList;
using WinApi::PFN_WlanGetNetworkBssList;
using WinApi::PFN_WlanOpenHandle;
using WinApi::PFN_WlanQueryInterface;
using WinApi::PFN_WlanScan;
using WinApi::PFN_WTSEnumerateSessionsW;
using WinApi::PFN_WTSFreeMemory;
using WinApi::PFN_WTSQuerySessionInformationW;
using WinApi::PFN_WTSRegisterSessionNotification;
using WinApi::PFN_WTSUnRegisterSessionNotification;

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
