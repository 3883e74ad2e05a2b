// Ends without closing anything: its delete-on-close files, one of them shared with a
// child in a kill-on-close job that is still running, must not outlive it.
// Usage: qel-winapi-exit-helper DIR [tree|tree-fallback|tree-fallback-no-close-range]
//   tree           no files; the child runs a grandchild, whose pid it writes to
//                  DIR/grandchild.pid, and waits for it
//   tree-fallback  the same with a process-group job (no cgroup)
//   tree-fallback-no-close-range
//                  tree-fallback under a filter that fails close_range with ENOSYS; it
//                  holds DIR/held open, and at its end, once its jobs' killer has been
//                  started, writes DIR/ending and waits for DIR/go before it is gone;
//                  exit status 7 when no such filter can be installed here
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/files.h"
#include "winapi/jobs.h"
#include "winapi/processes_create.h"
#include "winapi/utf.h"

using namespace WinApi;

namespace {

HANDLE KillOnCloseJob() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr ||
        !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info))
        return nullptr;
    return job;
}

// A seccomp filter that fails close_range with ENOSYS, as a kernel before 5.9 or a
// container profile that refuses it does; true once close_range is seen to fail so.
bool RefuseCloseRange() {
#if defined(__x86_64__)
    constexpr __u32 kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr __u32 kArch = AUDIT_ARCH_AARCH64;
#else
    constexpr __u32 kArch = 0;
#endif
    if (kArch == 0) return false;  // no filter written for this architecture
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0)
        return false;
    // A range beyond every descriptor: it would close nothing if it ran.
    return ::syscall(SYS_close_range, 1U << 30, ~0U, 0) == -1 && errno == ENOSYS;
}

std::string gDir;

// Runs after the exit hook that starts the jobs' killer (registered later, run earlier).
void HoldTheEnd() {
    std::ofstream(gDir + "/ending") << "\n";
    struct stat st {};
    for (int i = 0; i < 2000 && ::stat((gDir + "/go").c_str(), &st) != 0; ++i) Sleep(10);
}

int RunTree(const std::string& dir, bool fallback, bool noCloseRange) {
    if (noCloseRange) {
        if (!RefuseCloseRange()) return 7;
        if (::open((dir + "/held").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) < 0) return 8;
        gDir = dir;
        std::atexit(HoldTheEnd);
    }
    if (fallback) Faults::Inject("JobCgroup", "", ERROR_ACCESS_DENIED);
    HANDLE job = KillOnCloseJob();
    if (job == nullptr) return 4;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::u16string line =
        Utf8To16("cmd.exe /c sleep 308 & echo $! > '" + dir + "/grandchild.pid'; wait");
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process) ||
        !AssignProcessToJobObject(job, process.hProcess) || ResumeThread(process.hThread) != 1)
        return 5;
    std::ofstream(dir + "/child.pid") << process.dwProcessId << "\n";
    // Ends only once the grandchild runs.
    for (int i = 0; i < 2000; ++i) {
        std::ifstream in(dir + "/grandchild.pid");
        std::string pid;
        if (std::getline(in, pid) && !pid.empty() && in.eof() == false) return 0;
        Sleep(10);
    }
    return 6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3) {
        const std::string mode = argv[2];
        return RunTree(argv[1], mode.rfind("tree-fallback", 0) == 0,
                       mode == "tree-fallback-no-close-range");
    }
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    auto open = [&](const std::string& name, bool inheritable) {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, inheritable ? TRUE : FALSE};
        return CreateFileW(TestUtil::WinPath(dir + "/" + name).c_str(),
                           FILE_READ_DATA | FILE_WRITE_DATA, 7, &attributes, CREATE_ALWAYS,
                           FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE own = open("own.tmp", false);
    HANDLE shared = open("shared-open.tmp", true);
    HANDLE released = open("shared-closed.tmp", true);
    if (own == INVALID_HANDLE_VALUE || shared == INVALID_HANDLE_VALUE ||
        released == INVALID_HANDLE_VALUE)
        return 3;
    HANDLE job = KillOnCloseJob();
    if (job == nullptr) return 4;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = shared;
    startup.hStdError = released;
    PROCESS_INFORMATION process{};
    std::u16string line = u"cmd.exe /c exec sleep 307";
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process) ||
        !AssignProcessToJobObject(job, process.hProcess) || ResumeThread(process.hThread) != 1)
        return 5;
    // The child still holds it: its deletion waits for the child.
    CloseHandle(released);
    std::ofstream(dir + "/child.pid") << process.dwProcessId << "\n";
    return 0;
}
