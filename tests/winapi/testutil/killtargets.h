#pragma once

// Processes for the tree-kill tests: a three-level tree marked by the length its sleeps are
// given, and a process that cannot be stopped. Both are ended (by their own pids) and
// reaped when the object goes.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/winapi/testutil/helperprocess.h"
#include "tests/winapi/testutil/tempdir.h"

namespace TestUtil {

// The state letter of /proc/<pid>/stat; 0 when there is no such process.
inline char StateLetter(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The children of a process (of its main thread), as /proc lists them.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child; in >> child;) children.push_back(child);
    return children;
}

// sh -> (sh -> sleep, sleep), sleep: the sleeps run for `marker` seconds, which no other
// process of the host is given.
class SleepTree {
public:
    explicit SleepTree(const std::string& marker)
        : marker_(marker),
          top_({"sh", "-c",
                "sh -c 'sleep " + marker + " & sleep " + marker + " & wait' & sleep " + marker +
                    " & wait"}) {}
    ~SleepTree() {
        for (const pid_t pid : Members()) ::kill(pid, SIGKILL);
    }
    SleepTree(const SleepTree&) = delete;
    SleepTree& operator=(const SleepTree&) = delete;

    // Waits until the whole tree runs; the inner shell then has its pid.
    bool Started() {
        return WaitFor([&] {
            const auto inner = Pids("'^sh -c slee[p] " + marker_ + "'");
            if (inner.size() != 1 || Pids("'^slee[p] " + marker_ + "$'").size() != 3) return false;
            inner_ = inner[0];
            return true;
        });
    }
    pid_t pid() const { return top_.pid(); }
    pid_t inner() const { return inner_; }
    // The top was killed and every process below it has ended.
    bool Ended() {
        if (!WaitFor([&] { return StateLetter(top_.pid()) == 'Z'; })) return false;
        return WIFSIGNALED(top_.Reap()) && WaitFor([&] { return Members().empty(); });
    }

private:
    // Processes of the tree that have not ended ("slee[p]" keeps pgrep's own shell out).
    std::vector<pid_t> Members() const {
        auto members = Pids("'^slee[p] " + marker_ + "$'");
        for (const pid_t inner : Pids("'^sh -c slee[p] " + marker_ + "'")) members.push_back(inner);
        return members;
    }
    static std::vector<pid_t> Pids(const std::string& pattern) {
        std::istringstream rows(Run("pgrep -r R,S,D,T,t -f " + pattern));
        std::vector<pid_t> pids;
        for (pid_t pid; rows >> pid;) pids.push_back(pid);
        return pids;
    }

    const std::string marker_;
    HelperProcess top_;
    pid_t inner_ = 0;
};

// A process that waits in vfork for a child that sleeps without exec: the wait ends only
// with the child or a fatal signal, so SIGSTOP never halts it.
class VforkWaiter {
public:
    VforkWaiter() {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::vfork() == 0) {
                static const timespec kLong{600, 0};
                ::nanosleep(&kLong, nullptr);
                ::_exit(0);
            }
            ::_exit(0);
        }
    }
    ~VforkWaiter() {
        if (childFd_ >= 0) {
            ::syscall(SYS_pidfd_send_signal, childFd_, SIGKILL, nullptr, 0);
            ::close(childFd_);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    VforkWaiter(const VforkWaiter&) = delete;
    VforkWaiter& operator=(const VforkWaiter&) = delete;

    // Waits until the process waits in vfork; its child then has its pid.
    bool Waiting() {
        return pid_ > 0 && WaitFor([&] {
                   const auto children = ChildrenOf(pid_);
                   if (StateLetter(pid_) != 'D' || children.size() != 1) return false;
                   child_ = children[0];
                   if (childFd_ < 0)
                       childFd_ = static_cast<int>(::syscall(SYS_pidfd_open, child_, 0));
                   return childFd_ >= 0;
               });
    }
    pid_t pid() const { return pid_; }
    pid_t child() const { return child_; }
    // Killed, and its child ended too.
    bool Ended() {
        if (!WaitFor([&] { return StateLetter(pid_) == 'Z'; })) return false;
        int status = 0;
        const bool killed = ::waitpid(pid_, &status, 0) == pid_ && WIFSIGNALED(status);
        pid_ = -1;
        return killed && WaitFor([&] {
                   pollfd ended{childFd_, POLLIN, 0};
                   return ::poll(&ended, 1, 0) == 1;
               });
    }

private:
    pid_t pid_ = -1;
    pid_t child_ = 0;
    int childFd_ = -1;
};

}  // namespace TestUtil
