/*
 * Holds fingerprints of files by path, with the times, size and stamp they were taken at, and owns
 * a separate job pool for each of the cache's three users. Find hands back a path's entry only
 * while the file's facts still match it, Update replaces the entry outright, and both hold the
 * mutex. Work routes each user to its own pool, and SetWarning gives one warning callback to all
 * three.
 */
#include "agent/commands/fileinfo/filemetacache.h"

namespace QelApp::FileCache {

std::shared_ptr<const FileMetaEntry> MakeFileMetaEntry(
    const Framework::Crypto::Fingerprint& fingerprint, const Framework::HostFile::FileTimes& times,
    std::int64_t size, const FileStamp& stamp) {
    auto entry = std::make_shared<FileMetaEntry>();
    entry->fingerprint = fingerprint;
    entry->created = times.created;
    entry->lastWrite = times.lastWrite;
    entry->lastAccess = times.lastAccess;
    entry->size = size;
    entry->stamp = stamp;
    return entry;
}

FileMetaCache::FileMetaCache() : FileMetaCache(MakeHostFileStampOps()) {}

namespace {

// Keeps every other option as given, but limits each file system of the dumps to 2 bounded and 1
// whole job slot.
FileWorkOptions DumpsWork(FileWorkOptions options) {
    options.bounded = 2;
    options.whole = 1;
    return options;
}

}  // namespace

FileMetaCache::FileMetaCache(std::shared_ptr<IFileStampOps> stampOps, FileWorkOptions options)
    : stampOps_(std::move(stampOps)),
      processControlWork_(std::make_unique<FileWork>(options)),
      policiesWork_(std::make_unique<FileWork>(options)),
      dumpsWork_(std::make_unique<FileWork>(DumpsWork(options))) {}

FileWork& FileMetaCache::Work(FileWorkUser user) {
    switch (user) {
        case FileWorkUser::ProcessControl:
            return *processControlWork_;
        case FileWorkUser::Policies:
            return *policiesWork_;
        case FileWorkUser::Dumps:
            // Dumps, and any value outside the three named users, fall through to the dumps pool,
            // so a pool is always returned.
            break;
    }
    return *dumpsWork_;
}

void FileMetaCache::SetWarning(const FileWork::Warn& warn) {
    for (auto* work : {processControlWork_.get(), policiesWork_.get(), dumpsWork_.get()}) {
        work->SetWarning(warn);
    }
}

std::shared_ptr<const FileMetaEntry> FileMetaCache::Find(const std::string& path,
                                                         std::int64_t created,
                                                         std::int64_t lastWrite, std::int64_t,
                                                         std::int64_t size,
                                                         const FileStamp& stamp) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = entries_.find(path);
    if (it == entries_.end()) return nullptr;
    const FileMetaEntry& entry = *it->second;
    // A mismatch on any compared field returns null but leaves the stale entry stored until an
    // Update for the path overwrites it.
    if (entry.created != created || entry.lastWrite != lastWrite || entry.size != size ||
        !(entry.stamp == stamp)) {
        return nullptr;
    }
    return it->second;
}

void FileMetaCache::Update(const std::string& path, std::shared_ptr<const FileMetaEntry> entry) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Callers still holding the old entry's shared pointer keep it alive after the replacement.
    entries_[path] = std::move(entry);
}

std::size_t FileMetaCache::EntryCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace QelApp::FileCache
