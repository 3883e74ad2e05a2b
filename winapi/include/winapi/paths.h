#pragma once

// The path model: drive C: is the Linux root. Windows paths are resolved
// component by component, case-insensitively (an exact match first, else the
// first case-insensitive match in byte order); a component that does not exist
// keeps the case it was given. NT forms (\Device\HarddiskVolumeN\, \\?\, \??\,
// \\?\Volume{GUID}\) resolve through the volumes.

#include <string>
#include <string_view>

#include "winapi/base.h"

namespace WinApi {

// Windows path -> Linux path. On failure returns false and the Windows error:
// 3 for a drive other than C:, 53 for a network path, 123 for an empty or
// device-only name.
bool ResolveHostPath(std::u16string_view path, std::string& hostPath, DWORD& error);

// As ResolveHostPath; an empty text when the path names nothing on this host.
std::string ToHostPath(std::u16string_view path);
std::string ToHostPath(std::string_view utf8Path);

// Linux path -> C:\ form. A relative path is taken from the working directory.
std::u16string FromHostPath(std::string_view hostPath);

}  // namespace WinApi
