#pragma once

#include <string>

namespace App::Utils {

// Forces a written file's content to disk. Throws std::runtime_error.
void FlushFileToDisk(const std::string& path);

// Forces the directory entry of a renamed or created file to disk.
void FlushParentDirectoryToDisk(const std::string& path);

}  // namespace App::Utils
