/*
 * Converts between UTF-8 and UTF-16 for the two conversion calls, and takes CP_ACP as UTF-8 as
 * well. Each function checks its arguments, rejects invalid input when the one allowed flag asks
 * for it, converts the whole input with Utf8To16 or Utf16To8, and then either reports the output
 * size or copies the output.
 */
#include "winapi/stringapi.h"

#include <algorithm>
#include <string>

#include "winapi/utf.h"

namespace WinApi {

namespace {

// A text counts as valid when converting it to UTF-16 and back returns the same bytes, so any
// sequence the converters change is rejected.
bool ValidUtf8(std::string_view text) {
    return Utf16To8(Utf8To16(text)) == text;
}

bool ValidUtf16(std::u16string_view text) {
    return Utf8To16(Utf16To8(text)) == text;
}

}  // namespace

// With cbMultiByte -1 the terminator is part of the input: "ab" gives 3 input bytes and 3 output
// units, the last one a NUL. An explicit length adds no terminator.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    if ((CodePage != CP_UTF8 && CodePage != CP_ACP) || lpMultiByteStr == nullptr ||
        cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (dwFlags & ~MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string_view input(
        lpMultiByteStr, cbMultiByte == -1 ? std::char_traits<char>::length(lpMultiByteStr) + 1
                                          : static_cast<std::size_t>(cbMultiByte));
    if ((dwFlags & MB_ERR_INVALID_CHARS) != 0 && !ValidUtf8(input)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    const std::u16string output = Utf8To16(input);
    // A zero cchWideChar only asks for the size; nothing is written and lpWideCharStr may be null.
    if (cchWideChar == 0) return static_cast<int>(output.size());
    // A buffer that is too small fails with nothing copied; the output is never cut short.
    if (lpWideCharStr == nullptr || output.size() > static_cast<std::size_t>(cchWideChar)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(output.begin(), output.end(), lpWideCharStr);
    return static_cast<int>(output.size());
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        char* lpMultiByteStr, int cbMultiByte, const char* lpDefaultChar,
                        BOOL* lpUsedDefaultChar) {
    // UTF-8 takes no default character, as on Windows.
    if ((CodePage != CP_UTF8 && CodePage != CP_ACP) || lpWideCharStr == nullptr ||
        cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 || lpDefaultChar != nullptr ||
        lpUsedDefaultChar != nullptr || (dwFlags & ~WC_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The same length rules as in the other direction, counted in 16-bit units, so -1 includes the
    // NUL unit in the result.
    const std::u16string_view input(
        lpWideCharStr, cchWideChar == -1 ? std::char_traits<char16_t>::length(lpWideCharStr) + 1
                                         : static_cast<std::size_t>(cchWideChar));
    if ((dwFlags & WC_ERR_INVALID_CHARS) != 0 && !ValidUtf16(input)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    const std::string output = Utf16To8(input);
    if (cbMultiByte == 0) return static_cast<int>(output.size());
    if (lpMultiByteStr == nullptr || output.size() > static_cast<std::size_t>(cbMultiByte)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(output.begin(), output.end(), lpMultiByteStr);
    return static_cast<int>(output.size());
}

}  // namespace WinApi
