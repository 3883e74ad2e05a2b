/*
 * Upper-cases UTF-16 text one code unit at a time, so folded text always keeps its length, and
 * builds case-insensitive equality, prefix and ordering tests on that. ASCII is folded directly;
 * other units go through towupper_l in a C.UTF-8 locale. UTF-8 input is converted to UTF-16 only
 * when it holds a byte of 0x80 or above.
 */
#include "winapi/casefold.h"

#include <locale.h>

#include <cwctype>

#include "winapi/utf.h"

namespace WinApi {

namespace {

locale_t FoldLocale() {
    // Never freed: folding may run while other statics are destroyed.
    static const locale_t loc =
        ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

char16_t FoldCase(char16_t c) {
    // ASCII needs no locale: 'a' (0x61) becomes 'A' (0x41).
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    // Surrogate halves are not characters on their own, so they pass unchanged.
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    const locale_t loc = FoldLocale();
    // If the locale could not be created, non-ASCII units stay as they are.
    if (loc == static_cast<locale_t>(nullptr)) return c;
    const wint_t upper = ::towupper_l(static_cast<wint_t>(c), loc);
    // A mapping that leaves the basic plane (none today) would change the length.
    return upper > 0xFFFF ? c : static_cast<char16_t>(upper);
}

std::u16string FoldCase(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) c = FoldCase(c);
    return out;
}

std::string FoldCaseUtf8(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return Utf16To8(FoldCase(Utf8To16(text)));
    }
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    }
    return out;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Units that are already equal are not folded.
        if (a[i] != b[i] && FoldCase(a[i]) != FoldCase(b[i])) return false;
    }
    return true;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// Returns -1, 0 or 1 over folded units; a proper prefix sorts first, e.g. "ab" before "ABC".
int CompareNoCase(std::u16string_view a, std::u16string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = FoldCase(a[i]);
        const char16_t y = FoldCase(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace WinApi
