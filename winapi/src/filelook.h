#pragma once

// Looks at files that may never answer: a file system whose server has stopped (FUSE, a
// network mount, or any mount stacked on one, such as an overlay or a loop device over a
// network file) holds every call that reaches it, with no time-out of its own. Whatever the
// mount's type, a look is answered from what the kernel already holds, or on a helper thread
// waited for a bounded time.

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace WinApi::FileLook {

// How long a caller waits for one look.
constexpr auto kLookWait = std::chrono::seconds(2);
// How long a caller waits for the one look let through to a mount that has not answered.
constexpr auto kProbeWait = std::chrono::milliseconds(500);
// Looks at one mount on helpers at once, answering or not; later ones wait their turn. A
// mount that does not answer holds at most these helpers, whatever other mounts do.
constexpr int kLooksPerMount = 8;

// Runs `work`, a look at hostPath, on a helper thread and waits for it at most kLookWait.
// False when it has not answered by then, or at once: while a look at the same path given up
// on has not answered, or while the mount that holds the path (by its identity, whatever its
// type) has not answered since a look there was given up. Then one look at a time is let
// through, waited for kProbeWait, unless kLooksPerMount looks there have not answered; its
// answer, or that of any look there, opens the mount again, and once it is given up on the
// next look is let through (never one at a path given up on). No look at one mount is refused
// or held back for what another mount does. On a thread that serves every process's events
// (see EventPath) none is let through for one at a time, and a mount stays shut while a look
// made on such a thread there has not answered, whatever other looks there answer. `work`
// outlives a caller that gave up on it: it must own what it uses.
bool RunBounded(const std::string& hostPath, std::function<void()> work);

// As above, handing back what `work` found; nothing when it did not answer in time.
template <typename T>
std::optional<T> RunBounded(const std::string& hostPath, std::function<T()> work) {
    auto result = std::make_shared<std::optional<T>>();
    // The result is read only once the helper has said it is done (RunBounded's wait
    // orders it); a helper that answers late writes to its own copy of the pointer.
    if (!RunBounded(hostPath, [result, work = std::move(work)] { *result = work(); })) {
        return std::nullopt;
    }
    return std::move(*result);
}

// Marks the constructing thread, while the object lives, as one that serves the events of
// every process: a mount where a look made on such a thread did not answer in time costs
// those events one bound, then refuses their looks at once until that look answers. Also
// at most one of their looks at a time reaches a mount, and none while the mount refuses
// the looks of other threads.
class EventPath {
public:
    EventPath();
    ~EventPath();
    EventPath(const EventPath&) = delete;
    EventPath& operator=(const EventPath&) = delete;
};

// A look started without a caller waiting for it.
struct Look;
enum class LookState { Waiting, Answered, GivenUp };

// Starts `work`, a look at hostPath, on a helper as RunBounded would, but returns at once;
// `answered` is called on the helper once it answers, unless abandoned before. Nothing when
// it is refused at once (as RunBounded would refuse it on this thread).
std::shared_ptr<Look> StartBounded(const std::string& hostPath, std::function<void()> work,
                                   std::function<void()> answered);
// Whether it has answered; once kLookWait has passed since it started, it is given up on (its
// path and mount are then held back as after RunBounded).
LookState Settle(Look& look);
// When Settle gives it up at the latest.
std::chrono::steady_clock::time_point DeadlineOf(const Look& look);
// Nobody waits for it any more: given up on unless it has answered, and `answered` dropped.
void Abandon(Look& look);

// Looks given up on that have not answered yet (for tests).
int StuckLooks();

// What the kernel already holds of the file at hostPath: the path walked only through
// entries it holds and trusts without asking any file system, and the facts as it holds
// them when `facts` is given.
enum class Cached { Found, Missing, Unknown };
Cached InKernelCache(const std::string& hostPath, bool follow, struct stat* facts = nullptr);

}  // namespace WinApi::FileLook

namespace WinApi {

// The identity of the mount that holds hostPath (the longest mount point of
// /proc/self/mountinfo that names it or a folder above it, compared case-folded, as Windows
// paths come in any case): its mount id and device, whatever its type. The table is looked
// at again at most every few milliseconds and read again only once the kernel reports a
// change. The path itself when the table cannot be read.
std::string MountKeyOf(std::string_view hostPath);

}  // namespace WinApi
