/*
 * Answers FormatMessageW from a fixed table of English system texts, only for callers that pass
 * FORMAT_MESSAGE_FROM_SYSTEM. The language is checked before the message id is looked up. The text
 * is then either copied into the caller's buffer or placed in a LocalAlloc block whose address is
 * written through lpBuffer. The source, inserts and argument list are ignored, so texts come back
 * exactly as stored.
 */
#include "winapi/formatmessage.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "winapi/faults.h"
#include "winapi/handles.h"

namespace WinApi {

namespace {

struct MessageEntry {
    DWORD code;
    const char16_t* text;
};

// The system texts the layer knows. Win32 codes also answer in their FACILITY_WIN32
// HRESULT form (0x8007xxxx).
const MessageEntry kMessages[] = {
    {0, u"The operation completed successfully.\r\n"},
    {1, u"Incorrect function.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {5, u"Access is denied.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {267, u"The directory name is invalid.\r\n"},
    {1251, u"This operation is supported only when you are connected to the server.\r\n"},
    {4320, u"The operator or administrator has refused the request.\r\n"},
    {0x00041300, u"The task is ready to run at its next scheduled time.\r\n"},
    {0x00041301, u"The task is currently running.\r\n"},
    {0x00041302, u"The task will not run at the scheduled times because it has been disabled.\r\n"},
    {0x00041303, u"The task has not yet run.\r\n"},
    {0x00041306, u"The last run of the task was terminated by the user.\r\n"},
    {0x8004131F, u"An instance of this task is already running.\r\n"},
    {0x80004001, u"Not implemented\r\n"},
    {0x80004002, u"No such interface supported\r\n"},
    {0x80004005, u"Unspecified error\r\n"},
    {0x80040154, u"Class not registered\r\n"},
};

// A FACILITY_WIN32 HRESULT is cut to its low 16 bits first, so 0x80070005 finds entry 5, "Access
// is denied."; the search is linear and gives null for an unknown code.
const char16_t* Lookup(DWORD code) {
    if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
    for (const auto& entry : kMessages) {
        if (entry.code == code) return entry.text;
    }
    return nullptr;
}

// Only the primary language, the low 10 bits, is checked: 0x0409 has primary 0x09, LANG_ENGLISH,
// and passes, as does 0; any other primary fails.
bool KnownLanguage(DWORD language) {
    const DWORD primary = language & 0x3FF;
    return primary == LANG_NEUTRAL || primary == LANG_ENGLISH;
}

}  // namespace

DWORD FormatMessageW(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, va_list*) {
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (Faults::Fail("FormatMessageW", std::to_string(dwMessageId))) return 0;
    if (!KnownLanguage(dwLanguageId)) {
        SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return 0;
    }
    const char16_t* text = Lookup(dwMessageId);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const std::u16string message(text);
    const auto length = static_cast<DWORD>(message.size());
    // With ALLOCATE_BUFFER, nSize is only a minimum: the block holds at least length + 1 units,
    // and LPTR zero-fills it, which supplies the terminator the memcpy leaves out.
    if ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        const DWORD units = std::max(length + 1, nSize);
        auto* out = static_cast<WCHAR*>(LocalAlloc(LPTR, units * sizeof(WCHAR)));
        if (out == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(out, message.data(), length * sizeof(WCHAR));
        *reinterpret_cast<WCHAR**>(lpBuffer) = out;
        return length;
    }
    // The count returned excludes the terminator, yet the buffer must fit it: "Access is
    // denied.\r\n" is 19 units, so nSize must be at least 20.
    if (nSize < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, message.data(), length * sizeof(WCHAR));
    lpBuffer[length] = 0;
    return length;
}

}  // namespace WinApi
