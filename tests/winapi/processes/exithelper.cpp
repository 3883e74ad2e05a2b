// Ends without closing anything: its delete-on-close files, one of them shared with a
// child in a kill-on-close job that is still running, must not outlive it.
// Usage: qel-winapi-exit-helper DIR [tree|tree-fallback]
//   tree           no files; the child runs a grandchild, whose pid it writes to
//                  DIR/grandchild.pid, and waits for it
//   tree-fallback  the same with a process-group job (no cgroup)
#include <fstream>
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

int RunTree(const std::string& dir, bool fallback) {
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
    if (argc == 3) return RunTree(argv[1], std::string(argv[2]) == "tree-fallback");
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
