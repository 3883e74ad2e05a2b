#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace App::Utils {

// The largest configuration file read or written (the largest policy store, one rules
// policy of 25,000 rules, takes about 10 MB): a larger one is refused, no more than this
// is ever read of it, and no text is written that would not be read back.
constexpr std::uint64_t kMaxConfigFileBytes = 16ull << 20;

// A read or write refused because the file is, or would be, larger than kMaxConfigFileBytes.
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
    // Creates or overwrites the file; its content is on disk when this returns. Raises
    // ConfigFileTooLarge, writing nothing, when the stored text would exceed the bound.
    virtual void WriteFile(const std::string& path, const std::string& text) = 0;
    // The bytes WriteFile would store for the text (the text itself unless encoded).
    virtual std::uint64_t StoredBytes(const std::string& text) { return text.size(); }
    // Deleting a missing file is no failure.
    virtual void DeleteFile(const std::string& path) = 0;
    virtual bool FileExists(const std::string& path) = 0;
    // Replaces target atomically; the new name is on disk when this returns.
    virtual void RenameFile(const std::string& source, const std::string& target) = 0;
    // Copies the stored bytes unchanged (no decryption); the copy is on disk when this returns.
    virtual void CopyFile(const std::string& source, const std::string& target) = 0;
};

}  // namespace App::Utils
