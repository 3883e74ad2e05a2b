#include "framework_app/configfiles/configfilesfileops.h"

#include <cstdint>
#include <stdexcept>

#include "framework_app/configfiles/diskflush.h"

namespace App::Utils {

void WriteDurably(Framework::HostFile::IFileOpsInterface& fileOps, const std::string& path,
                  const std::string& content) {
    fileOps.WriteTextFile(path, content);
    FlushFileToDisk(path);
    // A stream's last buffered write can fail unreported (a full disk); a short file
    // must not go on to replace a good one.
    if (fileOps.GetFileSizeBytes(path) != static_cast<std::int64_t>(content.size())) {
        throw std::runtime_error("Failed to write data to the file.");
    }
}

void RenameDurably(Framework::HostFile::IFileOpsInterface& /*fileOps*/, const std::string& source,
                   const std::string& target) {
    MoveFileToDisk(source, target);
}

void CopyDurably(Framework::HostFile::IFileOpsInterface& fileOps, const std::string& source,
                 const std::string& target) {
    WriteDurably(fileOps, target, fileOps.ReadTextFile(source));
}

ConfigFilesFileOps::ConfigFilesFileOps(Framework::HostFile::IFileOpsInterface* fileOps)
    : fileOps(fileOps) {}

std::string ConfigFilesFileOps::ReadFile(const std::string& path) {
    return fileOps->ReadTextFile(path);
}

void ConfigFilesFileOps::WriteFile(const std::string& path, const std::string& text) {
    WriteDurably(*fileOps, path, text);
}

void ConfigFilesFileOps::DeleteFile(const std::string& path) {
    fileOps->RemovePath(path);
}

bool ConfigFilesFileOps::FileExists(const std::string& path) {
    return fileOps->CheckFileExists(path);
}

void ConfigFilesFileOps::RenameFile(const std::string& source, const std::string& target) {
    RenameDurably(*fileOps, source, target);
}

void ConfigFilesFileOps::CopyFile(const std::string& source, const std::string& target) {
    CopyDurably(*fileOps, source, target);
}

}  // namespace App::Utils
