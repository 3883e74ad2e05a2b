#pragma once

// UTF-8 <-> UTF-16 conversion used inside the layer. Invalid sequences become U+FFFD.

#include <string>
#include <string_view>

namespace WinApi {

std::u16string Utf8To16(std::string_view text);
std::string Utf16To8(std::u16string_view text);

}  // namespace WinApi
