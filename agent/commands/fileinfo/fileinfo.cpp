#include "agent/commands/fileinfo/fileinfo.h"

#include <Poco/JSON/Array.h>

#include <limits>
#include <stdexcept>

#include "framework_app/records/sharedrecords.h"

namespace QelApp::FileReqs {

using App::Utils::AddStatusMessage;
using App::Utils::kMessageTypeError;
using App::Utils::kMessageTypeInformational;
using Framework::Crypto::Fingerprint;
using Framework::HostFile::FileTimes;
using QelApp::FileCache::FileMetaCache;
using QelApp::FileCache::FileStamp;

namespace {

constexpr const char* kAttributesFailed = "Failed to fetch file attributes information.";

// A cached fingerprint is trusted only for the very version of the file it was
// computed from: the stamp read before hashing must still hold afterwards.
// The entry is kept under path; the file is read through readPath (the same file).
class CacheProbe {
public:
    CacheProbe(FileMetaCache& cache, const std::string& path) : CacheProbe(cache, path, path) {}
    CacheProbe(FileMetaCache& cache, const std::string& path, const std::string& readPath)
        : cache_(cache), path_(path), readPath_(readPath) {}

    std::shared_ptr<const QelApp::FileCache::FileMetaEntry> Find(const FileTimes& times,
                                                                 std::int64_t size) {
        if (!Read(before_) || before_.size != size) return nullptr;
        usable_ = true;
        return cache_.Find(path_, times.created, times.lastWrite, times.lastAccess, size, before_);
    }

    // After hashing: whether the file stayed as it was and is old enough to cache.
    bool Confirm() {
        FileStamp after;
        return usable_ && Read(after) && after == before_ && cache_.StampOps().IsSettled(before_);
    }

    void Store(const Fingerprint& fingerprint, const FileTimes& times, std::int64_t size) {
        cache_.Update(path_,
                      QelApp::FileCache::MakeFileMetaEntry(fingerprint, times, size, before_));
    }

private:
    bool Read(FileStamp& stamp) {
        try {
            return cache_.StampOps().ReadStamp(readPath_, stamp);
        } catch (const std::exception&) {
            return false;
        }
    }

