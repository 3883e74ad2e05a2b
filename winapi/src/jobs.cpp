#include "winapi/jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "childlaunch.h"
#include "processobject.h"
#include "reaper.h"
#include "winapi/faults.h"

namespace WinApi {

namespace {

bool WriteText(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// The agent's own cgroup v2 directory, from /proc/self/cgroup ("0::/path") and the
// cgroup2 mount of /proc/self/mountinfo; nothing on a host without one.
std::optional<std::string> OwnCgroupDirectory() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    std::optional<std::string> relative;
    while (std::getline(cgroups, line)) {
        if (line.rfind("0::", 0) == 0) relative = line.substr(3);
    }
    if (!relative || relative->find("..") != std::string::npos) return std::nullopt;
    std::ifstream mounts("/proc/self/mountinfo");
    while (std::getline(mounts, line)) {
        const auto dash = line.find(" - cgroup2 ");
        if (dash == std::string::npos) continue;
        // Fields: id parent major:minor root mount-point ...
        std::vector<std::string> fields;
        std::size_t start = 0;
        while (fields.size() < 5) {
            const auto space = line.find(' ', start);
            if (space == std::string::npos) break;
            fields.push_back(line.substr(start, space - start));
            start = space + 1;
        }
        if (fields.size() < 5 || fields[3] != "/") continue;
        std::string dir = fields[4] + (*relative == "/" ? "" : *relative);
        if (::access((dir + "/cgroup.procs").c_str(), W_OK) != 0) return std::nullopt;
        return dir;
    }
    return std::nullopt;
}

constexpr const char* kJobPrefix = "qel-job-";

// The inode of the agent's pid namespace (/proc/self/ns/pid reads "pid:[N]"), or 0.
// Pids mean something only within their namespace; two agents in containers that share
// the cgroup tree may have the same pid.
unsigned long long OwnPidNamespace() {
    char link[64] = {};
    const ssize_t got = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
    unsigned long long inode = 0;
    int end = 0;
    if (got <= 0 || std::sscanf(link, "pid:[%llu]%n", &inode, &end) != 1 ||
        end != static_cast<int>(got)) {
        return 0;
    }
    return inode;
}

// Kills and removes the job cgroups that an earlier run of the agent left behind. A job
// is named by its owner's pid namespace, pid and start time: only a job of this namespace
// whose owner is gone is killed. Another namespace's job (or one named otherwise) is
// only removed once empty, as its owner may be alive where this agent cannot see it.
void RemoveStaleJobs(const std::string& base, unsigned long long ownNamespace) {
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr) return;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(kJobPrefix, 0) != 0) continue;
        const std::string path = base + "/" + name;
        unsigned long long pidNamespace = 0;
        unsigned long pid = 0;
        unsigned long long ticks = 0;
        unsigned long sequence = 0;
        int end = 0;
        const char* numbers = name.c_str() + std::strlen(kJobPrefix);
        const bool ours = std::sscanf(numbers, "ns%llu-%lu-%llu-%lu%n", &pidNamespace, &pid, &ticks,
                                      &sequence, &end) == 4 &&
                          numbers[end] == '\0' && ownNamespace != 0 && pidNamespace == ownNamespace;
        if (!ours) {
            ::rmdir(path.c_str());  // fails while the job has processes
            continue;
        }
        const auto ownerTicks = ReadProcessStartTicks(static_cast<pid_t>(pid));
        if (ownerTicks && *ownerTicks == ticks) continue;
        WriteText(path + "/cgroup.kill", "1");
        Reaper::RemoveCgroupWhenEmpty(path);
    }
    ::closedir(dir);
}

struct CgroupHome {
    std::mutex mutex;
    bool probed = false;
    std::optional<std::string> base;
    // qel-job-ns<pid namespace>-<pid>-<start ticks>-: the letters keep agents that named
    // jobs qel-job-<pid>-<start ticks>-<n> from taking the namespace for a pid.
    std::string prefix;
    unsigned long next = 0;
};

