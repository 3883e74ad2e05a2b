#include "filelook.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "winapi/filecalls.h"

namespace WinApi::FileLook {

namespace {

// A helper with nothing to do for this long ends.
constexpr auto kIdleEnd = std::chrono::seconds(30);

}  // namespace

struct Look : std::enable_shared_from_this<Look> {
    std::function<void()> work;
    std::function<void()> answeredCall;  // for a look nobody waits on
    std::string mount;
    std::string path;
    std::chrono::steady_clock::time_point deadline;
    bool probe = false;       // let through while its mount had not answered
    bool eventPath = false;   // made for the events of every process
    bool dispatched = false;  // handed to the helpers (else waiting on its mount)
    bool started = false;
    bool answered = false;
    bool givenUp = false;
    std::condition_variable done;
};

namespace {

struct MountState {
    int givenUp = 0;        // looks given up on that have not answered
    bool refusing = false;  // a look was given up, and none has answered since
    bool probing = false;   // the look let through while refusing has neither answered nor
                            // been given up on
    int eventLooks = 0;     // looks for the event path that have not answered
    int dispatched = 0;     // looks handed to the helpers that have not answered
    std::deque<std::shared_ptr<Look>> waiting;  // behind those, in turn
};

// One lock for the queue, the helpers, every look's state and the keys: looks are few and
// short next to the work they do.
struct Pool {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::shared_ptr<Look>> queue;
    int alive = 0;
    int idle = 0;
    int stuck = 0;  // for tests
    std::unordered_map<std::string, MountState> mounts;
    std::unordered_map<std::string, int> stuckPaths;
};

Pool& ThePool() {
    static auto* pool = new Pool;  // outlives every helper
    return *pool;
}

thread_local bool onEventPath = false;

// Drops a mount's state once it holds nothing back (under the lock).
void ForgetIfClear(Pool& pool, const std::string& mount) {
    const auto state = pool.mounts.find(mount);
    if (state == pool.mounts.end()) return;
    const auto& m = state->second;
    if (m.givenUp <= 0 && !m.probing && m.eventLooks <= 0 && m.dispatched <= 0 &&
        m.waiting.empty()) {
        pool.mounts.erase(state);
    }
}

void Serve();

// Hands a look to the helpers, starting one when none is free (under the lock). False when
// no helper can take it: none is alive and none can be started.
bool Dispatch(Pool& pool, MountState& mount, const std::shared_ptr<Look>& look) {
    pool.queue.push_back(look);
    if (pool.queue.size() > static_cast<std::size_t>(pool.idle)) {
        try {
            std::thread(Serve).detach();
            ++pool.alive;
        } catch (const std::system_error&) {
            // A helper that is alive takes it in turn; with none, nobody would.
            if (pool.alive == 0) {
                pool.queue.pop_back();
                return false;
            }
        }
    } else {
        pool.work.notify_one();
    }
    look->dispatched = true;
    ++mount.dispatched;
    return true;
}

// A look leaves its mount's place among the helpers: the next one waiting there takes it
// (under the lock). A look that cannot be handed on fails as if given up.
void LeavePlace(Pool& pool, MountState& mount) {
    --mount.dispatched;
    while (!mount.waiting.empty() && mount.dispatched < kLooksPerMount) {
        auto next = std::move(mount.waiting.front());
        mount.waiting.pop_front();
        if (!Dispatch(pool, mount, next)) {
            next->givenUp = true;
            next->answeredCall = nullptr;
            if (next->probe) mount.probing = false;
            if (next->eventPath) --mount.eventLooks;
            next->done.notify_all();
        }
    }
}

// A started look has answered (under the lock).
void Answered(Pool& pool, Look& look) {
    look.answered = true;
    if (look.givenUp) {
        --pool.stuck;
        auto path = pool.stuckPaths.find(look.path);
        if (path != pool.stuckPaths.end() && --path->second <= 0) pool.stuckPaths.erase(path);
    }
    auto state = pool.mounts.find(look.mount);
    if (state == pool.mounts.end()) return;
    auto& mount = state->second;
    LeavePlace(pool, mount);
    if (look.givenUp) --mount.givenUp;
    // A probe given up on stopped probing then: a later one may be out by now.
    if (look.probe && !look.givenUp) mount.probing = false;
    if (look.eventPath) --mount.eventLooks;
    // The mount answers again, for every look but those of the event path, which wait for
    // their own looks there to answer.
    mount.refusing = false;
    ForgetIfClear(pool, look.mount);
}

// Gives up on a look that has not answered (under the lock).
void GiveUp(Pool& pool, const std::shared_ptr<Look>& look) {
    if (look->givenUp) return;
    look->givenUp = true;
    look->answeredCall = nullptr;
    if (!look->started) {
        // Still queued behind busy helpers: it never reached the file system.
        auto state = pool.mounts.find(look->mount);
        if (state == pool.mounts.end()) return;
        auto& mount = state->second;
        if (look->dispatched) {
            std::erase(pool.queue, look);
            LeavePlace(pool, mount);
        } else {
            std::erase(mount.waiting, look);
        }
        if (look->probe) mount.probing = false;
        if (look->eventPath) --mount.eventLooks;
        ForgetIfClear(pool, look->mount);
        return;
    }
    // Until it answers, that path and that mount fail at once, but for the next probe: a
    // probe given up on is one more look that did not answer, and still holds its place.
    ++pool.stuck;
    ++pool.stuckPaths[look->path];
    auto& mount = pool.mounts[look->mount];
    ++mount.givenUp;
    mount.refusing = true;
    if (look->probe) mount.probing = false;
}

void Serve() {
    ::pthread_setname_np(::pthread_self(), "qel-file-look");
    auto& pool = ThePool();
    std::unique_lock lock(pool.mutex);
    for (;;) {
        if (pool.queue.empty()) {
            ++pool.idle;
            const bool woken =
                pool.work.wait_for(lock, kIdleEnd, [&] { return !pool.queue.empty(); });
            --pool.idle;
            if (!woken) {
                --pool.alive;
                return;
            }
        }
        const auto look = std::move(pool.queue.front());
        pool.queue.pop_front();
        // Its caller gave up before it began: nothing was asked of the file system.
        if (look->givenUp) continue;
        look->started = true;
        lock.unlock();
        try {
            look->work();
        } catch (...) {
        }
        look->work = nullptr;  // what it owns goes with the helper's answer
        lock.lock();
        Answered(pool, *look);
        look->done.notify_all();
        if (auto call = std::move(look->answeredCall)) {
            look->answeredCall = nullptr;
            lock.unlock();
            try {
                call();
            } catch (...) {
            }
            lock.lock();
        }
    }
}

// Lets a look at hostPath through to a helper, or refuses it (nothing).
std::shared_ptr<Look> Admit(const std::string& hostPath, std::function<void()> work,
                            std::function<void()> answered) {
    auto look = std::make_shared<Look>();
    look->work = std::move(work);
    look->answeredCall = std::move(answered);
    look->mount = MountKeyOf(hostPath);
    look->path = hostPath;
    look->eventPath = onEventPath;
    auto& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    if (pool.stuckPaths.count(hostPath) != 0) return nullptr;
    auto state = pool.mounts.find(look->mount);
    if (look->eventPath) {
        // One bound per mount: none while one of theirs is out there or the mount refuses.
        if (state != pool.mounts.end() &&
            (state->second.eventLooks > 0 || state->second.refusing)) {
            return nullptr;
        }
    } else if (state != pool.mounts.end() && state->second.refusing) {
        // One look at a time finds out whether the mount answers again, unless every place
        // the mount has is held by a look that has not answered: none could start.
        if (state->second.probing || state->second.dispatched >= kLooksPerMount) return nullptr;
        look->probe = true;
    }
    if (state == pool.mounts.end()) state = pool.mounts.try_emplace(look->mount).first;
    auto& mount = state->second;
    look->deadline = std::chrono::steady_clock::now() + (look->probe ? kProbeWait : kLookWait);
    if (mount.dispatched >= kLooksPerMount) {
        mount.waiting.push_back(look);
    } else if (!Dispatch(pool, mount, look)) {
        ForgetIfClear(pool, look->mount);
        return nullptr;
    }
    if (look->probe) mount.probing = true;
    if (look->eventPath) ++mount.eventLooks;
    return look;
}

}  // namespace

EventPath::EventPath() {
    onEventPath = true;
}

EventPath::~EventPath() {
    onEventPath = false;
}

bool RunBounded(const std::string& hostPath, std::function<void()> work) {
    const auto look = Admit(hostPath, std::move(work), nullptr);
    if (!look) return false;
    auto& pool = ThePool();
    std::unique_lock lock(pool.mutex);
    if (look->done.wait_until(lock, look->deadline, [&] { return look->answered; })) {
        NoteFileCallAnswered();  // the caller's progress: its file system answered
        return true;
    }
    GiveUp(pool, look);
    return false;
}

std::shared_ptr<Look> StartBounded(const std::string& hostPath, std::function<void()> work,
                                   std::function<void()> answered) {
    return Admit(hostPath, std::move(work), std::move(answered));
}

LookState Settle(Look& look) {
    auto& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    if (look.answered) return LookState::Answered;
    if (look.givenUp) return LookState::GivenUp;
    if (std::chrono::steady_clock::now() < look.deadline) return LookState::Waiting;
    GiveUp(pool, look.shared_from_this());
    return LookState::GivenUp;
}

std::chrono::steady_clock::time_point DeadlineOf(const Look& look) {
    return look.deadline;
}

void Abandon(Look& look) {
    auto& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    look.answeredCall = nullptr;
    if (!look.answered && !look.givenUp) GiveUp(pool, look.shared_from_this());
}

int StuckLooks() {
    auto& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    return pool.stuck;
}

Cached InKernelCache(const std::string& hostPath, bool follow, struct stat* facts) {
    // Before 5.12 the kernel has no cached-only walk: only a helper may look.
    static std::atomic<bool> unsupported{false};
    if (unsupported.load(std::memory_order_relaxed)) return Cached::Unknown;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    how.resolve = RESOLVE_CACHED;
    const int fd =
        static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, hostPath.c_str(), &how, sizeof how));
    if (fd < 0) {
        // EAGAIN: a step of the walk needs the file system (not held, or to be checked).
        if (errno == ENOENT || errno == ENOTDIR) return Cached::Missing;
        if (errno == ENOSYS || errno == EINVAL || errno == E2BIG) {
            unsupported.store(true, std::memory_order_relaxed);
        }
        return Cached::Unknown;
    }
    if (facts == nullptr) {
        ::close(fd);
        return Cached::Found;
    }
    // The facts the kernel holds of the open file; no file system is asked.
    struct statx held {};
    const int got = ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &held);
    ::close(fd);
    if (got != 0) return Cached::Unknown;
    struct stat& out = *facts;
    out = {};
    out.st_dev = ::makedev(held.stx_dev_major, held.stx_dev_minor);
    out.st_ino = held.stx_ino;
    out.st_mode = held.stx_mode;
    out.st_nlink = held.stx_nlink;
    out.st_uid = held.stx_uid;
    out.st_gid = held.stx_gid;
    out.st_rdev = ::makedev(held.stx_rdev_major, held.stx_rdev_minor);
    out.st_size = static_cast<off_t>(held.stx_size);
    out.st_blksize = static_cast<blksize_t>(held.stx_blksize);
    out.st_blocks = static_cast<blkcnt_t>(held.stx_blocks);
    out.st_atim = {held.stx_atime.tv_sec, held.stx_atime.tv_nsec};
    out.st_mtim = {held.stx_mtime.tv_sec, held.stx_mtime.tv_nsec};
    out.st_ctim = {held.stx_ctime.tv_sec, held.stx_ctime.tv_nsec};
    return Cached::Found;
}

}  // namespace WinApi::FileLook
