#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "agent/commands/fileinfo/fileinforecord.h"
#include "agent/commands/fileinfo/fileinforeq.h"
#include "agent/commands/fileinfo/filemetacache.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/file/ifileopsinterface.h"

namespace QelApp::FileReqs {

// Fills record for the request's path. Never throws for a failing file
// operation: each failure becomes one message of the record's status.
void ComputeFileInfo(Framework::HostFile::IFileOpsInterface& fileOps,
                     Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                     QelApp::FileCache::FileMetaCache& cache, const FileInfoReqBase& request,
                     FileInfoRecord& record);

// The note that a file is larger than a fingerprint is computed for.
void AddFingerprintSkipped(App::Utils::ResponseStatus& status);

// Reads into record the file's attributes, and its owner, version details and signature
// where the record lacks them. Each failure becomes one message of its status.
void ReadFileDescription(Framework::HostFile::IFileOpsInterface& fileOps, const std::string& path,
                         FileInfoRecord& record);

// The record of a file whose file system did not answer in time, or, with another reason,
// of one not read for another cause of lateness.
FileInfoRecord LateFileInfo(const std::string& path,
                            const std::string& reason = QelApp::FileCache::kFileWorkLate);

// ComputeFileInfo on the user's file work: a file system that does not answer in time
// gives "Failed to check if file exists." with the reason that it did not answer.
void ComputeFileInfoBounded(Framework::HostFile::IFileOpsInterface& fileOps,
                            Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                            QelApp::FileCache::FileMetaCache& cache,
                            QelApp::FileCache::FileWorkUser user, const FileInfoReqBase& request,
                            FileInfoRecord& record);

// Adds the file keys of record (not its status) to output.
void FileInfoToJson(const FileInfoRecord& record, Poco::JSON::Object& output);

using FileInfoRecordMap = std::map<std::string, std::unique_ptr<FileInfoRecord>>;

// Adds "filesInfo": {"values": [file objects with "opStatus"], "count": n}.
void FilesInfoToJson(bool fpComputeSkipped, const FileInfoRecordMap& records,
                     Poco::JSON::Object& output);

// The file facts the query language reads.
struct FileQueryInfo {
    std::int64_t size = -1;
    std::unique_ptr<Framework::HostFile::FileTimes> times;
    std::unique_ptr<Framework::Crypto::Fingerprint> fingerprint;
};

// Throws "File does not exists." for a missing file; other failures pass through.
void GetFileFingerprintForQuery(Framework::HostFile::IFileOpsInterface& fileOps,
                                Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                                QelApp::FileCache::FileMetaCache& cache, const std::string& path,
                                const FingerprintFilter& filter, FileQueryInfo& info);
// The same, read through readPath, a path that reaches the very file at path (a running
// image held open); the cached fingerprint is kept under path.
void GetFileFingerprintForQuery(Framework::HostFile::IFileOpsInterface& fileOps,
                                Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                                QelApp::FileCache::FileMetaCache& cache, const std::string& path,
                                const std::string& readPath, const FingerprintFilter& filter,
                                FileQueryInfo& info);
void GetFileOwnerForQuery(Framework::HostFile::IFileOpsInterface& fileOps, const std::string& path,
                          std::unique_ptr<Framework::Platfrom::UserInfo>& owner);
void GetFileVersionForQuery(Framework::HostFile::IFileOpsInterface& fileOps,
                            const std::string& path,
                            std::unique_ptr<Framework::HostFile::FileVersionDetails>& details);

}  // namespace QelApp::FileReqs
