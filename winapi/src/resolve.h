#pragma once

// Private to the layer: path resolution that also hands back what it learned of the file.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "winapi/base.h"

namespace WinApi {

// As ResolveHostPath; when the resolution had to lstat the host path and found a file that
// is no symbolic link, *info holds that lstat (what a stat would say) and known is true.
bool ResolveHostPathInfo(std::u16string_view path, std::string& hostPath, DWORD& error,
                         struct stat* info, bool& known);

}  // namespace WinApi
