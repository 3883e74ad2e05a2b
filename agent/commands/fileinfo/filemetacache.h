#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/commands/fileinfo/filework.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/file/ifileopsinterface.h"

namespace QelApp::FileCache {

// What identifies one version of a file beyond its whole-second times: the
// full-resolution times, and on this host the device, inode and change time.
// A rewrite that keeps the size and puts the times back still moves the change time.
using FileStamp = Framework::HostFile::FileStamp;

class IFileStampOps {
public:
    virtual ~IFileStampOps() = default;
    // False when the file cannot be examined.
    virtual bool ReadStamp(const std::string& path, FileStamp& stamp) = 0;
    // False while the file changed too recently for its times to tell a later
    // change apart (file-system clocks tick coarsely); such files are not cached.
    virtual bool IsSettled(const FileStamp& stamp) = 0;
};

// Stamps from the file system behind the agent's Windows paths. A change within
// settleSeconds of the reading leaves the stamp unsettled.
std::shared_ptr<IFileStampOps> MakeHostFileStampOps(int settleSeconds = 2);

// One cached fingerprint; never changed once made.
struct FileMetaEntry {
    Framework::Crypto::Fingerprint fingerprint;
    std::int64_t created = -1;
    std::int64_t lastWrite = -1;
    std::int64_t lastAccess = -1;
    std::int64_t size = -1;
    FileStamp stamp;
};

std::shared_ptr<const FileMetaEntry> MakeFileMetaEntry(
    const Framework::Crypto::Fingerprint& fingerprint, const Framework::HostFile::FileTimes& times,
    std::int64_t size, const FileStamp& stamp);

// Who runs file jobs: each has helpers of its own, so that none waits behind another's
// slow or stuck files.
enum class FileWorkUser { ProcessControl, Policies, Dumps };

// Fingerprints of files by path (compared as plain text). Shared between threads;
// the map is locked only inside Find and Update. Entries are replaced, never removed.
class FileMetaCache {
public:
    FileMetaCache();
    // The dumps take at most 2 jobs of a file system at once; the others are as given.
    explicit FileMetaCache(std::shared_ptr<IFileStampOps> stampOps,
                           FileWorkOptions options = FileWorkOptions());

    // The path's entry when its creation and last-write times, size and stamp all
    // equal the ones given (the last-access time is not compared), else null.
    std::shared_ptr<const FileMetaEntry> Find(const std::string& path, std::int64_t created,
                                              std::int64_t lastWrite, std::int64_t lastAccess,
                                              std::int64_t size, const FileStamp& stamp);
    void Update(const std::string& path, std::shared_ptr<const FileMetaEntry> entry);

    IFileStampOps& StampOps() { return *stampOps_; }
    // Where the users of the cache run their file jobs.
    FileWork& Work(FileWorkUser user);
    void SetWarning(const FileWork::Warn& warn);
    std::size_t EntryCount();

private:
    std::shared_ptr<IFileStampOps> stampOps_;
    std::unique_ptr<FileWork> processControlWork_;
    std::unique_ptr<FileWork> policiesWork_;
    std::unique_ptr<FileWork> dumpsWork_;
    std::map<std::string, std::shared_ptr<const FileMetaEntry>> entries_;
    std::recursive_mutex mutex_;
};

}  // namespace QelApp::FileCache
