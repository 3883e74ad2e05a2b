#pragma once

// The layer's one rule for names that compare without regard to case (paths, registry keys
// and values, library names, environment variables, fault keys, WMI property names): each
// UTF-16 unit is mapped to its simple upper-case form, as Windows compares names. Units that
// have no single upper-case unit (surrogates, "ß") stay as they are; lengths never change.

#include <string>
#include <string_view>

namespace WinApi {

char16_t FoldCase(char16_t c);
std::u16string FoldCase(std::u16string_view text);
// The fold of UTF-8 text, as UTF-8 (for keys kept in narrow strings).
std::string FoldCaseUtf8(std::string_view text);

bool EqualNoCase(std::u16string_view a, std::u16string_view b);
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix);
// Negative, zero or positive as a sorts before, with or after b once folded (the order of
// registry sub-keys).
int CompareNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace WinApi