CgroupHome& Home() {
    static CgroupHome* home = new CgroupHome;
    return *home;
}

// A new, empty cgroup for one job, or nothing when the host does not let the layer
// create one (then the job falls back to a process group).
std::optional<std::string> CreateJobCgroup() {
    // A fault here makes the job use the process-group fallback.
    if (Faults::Check("JobCgroup")) return std::nullopt;
    auto& home = Home();
    std::lock_guard lock(home.mutex);
    if (!home.probed) {
        home.probed = true;
        home.base = OwnCgroupDirectory();
        if (home.base) {
            const pid_t self = ::getpid();
            const unsigned long long pidNamespace = OwnPidNamespace();
            home.prefix = std::string(kJobPrefix) + "ns" + std::to_string(pidNamespace) + "-" +
                          std::to_string(self) + "-" +
                          std::to_string(ReadProcessStartTicks(self).value_or(0)) + "-";
            RemoveStaleJobs(*home.base, pidNamespace);
        }
    }
    if (!home.base) return std::nullopt;
    const std::string path = *home.base + "/" + home.prefix + std::to_string(home.next++);
    if (::mkdir(path.c_str(), 0755) != 0) return std::nullopt;
    if (::access((path + "/cgroup.kill").c_str(), W_OK) != 0) {
        // Without cgroup.kill (kernels before 5.14) the group cannot be killed at once.
        ::rmdir(path.c_str());
        home.base.reset();
        return std::nullopt;
    }
    return path;
}

// After a cgroup refused a process: later jobs use the process-group fallback.
void GiveUpCgroups() {
    auto& home = Home();
    std::lock_guard lock(home.mutex);
    home.base.reset();
}

