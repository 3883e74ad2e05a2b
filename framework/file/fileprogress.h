#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "winapi/filecalls.h"

namespace Framework::HostFile {

// A read that its owner no longer wants: thrown at its next piece.
class FileReadCancelled : public std::runtime_error {
public:
    FileReadCancelled() : std::runtime_error("The file read was no longer wanted.") {}
};

// What the loops reading a file report to whoever runs the job on this thread: a counter
// bumped for each piece read (and, through the layer, each file call that answered), so
// that a slow file (it keeps reading) is told from a file system that stopped answering
// (nothing comes), and the owner's wish to stop.
struct FileJobMarks {
    std::atomic<std::uint64_t> progress{0};
    std::atomic<bool> cancelled{false};
};

// One per thread, set by the one who runs the job; without one, a bump costs a test of a
// thread-local pointer.
inline thread_local FileJobMarks* t_fileJob = nullptr;

// Called for each piece read; throws FileReadCancelled once the job is no longer wanted.
inline void NoteFileProgress() {
    auto* job = t_fileJob;
    if (job == nullptr) return;
    job->progress.fetch_add(1, std::memory_order_relaxed);
    if (job->cancelled.load(std::memory_order_relaxed)) throw FileReadCancelled();
}

// Sets this thread's marks for its life, and restores the ones before. Each call the layer
// makes to a file system for this thread and that answers counts as progress too: slow is
// not stuck.
class FileProgressScope {
public:
    explicit FileProgressScope(FileJobMarks* marks)
        : previous_(t_fileJob), previousCalls_(WinApi::t_fileCalls) {
        t_fileJob = marks;
        WinApi::t_fileCalls = marks != nullptr ? &marks->progress : nullptr;
    }
    ~FileProgressScope() {
        t_fileJob = previous_;
        WinApi::t_fileCalls = previousCalls_;
    }
    FileProgressScope(const FileProgressScope&) = delete;
    FileProgressScope& operator=(const FileProgressScope&) = delete;

private:
    FileJobMarks* previous_;
    std::atomic<std::uint64_t>* previousCalls_;
};

}  // namespace Framework::HostFile
