/*
 * Runs one detached background thread for clean-up that must wait for other processes: it reaps
 * the layer's watched children, removes delete-on-close files once no one holds them, and removes
 * job cgroups once they are empty. Watch, DeleteWhenReleased and RemoveCgroupWhenEmpty first try
 * the work at once where they can. Anything left goes into the shared State under its mutex, and
 * StartLocked creates the thread on first use and signals its eventfd so the next poll includes
 * the new entry. Loop polls the eventfd and every pidfd, stores each ended child's code in its
 * ChildExit, and retries pending files and cgroups every 200 ms while any remain. A separate table
 * of tracked delete-on-close files, hooked to atexit, removes those files and all still-pending
 * ones when the registering process exits.
 */
#include "reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "exittimes.h"
#include "processobject.h"
#include "procfs.h"

namespace WinApi::Reaper {

namespace {

// A watched child. pidfd is the reaper's own duplicate, closed by the loop once the child is
// reaped. exit may be null, and then the child is only collected.
struct Child {
    pid_t pid;
    int pidfd;
    std::shared_ptr<ChildExit> exit;  // dropped once reaped
};

// A file to remove, with the device and inode it had when queued. Another file may later be put at
// the same path, so every removal first checks that the path still names this pair.
struct PendingFile {
    std::string path;
    dev_t dev;
    ino_t ino;
};

// Work shared between the callers and the loop thread, all guarded by mutex. wake is the eventfd
// that interrupts the loop's poll; started records that the eventfd and thread exist.
struct State {
    std::mutex mutex;
    std::vector<Child> children;
    std::vector<PendingFile> files;
    std::vector<std::string> cgroups;
    int wake = -1;
    bool started = false;
};

State& Shared() {
    static State* state = new State;  // the thread outlives static destructors
    return *state;
}

// A child killed by signal n reads as exit code 128 + n; the signal is kept beside it.
void SetEnd(ChildExit& record, int status) {
    // Example: a child killed by SIGKILL (9) records 137 with signal 9, and a status that is
    // neither an exit nor a signal records 1.
    if (WIFEXITED(status)) {
        record.Set(static_cast<DWORD>(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
        record.Set(128u + static_cast<DWORD>(WTERMSIG(status)),
                   static_cast<DWORD>(WTERMSIG(status)));
    } else {
        record.Set(1);
    }
}

// True when the child is gone (reaped here or by someone else). Its code is kept before it
// is collected: once its pid is gone, the code is known.
bool Reap(const Child& child) {
    // WNOWAIT reads the end without collecting it, so the code is stored while the pid still
    // exists. For a signal end, si_status holds the signal number, giving 128 + n as in SetEnd.
    if (child.exit != nullptr) {
        siginfo_t info{};
        int seen;
        do {
            seen =
                ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (seen < 0 && errno == EINTR);
        if (seen == 0 && info.si_pid == child.pid) {
            const auto status = static_cast<DWORD>(info.si_status);
            if (info.si_code == CLD_EXITED) {
                child.exit->Set(status);
            } else {
                child.exit->Set(128u + status, status);
            }
        }
    }
    int status = 0;
    pid_t got;
    // Collects the child. A result of 0 means it still runs. A result of -1 (for example ECHILD
    // once another waiter took it) counts as gone, keeping whatever code was read above.
    do {
        got = ::waitpid(child.pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    if (got == child.pid && child.exit != nullptr) SetEnd(*child.exit, status);
    return true;
}

// True when the file is gone or no longer held by any other description.
bool TryDelete(const PendingFile& file) {
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // Running out of descriptors, or an interrupt, is temporary, so the file is tried again later.
    // Any other failure, such as ENOENT when the file is already gone, ends the wait.
    if (fd < 0) return errno != EINTR && errno != EMFILE && errno != ENFILE;
    struct stat st {};
    bool done = true;
    // A different file at the path counts as done without being removed, because the queued file
    // can no longer be reached by this name.
    if (::fstat(fd, &st) == 0 && st.st_dev == file.dev && st.st_ino == file.ino) {
        // The exclusive lock succeeds only once no other description holds its shared lock. The
        // lock is released by the close below.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(file.path.c_str());
        } else {
            done = false;
        }
    }
    ::close(fd);
    return done;
}

// Removes the file only while its path still names the same file.
void UnlinkIfSame(const PendingFile& file) {
    struct stat st {};
    // lstat compares a symbolic link put at the path itself, not the file it points to.
    if (::lstat(file.path.c_str(), &st) == 0 && st.st_dev == file.dev && st.st_ino == file.ino)
        ::unlink(file.path.c_str());
}

struct OpenFiles {
    std::mutex mutex;
    std::map<const void*, PendingFile> files;
    bool hooked = false;
    pid_t process = 0;  // a forked copy that calls exit leaves the files alone
};

OpenFiles& Open() {
    static OpenFiles* files = new OpenFiles;  // used by the exit hook, after static destructors
    return *files;
}

void RemoveAtExit() {
    std::vector<PendingFile> files;
    {
        auto& open = Open();
        std::lock_guard lock(open.mutex);
        // Only the process that registered the hook removes files. A forked copy inherits the
        // handler and the table, but it returns here.
        if (open.process != ::getpid()) return;
        for (const auto& [owner, file] : open.files) files.push_back(file);
        open.files.clear();
    }
    {
        auto& state = Shared();
        std::lock_guard lock(state.mutex);
        // Both lists are emptied under their own locks, taken one after the other, so a file is
        // not handed to UnlinkIfSame twice.
        files.insert(files.end(), state.files.begin(), state.files.end());
        state.files.clear();
    }
    for (const auto& file : files) UnlinkIfSame(file);
}

bool TryRemoveCgroup(const std::string& path) {
    // rmdir fails while the cgroup still holds processes. ENOENT means it is already gone, which
    // counts as removed.
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

void Loop() {
    auto& state = Shared();
    std::vector<pollfd> fds;
    for (;;) {
        bool pending;
        {
            std::lock_guard lock(state.mutex);
            fds.clear();
            // Index 0 is always the eventfd, so entries from 1 on are pidfds. The set is rebuilt
            // each round to take in children added meanwhile.
            fds.push_back({state.wake, POLLIN, 0});
            for (const auto& child : state.children) fds.push_back({child.pidfd, POLLIN, 0});
            pending = !state.files.empty() || !state.cgroups.empty();
        }
        // Files and cgroups wait on processes outside the layer's view: look again often.
        const int ready = ::poll(fds.data(), fds.size(), pending ? 200 : -1);
        if (ready < 0 && errno != EINTR) continue;
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t value = 0;
            // Reading resets the eventfd's counter, so several StartLocked writes cost one wake.
            [[maybe_unused]] auto got = ::read(state.wake, &value, sizeof value);
        }
        std::vector<Child> ended;
        {
            std::lock_guard lock(state.mutex);
            // A pidfd turns readable when its process ends. The child is found again by its
            // descriptor, since the list may have changed while the lock was released.
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                for (auto it = state.children.begin(); it != state.children.end(); ++it) {
                    if (it->pidfd == fds[i].fd) {
                        ended.push_back(*it);
                        state.children.erase(it);
                        break;
                    }
                }
            }
        }
        std::vector<Child> running;
        // Its pidfd has just told of its end: when it ended, unless the connector says more
        // exactly.
        const std::uint64_t endedAt = ProcFs::BootNsToFileTime(ProcFs::BootNsNow());
        for (const auto& child : ended) {
            // A child that waitpid still reports as running is put back in the list and polled
            // again.
            if (Reap(child)) {
                if (child.exit != nullptr) {
                    // One endedAt, read before reaping, serves every child ended in this round,
                    // together with the start ticks held in its record.
                    ExitTimes::NoteReaped(child.pid, child.exit->startTicks, endedAt);
                }
                ::close(child.pidfd);
            } else {
                running.push_back(child);
            }
        }
        // Files stay listed while they are tried, so that the removal at exit still sees
        // those this thread is busy with.
        std::vector<PendingFile> files;
        std::vector<std::string> cgroups;
        {
            std::lock_guard lock(state.mutex);
            state.children.insert(state.children.end(), running.begin(), running.end());
            files = state.files;
            // Cgroups are taken out of the list instead of copied; those still busy are put back
            // after the attempt.
            cgroups.swap(state.cgroups);
        }
        std::vector<PendingFile> doneFiles;
        for (const auto& file : files) {
            if (TryDelete(file)) doneFiles.push_back(file);
        }
        std::vector<std::string> keepCgroups;
        for (const auto& cgroup : cgroups) {
            if (!TryRemoveCgroup(cgroup)) keepCgroups.push_back(cgroup);
        }
        if (!doneFiles.empty() || !keepCgroups.empty()) {
            std::lock_guard lock(state.mutex);
            auto& listed = state.files;
            for (const auto& done : doneFiles) {
                // Each finished file is removed from the list by device, inode and path, so
                // entries queued while the lock was released stay.
                const auto it =
                    std::find_if(listed.begin(), listed.end(), [&](const PendingFile& f) {
                        return f.dev == done.dev && f.ino == done.ino && f.path == done.path;
                    });
                if (it != listed.end()) listed.erase(it);
            }
            state.cgroups.insert(state.cgroups.end(), keepCgroups.begin(), keepCgroups.end());
        }
    }
}

// Called with the mutex held.
void StartLocked(State& state) {
    if (!state.started) {
        // Created once, together with the thread. The thread's first lock waits until the caller
        // releases the mutex.
        state.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        state.started = true;
        std::thread(Loop).detach();
    }
    const std::uint64_t one = 1;
    // Each call wakes the loop, so its next poll includes the entry just added and, for files and
    // cgroups, uses the 200 ms timeout.
    [[maybe_unused]] auto written = ::write(state.wake, &one, sizeof one);
}

}  // namespace

bool Watch(pid_t pid, int pidfd, std::shared_ptr<ChildExit> exit) {
    // The duplicate is at descriptor 3 or above with close-on-exec set, so the caller keeps and
    // closes its own pidfd, and programs exec'd later do not inherit this one.
    const int copy = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return false;
    auto& state = Shared();
    std::lock_guard lock(state.mutex);
    state.children.push_back({pid, copy, std::move(exit)});
    StartLocked(state);
    return true;
}

void UnlinkIfOpened(const std::string& hostPath, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) UnlinkIfSame(PendingFile{hostPath, st.st_dev, st.st_ino});
}

void DeleteWhenReleased(const std::string& hostPath, int fd) {
    struct stat st {};
    // The device and inode are read before the close. If fstat fails, nothing is queued and the
    // file stays.
    const bool known = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!known) return;
    const PendingFile file{hostPath, st.st_dev, st.st_ino};
    if (TryDelete(file)) return;
    auto& state = Shared();
    std::lock_guard lock(state.mutex);
    state.files.push_back(file);
    StartLocked(state);
}

void TrackDeleteOnClose(const void* owner, const std::string& hostPath, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    auto& open = Open();
    std::lock_guard lock(open.mutex);
    // If atexit fails, hooked stays false, and the next call tries again and records the pid
    // again.
    if (!open.hooked) {
        open.process = ::getpid();
        open.hooked = std::atexit(RemoveAtExit) == 0;
    }
    // A second file for the same owner replaces the first one in the table.
    open.files[owner] = PendingFile{hostPath, st.st_dev, st.st_ino};
}

void ForgetDeleteOnClose(const void* owner) {
    auto& open = Open();
    std::lock_guard lock(open.mutex);
    // The file is only forgotten here, never removed.
    open.files.erase(owner);
}

void RemoveCgroupWhenEmpty(const std::string& path) {
    if (TryRemoveCgroup(path)) return;
    auto& state = Shared();
    std::lock_guard lock(state.mutex);
    state.cgroups.push_back(path);
    StartLocked(state);
}

}  // namespace WinApi::Reaper
