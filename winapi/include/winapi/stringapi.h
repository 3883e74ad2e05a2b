#pragma once

// Code-page conversion. UTF-8 (65001) is the only multi-byte code page; the ANSI
// code page (0) is UTF-8 as well, as the host's locale is.

#include "winapi/base.h"

namespace WinApi {

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

// A length of -1 means NUL-terminated, the NUL included. A buffer size of 0 asks for the size.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        char* lpMultiByteStr, int cbMultiByte, const char* lpDefaultChar,
                        BOOL* lpUsedDefaultChar);

}  // namespace WinApi
