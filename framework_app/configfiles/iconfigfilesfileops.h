#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace App::Utils {

// The largest configuration file read (the largest store seen is well under 1 MiB): a
// larger one is refused, and no more than this is ever read of it.
constexpr std::uint64_t kMaxConfigFileBytes = 16ull << 20;

// A read refused because the file is larger than kMaxConfigFileBytes.
class ConfigFileTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// File operations of the configuration-file handler. Paths are Windows paths (UTF-8).
class IConfigFilesFileOps {
public:
    virtual ~IConfigFilesFileOps() = default;
    // Raises ConfigFileTooLarge for a file over kMaxConfigFileBytes.
    virtual std::string ReadFile(const std::string& path) = 0;
    // Creates or overwrites the file; its content is on disk when this returns.
    virtual void WriteFile(const std::string& path, const std::string& text) = 0;
    // Deleting a missing file is no failure.
    virtual void DeleteFile(const std::string& path) = 0;
    virtual bool FileExists(const std::string& path) = 0;
    // Replaces target atomically; the new name is on disk when this returns.
    virtual void RenameFile(const std::string& source, const std::string& target) = 0;
    // Copies the stored bytes unchanged (no decryption); the copy is on disk when this returns.
    virtual void CopyFile(const std::string& source, const std::string& target) = 0;
};

}  // namespace App::Utils
