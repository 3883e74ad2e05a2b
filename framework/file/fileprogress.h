#pragma once

#include <atomic>
#include <cstdint>

namespace Framework::HostFile {

// A counter that the loops reading a file bump for each piece read, so that whoever waits
// for a file job on another thread can tell a slow file (it keeps reading) from a file
// system that stopped answering (nothing comes). One counter per thread, set by the one
// who runs the job; without one, a bump costs a test of a thread-local pointer.
inline thread_local std::atomic<std::uint64_t>* t_fileProgress = nullptr;

inline void NoteFileProgress() {
    if (auto* progress = t_fileProgress) progress->fetch_add(1, std::memory_order_relaxed);
}

// Sets this thread's counter for its life, and restores the one before.
class FileProgressScope {
public:
    explicit FileProgressScope(std::atomic<std::uint64_t>* progress) : previous_(t_fileProgress) {
        t_fileProgress = progress;
    }
    ~FileProgressScope() { t_fileProgress = previous_; }
    FileProgressScope(const FileProgressScope&) = delete;
    FileProgressScope& operator=(const FileProgressScope&) = delete;

private:
    std::atomic<std::uint64_t>* previous_;
};

}  // namespace Framework::HostFile