bool HasEnded(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

class JobObject : public HandleObject {
public:
    JobObject() = default;
    JobObject(const JobObject&) = delete;
    JobObject& operator=(const JobObject&) = delete;
    ~JobObject() override;

    HandleKind Kind() const override { return HandleKind::Job; }

    void Kill() {
        if (!cgroup.empty()) WriteText(cgroup + "/cgroup.kill", "1");
        if (group > 0) ::kill(-group, SIGKILL);
        // Members that left the group or the cgroup are still reached by their pidfds.
        for (const int fd : members) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    }

    std::mutex mutex;
    bool killOnClose = false;
    std::string cgroup;  // empty: the process-group fallback
    bool cgroupTried = false;
    pid_t group = 0;
    std::vector<int> members;  // pidfds of the assigned processes
};

// The kill-on-close jobs still open. When the agent ends normally its handles are closed,
// as Windows closes a process's handles when it exits, so no job outlives it (with or
// without cgroups).
struct OpenJobs {
    std::mutex mutex;
    std::set<JobObject*> jobs;
    pid_t owner = 0;  // the process that registered the exit hook, not a fork of it
};

OpenJobs& KillOnCloseJobs() {
    static OpenJobs* open = new OpenJobs;
    return *open;
}

// What ends the open jobs, gathered before the fork: the killer makes system calls only.
struct JobKill {
    std::vector<std::string> cgroups;
    std::vector<std::string> killFiles;  // cgroup.kill of each
    std::vector<pid_t> groups;
    std::vector<int> members;  // pidfds
    std::vector<int> kept;     // the descriptors the killer keeps, ascending
};

bool IsKept(const std::vector<int>& kept, long fd) {
    return std::binary_search(kept.begin(), kept.end(), fd);
}

// Closes the descriptors that are not kept, one by one: as /proc/self/fd lists them,
// else every number below the descriptor limit. System calls only: the killer is a fork
// of an agent that has other threads.
void CloseOneByOne(const std::vector<int>& kept) {
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // The listing goes by descriptor number, so closing the ones listed skips none.
        alignas(8) char buffer[4096];
        long got;
        while ((got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
            for (long at = 0; at + 19 < got;) {
                // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
                unsigned short length = 0;
                std::memcpy(&length, buffer + at + 16, sizeof length);
                if (length < 20 || at + length > got) break;
                const char* name = buffer + at + 19;
                long fd = 0;
                bool number = name[0] != '\0';
                for (const char* c = name; c < buffer + at + length && *c != '\0'; ++c) {
                    number = number && *c >= '0' && *c <= '9';
                    if (number) fd = fd * 10 + (*c - '0');
                    number = number && fd <= INT_MAX;
                }
                if (number && fd != dir && !IsKept(kept, fd)) ::close(static_cast<int>(fd));
                at += length;
            }
        }
        ::close(dir);
        return;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // No more than the kernel's default ceiling of descriptors per process.
    const long last = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    for (long fd = 0; fd < last; ++fd) {
        if (!IsKept(kept, fd)) ::close(static_cast<int>(fd));
    }
}

// Keeps only `kept` (ascending) open: close_range where the kernel has it and lets the
// process use it (5.9 on, and no seccomp profile refusing it), else one by one.
void CloseAllBut(const std::vector<int>& kept) {
    unsigned int next = 0;
    for (const int fd : kept) {
        if (static_cast<unsigned int>(fd) > next &&
            ::syscall(SYS_close_range, next, fd - 1, 0) != 0) {
            CloseOneByOne(kept);
            return;
        }
        next = static_cast<unsigned int>(fd) + 1;
    }
    if (::syscall(SYS_close_range, next, ~0U, 0) != 0) CloseOneByOne(kept);
}

// `lifeline` is the read end of a pipe whose write end, `agentEnd`, only the agent
// holds once the killer has closed its copy.
[[noreturn]] void RunKiller(const JobKill& kill, int lifeline, int agentEnd) {
    ::close(agentEnd);
    CloseAllBut(kill.kept);
    // End-of-file once the agent is gone.
    char byte = 0;
    while (::read(lifeline, &byte, 1) < 0 && errno == EINTR) {
    }
    for (const auto& file : kill.killFiles) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            [[maybe_unused]] const auto written = ::write(fd, "1", 1);
            ::close(fd);
        }
    }
    for (const pid_t group : kill.groups) ::kill(-group, SIGKILL);
    for (const int fd : kill.members) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    // The emptied cgroups go too (their processes take a moment to leave them).
    for (const auto& cgroup : kill.cgroups) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (::rmdir(cgroup.c_str()) == 0 || errno != EBUSY) break;
            const timespec pause{0, 10000000};
            ::nanosleep(&pause, nullptr);
        }
    }
    ::_exit(0);
}

// The jobs are killed once the agent is gone, by a process of their own: killed from
// within, they would wake the agent's threads that wait for them while the agent ends.
void KillOpenJobsAtExit() {
    auto& open = KillOnCloseJobs();
    std::lock_guard lock(open.mutex);
    if (open.owner != ::getpid() || open.jobs.empty()) return;
    JobKill kill;
    for (JobObject* job : open.jobs) {
        std::lock_guard jobLock(job->mutex);
        if (!job->cgroup.empty()) kill.cgroups.push_back(job->cgroup);
        if (job->group > 0) kill.groups.push_back(job->group);
        kill.members.insert(kill.members.end(), job->members.begin(), job->members.end());
    }
    for (const auto& cgroup : kill.cgroups) kill.killFiles.push_back(cgroup + "/cgroup.kill");
    // The write end is close-on-exec and stays open until this process is gone.
    int lifeline[2] = {-1, -1};
    if (::pipe2(lifeline, O_CLOEXEC) == 0) {
        kill.kept = kill.members;
        kill.kept.push_back(lifeline[0]);
        std::sort(kill.kept.begin(), kill.kept.end());
    }
    const pid_t killer = lifeline[0] >= 0 ? ::fork() : -1;
    if (killer == 0) RunKiller(kill, lifeline[0], lifeline[1]);
    if (lifeline[0] >= 0) ::close(lifeline[0]);
    if (killer < 0) {
        if (lifeline[1] >= 0) ::close(lifeline[1]);
        for (JobObject* job : open.jobs) {
            std::lock_guard jobLock(job->mutex);
            job->Kill();
        }
    }
}

