#pragma once

// Looks at files that may never answer: a file system whose server has stopped (FUSE, a
// network mount) holds every call that reaches it, with no time-out of its own.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace WinApi::FileLook {

// How long a caller waits for one look.
constexpr auto kLookWait = std::chrono::seconds(2);
// Helpers that may be stuck at once; past that every look fails at once.
constexpr int kMaxStuck = 8;

// Runs `work` on a helper thread and waits for it at most kLookWait. False when it has not
// answered by then, at once while a look with the same key (the mount it reaches) that was
// given up on has not answered, or while kMaxStuck helpers are stuck. `work` outlives a
// caller that gave up on it: it must own what it uses.
bool RunBounded(const std::string& key, std::function<void()> work);

// As above, handing back what `work` found; nothing when it did not answer in time.
template <typename T>
std::optional<T> RunBounded(const std::string& key, std::function<T()> work) {
    auto result = std::make_shared<std::optional<T>>();
    // The result is read only once the helper has said it is done (RunBounded's wait
    // orders it); a helper that answers late writes to its own copy of the pointer.
    if (!RunBounded(key, [result, work = std::move(work)] { *result = work(); })) {
        return std::nullopt;
    }
    return std::move(*result);
}

// Looks given up on that have not answered yet (for tests).
int StuckLooks();

}  // namespace WinApi::FileLook

namespace WinApi {

// The mount point of the mount that holds hostPath (the longest mount point of
// /proc/self/mountinfo that names it or a folder above it, compared case-folded, as Windows
// paths come in any case) when its file system may not answer (FUSE, NFS, SMB, 9p, ceph,
// virtiofs, ...); empty otherwise. The table is looked at again at most every few
// milliseconds and read again only once the kernel reports a change; without such a mount
// the answer costs no lock and no system call.
std::string UnansweringMountOf(std::string_view hostPath);

}  // namespace WinApi
