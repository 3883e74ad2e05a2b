#pragma once

#include <string>

#include "framework/file/ifileopsinterface.h"
#include "framework_app/configfiles/iconfigfilesfileops.h"

namespace App::Utils {

// Plain configuration files: the text is stored as it is.
class ConfigFilesFileOps : public IConfigFilesFileOps {
public:
    explicit ConfigFilesFileOps(Framework::HostFile::IFileOpsInterface* fileOps);

    std::string ReadFile(const std::string& path) override;
    void WriteFile(const std::string& path, const std::string& text) override;
    void DeleteFile(const std::string& path) override;
    bool FileExists(const std::string& path) override;
    void RenameFile(const std::string& source, const std::string& target) override;
    void CopyFile(const std::string& source, const std::string& target) override;

private:
    Framework::HostFile::IFileOpsInterface* fileOps;
};

// The stored bytes of a configuration file, at most kMaxConfigFileBytes of them; a larger
// file raises ConfigFileTooLarge, unread when its size says so, else once the bound is
// passed (a file that grows, or one whose size says nothing, as in /proc).
std::string ReadBounded(Framework::HostFile::IFileOpsInterface& fileOps, const std::string& path);

// Raises ConfigFileTooLarge when content, as stored, would be refused by ReadBounded.
void CheckStoredSize(std::uint64_t storedBytes);

// The slots both implementations share: write, delete, exists, rename and copy over
// the host's file operations, each made durable before it returns.
void WriteDurably(Framework::HostFile::IFileOpsInterface& fileOps, const std::string& path,
                  const std::string& content);
void RenameDurably(Framework::HostFile::IFileOpsInterface& fileOps, const std::string& source,
                   const std::string& target);
void CopyDurably(Framework::HostFile::IFileOpsInterface& fileOps, const std::string& source,
                 const std::string& target);

}  // namespace App::Utils
