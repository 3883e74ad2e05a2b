#pragma once

// System message texts (FormatMessageW with FORMAT_MESSAGE_FROM_SYSTEM).
//
// The layer knows the texts of the codes listed in src/formatmessage.cpp (Win32 codes, their
// HRESULT_FROM_WIN32 forms, and the COM and Task Scheduler results the agent reports), in
// English, each ending in "\r\n" as Windows' do. Other codes fail with
// ERROR_MR_MID_NOT_FOUND; a language other than neutral, the user's or system's default or
// an English one fails with ERROR_RESOURCE_LANG_NOT_FOUND.

#include <cstdarg>

#include "winapi/base.h"

namespace WinApi {

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD LANG_ENGLISH = 0x09;
constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr DWORD MAKELANGID(WORD primary, WORD sub) {
    return (static_cast<DWORD>(sub) << 10) | primary;
}

// Only FORMAT_MESSAGE_FROM_SYSTEM (else ERROR_INVALID_PARAMETER); the texts have no inserts.
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really an LPWSTR* that receives a
// LocalAlloc'ed text (release it with LocalFree) and nSize is the least size; otherwise the
// text with its terminator must fit in nSize units (else ERROR_INSUFFICIENT_BUFFER).
// Returns the units stored without the terminator, 0 on failure.
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPWSTR lpBuffer, DWORD nSize, va_list* Arguments);

}  // namespace WinApi
