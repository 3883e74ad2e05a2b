#include "agent/app/installlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "framework_app/appmanager/effectgate.h"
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

// The descriptors that hold the locks, read by ReleaseInstall without any lock: a stop may
// come while LockInstall waits on a file system.
std::array<std::atomic<int>, 8> holders{-1, -1, -1, -1, -1, -1, -1, -1};

}  // namespace

void LockInstall(const std::string& configDirectory) {
    // Held until the process ends or a stop lets go of them.
    static std::mutex mutex;
    static std::map<std::string, std::size_t> held;

    std::string directory = WinApi::ToHostPath(std::string_view(configDirectory));
    if (directory.empty()) {
        throw std::runtime_error("Cannot lock the install: the configuration directory " +
                                 configDirectory + " cannot be resolved.");
    }
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    const std::string path = directory + "/" + kInstallLockFileName;

    std::lock_guard lock(mutex);
    if (const auto known = held.find(path); known != held.end()) {
        if (holders[known->second].load() >= 0) return;
        held.erase(known);
    }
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
    for (std::size_t slot = 0; slot < holders.size(); ++slot) {
        int free = -1;
        if (holders[slot].compare_exchange_strong(free, fd)) {
            held.emplace(path, slot);
            // A new run on the install: its writes and kills go again.
            App::Utils::OpenEffectGate();
            return;
        }
    }
    ::close(fd);
    Fail("too many installs locked by one process");
}

void ReleaseInstall() {
    // Not before the writes and kills under way are through: none may land beside the next
    // agent's. Bounded, so that one that waits on a file system that does not answer cannot
    // hold the install; with no install held (let go of already), nothing is waited for.
    bool holding = false;
    for (const auto& slot : holders) holding = holding || slot.load() >= 0;
    App::Utils::CloseEffectGate(holding ? App::Utils::kEffectsStopBound
                                        : std::chrono::milliseconds(0));
    for (auto& slot : holders) {
        const int fd = slot.exchange(-1);
        if (fd < 0) continue;
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
}
