#pragma once

#include <string>

namespace App::Utils {

// Forces a written file's content, and its directory entry, to disk
// (FlushFileBuffers). Throws std::runtime_error with the Windows error code.
void FlushFileToDisk(const std::string& path);

// Replaces target by source in one step, on disk when this returns
// (MoveFileExW with MOVEFILE_WRITE_THROUGH). Throws std::runtime_error.
void MoveFileToDisk(const std::string& source, const std::string& target);

}  // namespace App::Utils