// Takes no job's mutex: the exit hook takes the list's and then each job's.
void TrackKillOnClose(JobObject* job, bool killOnClose) {
    auto& open = KillOnCloseJobs();
    std::lock_guard lock(open.mutex);
    if (!killOnClose) {
        open.jobs.erase(job);
        return;
    }
    if (open.owner == 0) {
        open.owner = ::getpid();
        std::atexit(KillOpenJobsAtExit);
    }
    open.jobs.insert(job);
}

JobObject::~JobObject() {
    TrackKillOnClose(this, false);
    if (killOnClose) Kill();
    if (!cgroup.empty()) Reaper::RemoveCgroupWhenEmpty(cgroup);
    for (const int fd : members) ::close(fd);
}

}  // namespace

HANDLE CreateJobObjectW(SECURITY_ATTRIBUTES*, LPCWSTR lpName) {
    if (Faults::Fail("CreateJobObjectW")) return nullptr;
    if (lpName != nullptr) {
        // Named jobs are not needed by the agent.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return RegisterHandle(std::make_shared<JobObject>());
}

BOOL SetInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS JobObjectInformationClass,
                             LPVOID lpJobObjectInformation, DWORD cbJobObjectInformationLength) {
    auto job = LookupHandleAs<JobObject>(hJob);
    if (job == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (Faults::Fail("SetInformationJobObject")) return FALSE;
    if (JobObjectInformationClass != JobObjectExtendedLimitInformation ||
        lpJobObjectInformation == nullptr ||
        cbJobObjectInformationLength != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info;
    std::memcpy(&info, lpJobObjectInformation, sizeof info);
    const bool killOnClose =
        (info.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0;
    {
        std::lock_guard lock(job->mutex);
        job->killOnClose = killOnClose;
    }
    TrackKillOnClose(job.get(), killOnClose);
    return TRUE;
}

BOOL AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess) {
    auto job = LookupHandleAs<JobObject>(hJob);
    auto process = LookupHandleAs<ProcessObject>(hProcess);
    if (job == nullptr || process == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (Faults::Fail("AssignProcessToJobObject", std::to_string(process->pid))) return FALSE;
    const int member = process->OpenPidfd();
    if (member < 0 && errno != ESRCH) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    if (member < 0 || HasEnded(member)) {
        if (member >= 0) ::close(member);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::lock_guard lock(job->mutex);
    if (!job->cgroupTried) {
        job->cgroupTried = true;
        if (auto path = CreateJobCgroup()) job->cgroup = *path;
    }
    bool placed = false;
    if (!job->cgroup.empty()) {
        placed = WriteText(job->cgroup + "/cgroup.procs", std::to_string(process->pid));
        if (!placed && job->members.empty()) {
            // The host lets the layer create cgroups but not move processes into them.
            ::rmdir(job->cgroup.c_str());
            job->cgroup.clear();
            GiveUpCgroups();
        }
    }
    if (!placed && job->cgroup.empty()) {
        // Process-group fallback: works while the child has not exec'd yet (a
        // suspended child of the layer); otherwise only the process itself is reached.
        const pid_t group = job->group > 0 ? job->group : process->pid;
        if (::setpgid(process->pid, group) == 0 && job->group == 0) job->group = group;
        placed = true;
    }
    if (!placed) {
        const int error = errno;
        ::close(member);
        SetLastError(ErrorFromErrno(error));
        return FALSE;
    }
    job->members.push_back(member);
    ProcessCreation::MarkJobMember(process->pid, process->startTicks);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace WinApi
