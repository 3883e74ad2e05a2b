#pragma once

// Registry, read-only, over the store of "registry/*.reg" files in the state directory
// (the registry editor's export format, UTF-16LE with BOM or UTF-8). The files are merged
// in file-name order and reread when they change; an open key keeps the contents it was
// opened on. Value data are the stored bytes, unchanged. Sub-keys enumerate in Windows'
// case-insensitive order, values in stored order. The 32-bit view (KEY_WOW64_32KEY) of
// HKEY_LOCAL_MACHINE\SOFTWARE is its WOW6432Node sub-key.
//
// A key answers only what its rights allow: querying and enumerating values and
// RegQueryInfoKeyW need KEY_QUERY_VALUE, enumerating sub-keys KEY_ENUMERATE_SUB_KEYS;
// otherwise ERROR_ACCESS_DENIED. Predefined keys carry every right.
//
// The functions return their error and leave the thread's last error alone, as on Windows.

#include <cstdint>

#include "winapi/base.h"
#include "winapi/types.h"

namespace WinApi {

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

namespace detail {
inline HKEY PredefinedKey(std::uint32_t value) {
    // Sign-extended, as the 64-bit Windows values are.
    return reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(value)));
}
}  // namespace detail

inline HKEY const HKEY_CLASSES_ROOT = detail::PredefinedKey(0x80000000u);
inline HKEY const HKEY_CURRENT_USER = detail::PredefinedKey(0x80000001u);
inline HKEY const HKEY_LOCAL_MACHINE = detail::PredefinedKey(0x80000002u);
inline HKEY const HKEY_USERS = detail::PredefinedKey(0x80000003u);
inline HKEY const HKEY_CURRENT_CONFIG = detail::PredefinedKey(0x80000005u);

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_RESOURCE_LIST = 8;
constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
constexpr DWORD REG_QWORD = 11;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);

// ERROR_FILE_NOT_FOUND for a missing value; ERROR_MORE_DATA with the size needed in
// *lpcbData when the buffer is too small. A null or empty name is the default value.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType,
                         BYTE* lpData, DWORD* lpcbData);

// *lpcchName: in, the buffer in units with the terminator; out, the name's length.
// ERROR_MORE_DATA when the name does not fit, ERROR_NO_MORE_ITEMS past the last sub-key.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* lpReserved,
                      LPWSTR lpClass, DWORD* lpcchClass, FILETIME* lpftLastWriteTime);

// ERROR_MORE_DATA when the name does not fit (*lpcbData unchanged) or the data do not fit
// (*lpcbData set to the size needed); ERROR_NO_MORE_ITEMS past the last value.
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName,
                      DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData);

// Lengths are in units without the terminator, data sizes in bytes.
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, DWORD* lpcchClass, DWORD* lpReserved,
                         DWORD* lpcSubKeys, DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen,
                         DWORD* lpcValues, DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen,
                         DWORD* lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime);

// Closing a predefined key succeeds and does nothing.
LSTATUS RegCloseKey(HKEY hKey);

}  // namespace WinApi
