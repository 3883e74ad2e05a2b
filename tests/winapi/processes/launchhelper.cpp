// Makes one launch through CreateProcessW and prints "exit=N" with the child's exit code,
// so that tests can run launches that could harm the process making them in a process
// of their own. The child writes to the helper's standard output.
// Usage: qel-winapi-launch-helper [--fork] [--limit SOFT:HARD] [--open-all] LINE
//   --fork       the launch is made by a child of the helper, so {parent} is harmless
//   --limit      descriptor limit set first; the layer then raises the soft one
//   --open-all   a handle on every process of the host is held during the launch
// In LINE, {self} is the launching process's id and {parent} its parent's.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "winapi/processes.h"
#include "winapi/processes_create.h"
#include "winapi/utf.h"

using namespace WinApi;

namespace {

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

int CountDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count - 1;  // the listing's own
}

int Launch(const std::string& line, bool openAll) {
    std::vector<HANDLE> held;
    if (openAll) {
        if (DIR* dir = ::opendir("/proc")) {
            while (const dirent* entry = ::readdir(dir)) {
                const DWORD pid = static_cast<DWORD>(std::strtoul(entry->d_name, nullptr, 10));
                if (pid == 0) continue;
                HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
                if (h != nullptr) held.push_back(h);
            }
            ::closedir(dir);
        }
        std::printf("opened=%zu fds=%d\n", held.size(), CountDescriptors());
    }
    std::u16string wide = Utf8To16(Replace(Replace(line, "{self}", std::to_string(::getpid())),
                                           "{parent}", std::to_string(::getppid())));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::fflush(stdout);
    if (!CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        std::printf("failed=%u\n", GetLastError());
        return 3;
    }
    if (WaitForSingleObject(info.hProcess, 30000) != WAIT_OBJECT_0) {
        std::printf("timeout\n");
        return 4;
    }
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    std::printf("exit=%u\n", code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    for (HANDLE h : held) CloseHandle(h);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool fork = false;
    bool openAll = false;
    int i = 1;
    for (; i < argc - 1; ++i) {
        const std::string option = argv[i];
        if (option == "--fork") {
            fork = true;
        } else if (option == "--open-all") {
            openAll = true;
        } else if (option == "--limit" && i + 2 < argc) {
            rlimit limit{};
            if (std::sscanf(argv[++i], "%lu:%lu", &limit.rlim_cur, &limit.rlim_max) != 2 ||
                ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                return 2;
            // Opening a process raises the soft limit, as in the agent.
            CloseHandle(OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId()));
        } else {
            return 2;
        }
    }
    if (i != argc - 1) return 2;
    if (fork) {
        // Before the layer starts any thread.
        const pid_t child = ::fork();
        if (child < 0) return 2;
        if (child == 0) {
            const int result = Launch(argv[i], openAll);
            std::fflush(stdout);
            ::_exit(result);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) return 5;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
    }
    return Launch(argv[i], openAll);
}
