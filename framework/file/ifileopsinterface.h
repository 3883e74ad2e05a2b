#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/platform/userinfo.h"

namespace Framework::HostFile {

// Seconds since 1970-01-01 00:00 UTC; -1 when the system reported no time.
struct FileTimes {
    std::int64_t created = -1;
    std::int64_t lastWrite = -1;
    std::int64_t lastAccess = -1;
};

// Bits of GetFileAttributeFlags.
constexpr std::uint64_t kFileAttrHidden = 0x01;
constexpr std::uint64_t kFileAttrReadOnly = 0x02;
constexpr std::uint64_t kFileAttrCompressed = 0x04;
constexpr std::uint64_t kFileAttrEncrypted = 0x08;
constexpr std::uint64_t kFileAttrTemporary = 0x10;
constexpr std::uint64_t kFileAttrDirectory = 0x20;

// What tells one version of a file from another: its times in nanoseconds since
// 1970-01-01 UTC (created 0 when unknown), its size and its identity on its volume.
struct FileStamp {
    std::int64_t createdNs = 0;
    std::int64_t lastWriteNs = 0;
    std::int64_t changeNs = 0;
    std::int64_t size = -1;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const FileStamp&) const = default;
};

// Values of a version resource; null when the resource does not hold one.
struct FileVersionDetails {
    std::unique_ptr<std::string> FileVersion;
    std::unique_ptr<std::string> FileDescription;
    std::unique_ptr<std::string> InternalName;
    std::unique_ptr<std::string> OriginalFilename;
    std::unique_ptr<std::string> ProductName;
    std::unique_ptr<std::string> ProductVersion;
    std::unique_ptr<std::string> Comments;
    std::unique_ptr<std::string> CompanyName;
    std::unique_ptr<std::string> LegalCopyright;
    std::unique_ptr<std::string> LegalTrademarks;
    std::unique_ptr<std::string> PrivateBuild;
    std::unique_ptr<std::string> SpecialBuild;
};

enum class SignatureStatus : std::int32_t {
    Valid = 0,
    Trusted = 1,
    Invalid = 2,
    Missing = 3,
    Distrusted = 4,
    Untrusted = 5,
};

struct FileSignerInfo {
    std::string signerName;
    std::string issuerName;
    std::string serialNumber;
    std::string thumbprint;
};

// Files and directories of the host. Paths and texts are UTF-8.
class IFileOpsInterface {
public:
    virtual ~IFileOpsInterface() = default;

    virtual std::string ReadTextFile(const std::string& path) = 0;
    // At most maxBytes bytes from the file's start.
    virtual std::string ReadFileHead(const std::string& path, std::uint64_t maxBytes) = 0;
    virtual void WriteTextFile(const std::string& path, const std::string& content) = 0;
    virtual bool CheckFileExists(const std::string& path) = 0;
    virtual bool CheckDirectoryExists(const std::string& path) = 0;
    virtual bool CreateDir(const std::string& path) = 0;
    virtual bool RemovePath(const std::string& path) = 0;
    virtual std::uint64_t RemoveAllPaths(const std::string& path) = 0;
    virtual bool CreateDirectories(const std::string& path) = 0;
    virtual void RenamePath(const std::string& source, const std::string& target) = 0;
    virtual FileTimes GetFileTimes(const std::string& path) = 0;
    virtual std::int64_t GetFileSizeBytes(const std::string& path) = 0;
    // The size and the times of a file read together, where one look gives both; else one
    // after the other.
    virtual std::int64_t GetFileSizeAndTimes(const std::string& path, FileTimes& times) {
        const std::int64_t size = GetFileSizeBytes(path);
        times = GetFileTimes(path);
        return size;
    }
    // False when the file cannot be examined.
    virtual bool ReadFileStamp(const std::string& path, FileStamp& stamp) = 0;
    virtual std::uint64_t GetFileAttributeFlags(const std::string& path) = 0;
    virtual bool GetFileVersionDetails(const std::string& path, FileVersionDetails& details) = 0;
    virtual SignatureStatus VerifyFileSignature(const std::string& path) = 0;
    virtual FileSignerInfo GetFileSignerInfo(const std::string& path) = 0;
    virtual Framework::Platfrom::UserInfo GetFileOwner(const std::string& path) = 0;
    virtual void NormalizeSeparators(std::string& path) = 0;
    virtual std::string GetTempFolder() = 0;
    virtual std::string GetTempFilePath(const std::string& fileName) = 0;
};

}  // namespace Framework::HostFile
