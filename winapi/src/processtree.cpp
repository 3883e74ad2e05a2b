#include "processtree.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "processobject.h"
#include "procfs.h"
#include "winapi/processes.h"
#include "winapi/utf.h"

extern char** environ;

namespace WinApi {

namespace {

using Clock = std::chrono::steady_clock;

struct Member {
    pid_t pid;
    int pidfd;
    std::uint64_t startTicks;
    int depth;
    bool root;  // named by the request
};

// Opens a pidfd on the process that has this pid and start time, or -1.
int OpenExact(pid_t pid, std::uint64_t startTicks) {
    const int fd = ProcFs::PidfdOpen(pid);
    if (fd < 0) return -1;
    const auto now = ReadProcessStartTicks(pid);
    if (!now || *now != startTicks) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True once the process can no longer run: stopped, dead, or gone.
bool IsHalted(const Member& member) {
    if (ProcFs::PidfdEnded(member.pidfd)) return true;
    std::string text;
    if (!ProcFs::ReadFile("/proc/" + std::to_string(member.pid) + "/stat", text)) return true;
    const auto stat = ProcFs::ParseStat(text);
    return !stat || stat->startTicks != member.startTicks || stat->state == 'T' ||
           stat->state == 't' || stat->state == 'Z' || stat->state == 'X';
}

// Waits, bounded, until every member is halted; a process stuck in the kernel is left
// behind after the bound and killed all the same.
void WaitUntilHalted(const std::vector<Member>& members, Clock::time_point deadline) {
    for (const auto& member : members) {
        while (!IsHalted(member) && Clock::now() < deadline) {
            const timespec pause{0, 1000000};
            ::nanosleep(&pause, nullptr);
        }
    }
}

// PF_KTHREAD of the kernel's process flags.
constexpr std::uint64_t kKernelThreadFlag = 0x00200000;

struct ProcessLink {
    pid_t pid;
    std::int64_t ppid;
    std::uint64_t startTicks;
    std::uint64_t flags;
};

std::vector<ProcessLink> ReadLinks() {
    std::vector<ProcessLink> links;
    std::string text;
    for (const pid_t pid : ProcFs::ListProcessIds()) {
        if (!ProcFs::ReadFile("/proc/" + std::to_string(pid) + "/stat", text)) continue;
        if (const auto stat = ProcFs::ParseStat(text)) {
            links.push_back({pid, stat->ppid, stat->startTicks, stat->flags});
        }
    }
    return links;
}

int RunShell(const std::string& command) {
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    // The shell keeps only the standard handles.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Signals the agent ignores (SIGPIPE) or blocks are the default again in the shell.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigfillset(&defaults);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, "/bin/sh", &actions, &attributes,
                                      const_cast<char* const*>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The caller's ancestors, nearest first.
std::vector<pid_t> Ancestors() {
    std::vector<pid_t> chain;
    std::string text;
    pid_t pid = ::getppid();
    // Bounded: a chain read while processes exit could name a loop.
    while (pid > 0 && chain.size() < 4096) {
        chain.push_back(pid);
        if (!ProcFs::ReadFile("/proc/" + std::to_string(pid) + "/stat", text)) break;
        const auto stat = ProcFs::ParseStat(text);
        if (!stat || stat->ppid <= 0 || stat->ppid > INT32_MAX) break;
        pid = static_cast<pid_t>(stat->ppid);
    }
    return chain;
}

bool IsProtected(pid_t pid, std::uint64_t flags, const std::vector<pid_t>& ancestors) {
    return pid <= 1 || pid == ::getpid() || (flags & kKernelThreadFlag) != 0 ||
           std::find(ancestors.begin(), ancestors.end(), pid) != ancestors.end();
}

}  // namespace

bool IsProtectedProcess(pid_t pid, const ProcFs::Stat& stat) {
    if (pid <= 1 || pid == ::getpid() || (stat.flags & kKernelThreadFlag) != 0) return true;
    const auto ancestors = Ancestors();
    return std::find(ancestors.begin(), ancestors.end(), pid) != ancestors.end();
}

std::optional<TaskKillRequest> ParseTaskKill(const std::vector<std::string>& args) {
    TaskKillRequest request;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string word = args[i];
        for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (word == "/f") {
            request.force = true;
        } else if (word == "/t") {
            request.tree = true;
        } else if (word == "/pid" && i + 1 < args.size()) {
            const std::string& number = args[++i];
            if (number.empty() || number.size() > 10 ||
                !std::all_of(number.begin(), number.end(),
                             [](char c) { return c >= '0' && c <= '9'; })) {
                return std::nullopt;
            }
            const unsigned long value = std::stoul(number);
            if (value > INT32_MAX) return std::nullopt;
            request.roots.push_back({static_cast<pid_t>(value), std::nullopt});
        } else {
            return std::nullopt;
        }
    }
    if (request.roots.empty()) return std::nullopt;
    for (auto& root : request.roots) root.startTicks = PinnedStartTicks(root.pid);
    return request;
}

namespace {

// Judges one root; a root that may be ended joins `members` (once). kTaskKillDone when it
// may be ended.
int AddRoot(const TaskKillRoot& root, const std::vector<pid_t>& ancestors,
            std::vector<Member>& members) {
    // Windows refuses pid 0 (the idle process); the caller never ends itself, its
    // ancestors, init or a kernel thread this way.
    if (root.pid <= 1 || root.pid == ::getpid()) return kTaskKillRefused;
    if (std::find(ancestors.begin(), ancestors.end(), root.pid) != ancestors.end())
        return kTaskKillRefused;
    const auto stat = ProcFs::ReadStat(root.pid);
    // A pid pinned by an open handle whose process has ended names no process now.
    if (!stat || (root.startTicks && stat->startTicks != *root.startTicks))
        return kTaskKillNotFound;
    if (IsProtected(root.pid, stat->flags, ancestors)) return kTaskKillRefused;
    const bool known = std::any_of(members.begin(), members.end(), [&](const Member& m) {
        return m.pid == root.pid && m.startTicks == stat->startTicks;
    });
    if (known) return kTaskKillDone;
    const int fd = OpenExact(root.pid, stat->startTicks);
    if (fd < 0) return kTaskKillNotFound;
    members.push_back({root.pid, fd, stat->startTicks, 0, true});
    return kTaskKillDone;
}

// Stops the members and, round by round, every descendant of theirs, all within the one
// deadline; the descendants found join `members`.
void HaltTrees(std::vector<Member>& members, const std::vector<pid_t>& ancestors) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (const auto& member : members) ProcFs::PidfdSendSignal(member.pidfd, SIGSTOP);
    // Every round adds the children of the members found so far, stopped; once the
    // members are all halted, none can start another, so a round that finds nobody new
    // has found the whole of every tree. The caller's own children are never members.
    // Past the deadline the rounds go on, each waiting only briefly: a member that cannot
    // halt (waiting in vfork, or in the kernel) starts nobody meanwhile, and what the
    // others started is still found, at every depth.
    constexpr auto kLateRoundWait = std::chrono::milliseconds(20);
    constexpr int kLateRounds = 64;
    for (int late = 0; late < kLateRounds;) {
        std::vector<Member> added;
        const auto now = Clock::now();
        if (now >= deadline) ++late;
        WaitUntilHalted(members, now < deadline ? deadline : now + kLateRoundWait);
        std::map<pid_t, const Member*> parents;
        std::set<std::pair<pid_t, std::uint64_t>> known;
        for (const auto& member : members) {
            if (!ProcFs::PidfdEnded(member.pidfd)) parents[member.pid] = &member;
            known.insert({member.pid, member.startTicks});
        }
        for (const auto& link : ReadLinks()) {
            const auto parent = parents.find(static_cast<pid_t>(link.ppid));
            if (parent == parents.end() || IsProtected(link.pid, link.flags, ancestors) ||
                known.count({link.pid, link.startTicks}) != 0) {
                continue;
            }
            const int fd = OpenExact(link.pid, link.startTicks);
            if (fd < 0) continue;
            ProcFs::PidfdSendSignal(fd, SIGSTOP);
            added.push_back({link.pid, fd, link.startTicks, parent->second->depth + 1, false});
        }
        if (added.empty()) break;
        members.insert(members.end(), added.begin(), added.end());
    }
}

}  // namespace

int RunTaskKill(const TaskKillRequest& request) {
    const auto ancestors = Ancestors();
    std::vector<Member> members;
    bool refused = false;
    bool notFound = false;
    for (const auto& root : request.roots) {
        const int verdict = AddRoot(root, ancestors, members);
        refused = refused || verdict == kTaskKillRefused;
        notFound = notFound || verdict == kTaskKillNotFound;
    }
    if (request.tree && !members.empty()) HaltTrees(members, ancestors);

    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.depth > b.depth; });
    for (const auto& member : members) {
        if (ProcFs::PidfdSendSignal(member.pidfd, request.force ? SIGKILL : SIGTERM) != 0 &&
            member.root && errno == EPERM) {
            refused = true;
        }
    }
    // A stopped process handles SIGTERM only once it runs again, and none is left stopped.
    if (request.tree) {
        for (const auto& member : members) ProcFs::PidfdSendSignal(member.pidfd, SIGCONT);
    }
    for (const auto& member : members) ::close(member.pidfd);
    if (refused) return kTaskKillRefused;
    return notFound ? kTaskKillNotFound : kTaskKillDone;
}

int _wsystem(const WCHAR* command) {
    if (command == nullptr) return 1;
    const std::string text = Utf16To8(command);
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (!words.empty()) {
        std::string program = words[0];
        for (auto& c : program) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (program == "taskkill" || program == "taskkill.exe") {
            if (const auto request = ParseTaskKill({words.begin() + 1, words.end()}))
                return RunTaskKill(*request);
        }
    }
    return RunShell(text);
}

}  // namespace WinApi
