#pragma once

// Helper processes for process tests: started with posix_spawn, killed and reaped when
// the object goes. Waits are bounded polls of a condition, never fixed sleeps.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace TestUtil {

// Polls `condition` until it holds or `seconds` have passed.
inline bool WaitFor(const std::function<bool()>& condition, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        const timespec pause{0, 2000000};
        ::nanosleep(&pause, nullptr);
    }
    return true;
}

inline std::string ExeOf(pid_t pid) {
    char buffer[PATH_MAX + 1];
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, PATH_MAX);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

class HelperProcess {
public:
    // Runs `program` with `args`; waits until the child has exec'd it and its new arguments
    // are in place (exec switches the image before it lays out the arguments).
    explicit HelperProcess(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
        if (pid_ > 0) {
            const std::string self = ExeOf(::getpid());
            WaitFor([&] {
                const std::string exe = ExeOf(pid_);
                if (exe.empty() || exe == self) return false;
                std::ifstream cmdline("/proc/" + std::to_string(pid_) + "/cmdline");
                return cmdline.get() != std::ifstream::traits_type::eof();
            });
        }
    }
    ~HelperProcess() { Kill(); }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return pid_; }

    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        Reap();
    }
    // Waits for the child to end; its status, or -1.
    int Reap() {
        if (pid_ <= 0) return -1;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace TestUtil
