#pragma once

// SetupAPI and the configuration manager for present devices: the host's devices of
// /sys/bus/*/devices, or the devices of "devices.json" in the state directory.

#include "winapi/base.h"
#include "winapi/types.h"

namespace WinApi {

struct HWND__;
using HWND = HWND__*;
using HDEVINFO = HANDLE;
using DEVINST = DWORD;
using CONFIGRET = DWORD;

constexpr DWORD DIGCF_DEFAULT = 0x01;
constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_ALLCLASSES = 0x04;
constexpr DWORD DIGCF_PROFILE = 0x08;

constexpr DWORD SPDRP_DEVICEDESC = 0x00;
constexpr DWORD SPDRP_HARDWAREID = 0x01;
constexpr DWORD SPDRP_SERVICE = 0x04;
constexpr DWORD SPDRP_CLASS = 0x07;
constexpr DWORD SPDRP_CLASSGUID = 0x08;
constexpr DWORD SPDRP_DRIVER = 0x09;
constexpr DWORD SPDRP_MFG = 0x0B;
constexpr DWORD SPDRP_FRIENDLYNAME = 0x0C;

constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;

constexpr ULONG MAX_DEVICE_ID_LEN = 200;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DEVINST DevInst;
    ULONG_PTR Reserved;
};

// Flags: DIGCF_PRESENT and DIGCF_ALLCLASSES (or a class GUID), optionally an enumerator (the
// first part of the instance id, any case). Other flags fail with ERROR_INVALID_FLAGS.
HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, LPCWSTR Enumerator, HWND hwndParent,
                              DWORD Flags);
// ERROR_NO_MORE_ITEMS past the last device; cbSize must be sizeof(SP_DEVINFO_DATA).
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                           SP_DEVINFO_DATA* DeviceInfoData);
// ERROR_INVALID_DATA for a property the device does not have; ERROR_INSUFFICIENT_BUFFER
// with the type and the size in bytes when the buffer is missing or short.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, SP_DEVINFO_DATA* DeviceInfoData,
                                       DWORD Property, DWORD* PropertyRegDataType,
                                       BYTE* PropertyBuffer, DWORD PropertyBufferSize,
                                       DWORD* RequiredSize);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// The device instance id with its terminator; CR_BUFFER_SMALL when that does not fit.
CONFIGRET CM_Get_Device_IDW(DEVINST dnDevInst, LPWSTR Buffer, ULONG BufferLen, ULONG ulFlags);

}  // namespace WinApi
