#pragma once

// The calls the layer makes to the host's file systems for a caller count as that caller's
// progress: whoever runs a file job on a thread points the thread's counter at the job's, and
// each call that answers (whatever its outcome) bumps it. A file system that answers slowly
// thus keeps its jobs going; one that stopped answering bumps nothing.

#include <atomic>
#include <cstdint>

namespace WinApi {

// The counter of the job running on this thread; none by default.
inline thread_local std::atomic<std::uint64_t>* t_fileCalls = nullptr;

// Called by the layer on the caller's thread once a host file call has answered.
inline void NoteFileCallAnswered() noexcept {
    if (auto* calls = t_fileCalls) calls->fetch_add(1, std::memory_order_relaxed);
}

// Passes a host call's result through, counting its answer: Answered(::stat(path, &st)).
template <typename Result>
Result Answered(Result result) noexcept {
    NoteFileCallAnswered();
    return result;
}

}  // namespace WinApi
