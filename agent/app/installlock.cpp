#include "agent/app/installlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "winapi/paths.h"

namespace {

// The pid written in the lock file, or "unknown" when it holds none.
std::string HolderOf(int fd) {
    char text[32];
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    std::string pid;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) pid += text[i];
    return pid.empty() ? "unknown" : pid;
}

}  // namespace

void LockInstall(const std::string& configDirectory) {
    // Held until the process ends: the descriptors are never closed.
    static std::mutex mutex;
    static std::map<std::string, int> held;

    std::string directory = WinApi::ToHostPath(std::string_view(configDirectory));
    if (directory.empty()) {
        throw std::runtime_error("Cannot lock the install: the configuration directory " +
                                 configDirectory + " cannot be resolved.");
    }
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    const std::string path = directory + "/" + kInstallLockFileName;

    std::lock_guard lock(mutex);
    if (held.count(path) != 0) return;
    const auto Fail = [&path](const std::string& why) {
        throw std::runtime_error("Cannot lock the install (" + path + "): " + why);
    };
    // Not inherited by the programs the agent starts, which could outlive it.
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) Fail(std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        Fail("not a regular file");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        const std::string holder = HolderOf(fd);
        ::close(fd);
        if (error != EWOULDBLOCK) Fail(std::strerror(error));
        throw std::runtime_error("Another agent runs on this install (configuration directory " +
                                 directory + ", pid " + holder + " holds " + path +
                                 "); this one ends.");
    }
    // The pid is for the message above; a full disk leaves it out, not the lock.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    held.emplace(path, fd);
}
