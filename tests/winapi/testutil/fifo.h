#pragma once

// A FIFO where a file is expected, and a check that a call does not wait on it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace TestUtil {

// Makes a FIFO at `path` that nobody writes and runs `call`: true when the call returns on
// its own. A call that waits on the FIFO is set free by a writer that comes and goes, so the
// test ends either way.
inline bool ReturnsBesideFifo(const std::string& path, const std::function<void()>& call) {
    if (::mkfifo(path.c_str(), 0600) != 0) return false;
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
        done.get();
        return true;
    }
    for (int i = 0; i < 600; ++i) {
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        if (done.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
    }
    return false;
}

}  // namespace TestUtil
