/*
 * Bounds and makes durable every configuration-file read and write; both file-ops classes route
 * through these helpers, so plain and encrypted files share one size limit and one write path. A
 * read fetches at most one byte past the bound. A write is flushed and its size checked
 * afterwards. A rename or copy reaches the disk before it returns.
 */
#include "framework_app/configfiles/configfilesfileops.h"

#include <cstdint>
#include <stdexcept>

#include "framework_app/configfiles/diskflush.h"

namespace App::Utils {

namespace {

std::string TooLarge(const std::string& size) {
    // Gives the bound in MiB: 16 << 20 shifted back by 20 is 16.
    return "The file is larger than the " + std::to_string(kMaxConfigFileBytes >> 20) +
           " MiB a configuration file may have" + size + "; it is not read.";
}

}  // namespace

void CheckStoredSize(std::uint64_t storedBytes) {
    if (storedBytes > kMaxConfigFileBytes) {
        throw ConfigFileTooLarge("The text would be stored as " + std::to_string(storedBytes) +
                                 " bytes, more than the " +
                                 std::to_string(kMaxConfigFileBytes >> 20) +
                                 " MiB a configuration file may have; it is not written.");
    }
}

std::string ReadBounded(Framework::HostFile::IFileOpsInterface& fileOps, const std::string& path) {
    // If the size query fails, the -1 stays and passes the check below, so the read itself
    // decides.
    std::int64_t size = -1;
    try {
        size = fileOps.GetFileSizeBytes(path);
    } catch (const std::exception&) {
        // The read below fails with its own reason, or finds the bound.
    }
    if (size > static_cast<std::int64_t>(kMaxConfigFileBytes))
        throw ConfigFileTooLarge(TooLarge(" (" + std::to_string(size) + " bytes)"));
    // Reading one byte past the bound tells a file of exactly 16 MiB, which is accepted, from a
    // larger one, without reading the rest.
    std::string content = fileOps.ReadFileHead(path, kMaxConfigFileBytes + 1);
    if (content.size() > kMaxConfigFileBytes) throw ConfigFileTooLarge(TooLarge(""));
    return content;
}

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
    // Goes through ReadBounded, so the bytes are copied as stored, not decrypted. A source over
    // the bound raises ConfigFileTooLarge before the target is touched.
    WriteDurably(fileOps, target, ReadBounded(fileOps, source));
}

ConfigFilesFileOps::ConfigFilesFileOps(Framework::HostFile::IFileOpsInterface* fileOps)
    : fileOps(fileOps) {}

std::string ConfigFilesFileOps::ReadFile(const std::string& path) {
    return ReadBounded(*fileOps, path);
}

void ConfigFilesFileOps::WriteFile(const std::string& path, const std::string& text) {
    // The text is stored as it is, so its own size is the stored size.
    CheckStoredSize(text.size());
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