    FileMetaCache& cache_;
    const std::string& path_;
    const std::string& readPath_;
    FileStamp before_;
    bool usable_ = false;
};

std::uint64_t OnePast(std::uint64_t limit) {
    return limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
}

void AddText(Poco::JSON::Object& object, const char* key,
             const std::unique_ptr<std::string>& text) {
    if (text) object.set(key, *text);
}

void VersionDetailsToJson(const Framework::HostFile::FileVersionDetails& details,
                          Poco::JSON::Object& output) {
    Poco::JSON::Object::Ptr file = new Poco::JSON::Object;
    AddText(*file, "originalName", details.OriginalFilename);
    AddText(*file, "internalName", details.InternalName);
    AddText(*file, "version", details.FileVersion);
    AddText(*file, "description", details.FileDescription);
    AddText(*file, "comment", details.Comments);
    Poco::JSON::Object::Ptr product = new Poco::JSON::Object;
    AddText(*product, "name", details.ProductName);
    AddText(*product, "version", details.ProductVersion);
    Poco::JSON::Object::Ptr company = new Poco::JSON::Object;
    AddText(*company, "name", details.CompanyName);
    AddText(*company, "copyright", details.LegalCopyright);
    AddText(*company, "trademarks", details.LegalTrademarks);
    if (file->size() == 0 && product->size() == 0 && company->size() == 0) return;
    Poco::JSON::Object::Ptr version = new Poco::JSON::Object;
    if (file->size() > 0) version->set("file", file);
    if (product->size() > 0) version->set("product", product);
    if (company->size() > 0) version->set("company", company);
    output.set("versionDetails", version);
}

}  // namespace

void AddFingerprintSkipped(App::Utils::ResponseStatus& status) {
    AddStatusMessage(status, kMessageTypeInformational, "File fingerprint computation is skipped.",
                     "File size is more than allowed size for fingerprint computation.");
}

void ReadFileDescription(Framework::HostFile::IFileOpsInterface& fileOps, const std::string& path,
                         FileInfoRecord& record) {
    try {
        record.attributes = fileOps.GetFileAttributeFlags(path);
    } catch (const std::exception& e) {
        AddStatusMessage(record.status, kMessageTypeError, kAttributesFailed, e.what());
    }
    if (!record.owner) {
        try {
            record.owner = fileOps.GetFileOwner(path);
        } catch (const std::exception& e) {
            AddStatusMessage(record.status, kMessageTypeError,
                             "Failed to fetch file owner information.", e.what());
        }
    }
    if (!record.versionDetails) {
        try {
            Framework::HostFile::FileVersionDetails details;
            if (fileOps.GetFileVersionDetails(path, details)) {
                record.versionDetails = std::move(details);
            }
        } catch (const std::exception& e) {
            AddStatusMessage(record.status, kMessageTypeError, kAttributesFailed, e.what());
        }
    }
    if (!record.signatureStatus) {
        try {
            record.signatureStatus = static_cast<std::int32_t>(fileOps.VerifyFileSignature(path));
        } catch (const std::exception& e) {
            AddStatusMessage(record.status, kMessageTypeError, kAttributesFailed, e.what());
        }
    }
}

void ComputeFileInfo(Framework::HostFile::IFileOpsInterface& fileOps,
                     Framework::Crypto::ICryptoOpsInterface& cryptoOps, FileMetaCache& cache,
                     const FileInfoReqBase& request, FileInfoRecord& record) {
    record.path = request.path;
    record.file = App::Utils::PathFileName(request.path);
    record.exists = true;

    try {
        if (!fileOps.CheckFileExists(request.path)) {
            AddStatusMessage(record.status, kMessageTypeError, "File does not exist.");
            record.exists = false;
            return;
        }
    } catch (const std::exception& e) {
        AddStatusMessage(record.status, kMessageTypeError, "Failed to check if file exists.",
                         e.what());
        record.exists = false;
        return;
    }

    if (!request.computeFP) {
        AddStatusMessage(record.status, kMessageTypeInformational,
                         "File fingerprint computation is skipped as per user request.");
    }

    bool sizeRead = false;
    try {
        record.size = fileOps.GetFileSizeBytes(request.path);
        sizeRead = true;
    } catch (const std::exception& e) {
        AddStatusMessage(record.status, kMessageTypeError, "Failed to fetch file size information.",
                         e.what());
    }

    FileTimes times;
    bool timesRead = false;
    try {
        times = fileOps.GetFileTimes(request.path);
        record.times = times;
        timesRead = true;
    } catch (const std::exception& e) {
        AddStatusMessage(record.status, kMessageTypeError, kAttributesFailed, e.what());
    }

    CacheProbe probe(cache, request.path);
    bool storeFingerprint = false;
    if (record.size >= 0 && request.computeFP) {
        if (static_cast<std::uint64_t>(record.size) > request.fpMaxSize) {
            AddFingerprintSkipped(record.status);
        } else {
            std::optional<Fingerprint> fingerprint;
            bool fromCache = false;
            if (sizeRead && timesRead) {
                if (auto entry = probe.Find(times, record.size)) {
                    fingerprint = entry->fingerprint;
                    fromCache = true;
                }
            }
            if (!fingerprint) {
                try {
                    fingerprint = cryptoOps.GetFileMd5UpTo(request.path, request.fingerprintKind,
                                                           request.fpMaxSize);
                    if (!fingerprint) AddFingerprintSkipped(record.status);
                } catch (const std::exception& e) {
                    AddStatusMessage(record.status, kMessageTypeError,
                                     "Failed to compute fingerprint for the file.", e.what());
                }
            }
            if (fingerprint && App::Utils::IsFingerprintValid(*fingerprint)) {
                record.fingerprint = *fingerprint;
                storeFingerprint = sizeRead && timesRead && !fromCache && probe.Confirm();
            }
        }
    }

    ReadFileDescription(fileOps, request.path, record);

    if (record.size >= 0 && request.upload) {
        constexpr const char* kUploadSkipped = "File upload is skipped.";
        constexpr const char* kUploadTooLarge =
            "File size is more than allowed size for file upload.";
        if (static_cast<std::uint64_t>(record.size) > request.maxSize) {
            AddStatusMessage(record.status, kMessageTypeError, kUploadSkipped, kUploadTooLarge);
        } else {
            try {
                // One byte past the limit tells a file that reads more than its size said.
                const std::string content =
                    fileOps.ReadFileHead(request.path, OnePast(request.maxSize));
                if (content.size() > request.maxSize) {
                    AddStatusMessage(record.status, kMessageTypeError, kUploadSkipped,
                                     kUploadTooLarge);
                } else {
                    record.content =
                        cryptoOps.EncodeText(Framework::Crypto::kTextEncodingBase64, content);
                    record.contentPresent = true;
                }
            } catch (const std::exception& e) {
                AddStatusMessage(record.status, kMessageTypeError,
                                 "Failed to fetch file contents for file upload.", e.what());
            }
        }
    }

    if (storeFingerprint) {
        probe.Store(*record.fingerprint, times, record.size);
    }
}

void ComputeFileInfoBounded(Framework::HostFile::IFileOpsInterface& fileOps,
                            Framework::Crypto::ICryptoOpsInterface& cryptoOps, FileMetaCache& cache,
                            QelApp::FileCache::FileWorkUser user, const FileInfoReqBase& request,
                            FileInfoRecord& record) {
    try {
        // The operations and the cache live as long as the agent; the request is copied.
        record = cache.Work(user).Run(
            QelApp::FileCache::PlaceOfPath(request.path), [&fileOps, &cryptoOps, &cache, request] {
                FileInfoRecord computed;
                ComputeFileInfo(fileOps, cryptoOps, cache, request, computed);
                return computed;
            });
    } catch (const QelApp::FileCache::FileWorkLate&) {
        record = LateFileInfo(request.path);
    }
}

FileInfoRecord LateFileInfo(const std::string& path, const std::string& reason) {
    FileInfoRecord record;
    record.path = path;
    record.file = App::Utils::PathFileName(path);
    AddStatusMessage(record.status, kMessageTypeError, "Failed to check if file exists.", reason);
    return record;
}

void FileInfoToJson(const FileInfoRecord& record, Poco::JSON::Object& output) {
    output.set("path", record.path);
    output.set("file", record.file);
    if (record.size >= 0) {
        Poco::JSON::Object::Ptr size = new Poco::JSON::Object;
        size->set("size", record.size);
        output.set("size", size);
    }
    if (record.fingerprint) {
        App::Utils::FingerprintToJson(*record.fingerprint, output);
    }
    if (record.attributes) {
        const bool hidden = (*record.attributes & Framework::HostFile::kFileAttrHidden) != 0;
        const bool readOnly = (*record.attributes & Framework::HostFile::kFileAttrReadOnly) != 0;
        if (hidden || readOnly) {
            Poco::JSON::Object::Ptr attributes = new Poco::JSON::Object;
            if (hidden) attributes->set("hidden", true);
            if (readOnly) attributes->set("readonly", true);
            output.set("attributes", attributes);
        }
    }
    if (record.times) {
        Poco::JSON::Object::Ptr times = new Poco::JSON::Object;
        times->set("created", record.times->created);
        times->set("lastWrite", record.times->lastWrite);
        times->set("lastAccess", record.times->lastAccess);
        output.set("times", times);
    }
    if (record.owner) {
        Poco::JSON::Object::Ptr owner = new Poco::JSON::Object;
        App::Utils::UserInfoToJson(*record.owner, *owner);
        Poco::JSON::Object::Ptr security = new Poco::JSON::Object;
        security->set("owner", owner);
        output.set("security", security);
    }
    if (record.versionDetails) {
        VersionDetailsToJson(*record.versionDetails, output);
    }
    if (record.signatureStatus) {
        Poco::JSON::Object::Ptr signature = new Poco::JSON::Object;
        signature->set("status", TrustStatusToString(*record.signatureStatus));
        output.set("signature", signature);
    }
    if (record.contentPresent) {
        output.set("fileContent", record.content);
    }
}

void FilesInfoToJson(bool fpComputeSkipped, const FileInfoRecordMap& records,
                     Poco::JSON::Object& output) {
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
    for (const auto& [path, record] : records) {
        if (!record) continue;
        Poco::JSON::Object::Ptr file = new Poco::JSON::Object;
        FileInfoToJson(*record, *file);
        Poco::JSON::Object::Ptr opStatus = new Poco::JSON::Object;
        App::Utils::StatusToJson(record->status, *opStatus);
        file->set("opStatus", opStatus);
        values->add(file);
    }
    Poco::JSON::Object::Ptr filesInfo = new Poco::JSON::Object;
    filesInfo->set("values", values);
    filesInfo->set("count", static_cast<std::uint64_t>(values->size()));
    if (fpComputeSkipped) filesInfo->set("fpComputeSkipped", true);
    output.set("filesInfo", filesInfo);
}

void GetFileFingerprintForQuery(Framework::HostFile::IFileOpsInterface& fileOps,
                                Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                                FileMetaCache& cache, const std::string& path,
                                const FingerprintFilter& filter, FileQueryInfo& info) {
    GetFileFingerprintForQuery(fileOps, cryptoOps, cache, path, path, filter, info);
}

void GetFileFingerprintForQuery(Framework::HostFile::IFileOpsInterface& fileOps,
                                Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                                FileMetaCache& cache, const std::string& path,
                                const std::string& readPath, const FingerprintFilter& filter,
                                FileQueryInfo& info) {
    // A file held open (readPath reaches it, not its path) exists: its facts are read at once.
    if (readPath == path && !fileOps.CheckFileExists(readPath)) {
        throw std::runtime_error("File does not exists.");
    }
    FileTimes times;
    info.size = fileOps.GetFileSizeAndTimes(readPath, times);
    info.times = std::make_unique<FileTimes>(times);

    Fingerprint fingerprint;  // hash type 9999: none
    if (info.size >= 0 && static_cast<std::uint64_t>(info.size) <= filter.fpMaxSize) {
        CacheProbe probe(cache, path, readPath);
        if (auto entry = probe.Find(times, info.size)) {
            fingerprint = entry->fingerprint;
        } else {
            const auto computed =
                cryptoOps.GetFileMd5UpTo(readPath, filter.fingerprintKind, filter.fpMaxSize);
            if (computed) fingerprint = *computed;
            if (App::Utils::IsFingerprintValid(fingerprint) && probe.Confirm()) {
                probe.Store(fingerprint, times, info.size);
            }
        }
    }
    info.fingerprint = std::make_unique<Fingerprint>(fingerprint);
}

void GetFileOwnerForQuery(Framework::HostFile::IFileOpsInterface& fileOps, const std::string& path,
                          std::unique_ptr<Framework::Platfrom::UserInfo>& owner) {
    owner = std::make_unique<Framework::Platfrom::UserInfo>(fileOps.GetFileOwner(path));
}

void GetFileVersionForQuery(Framework::HostFile::IFileOpsInterface& fileOps,
                            const std::string& path,
                            std::unique_ptr<Framework::HostFile::FileVersionDetails>& details) {
    auto read = std::make_unique<Framework::HostFile::FileVersionDetails>();
    if (fileOps.GetFileVersionDetails(path, *read)) {
        details = std::move(read);
    }
}

}  // namespace QelApp::FileReqs
