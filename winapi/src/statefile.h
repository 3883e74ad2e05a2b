#pragma once

// Private to the layer: a JSON state file of the state directory, parsed once and parsed
// again only when the file changes (its inode, size, modification or change time). The
// file is looked at on every use, or at most once per recheck interval when one is given
// (for files consulted on every API call); a change of state directory is always seen.

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "winapi/base.h"

namespace WinApi {

// Milliseconds of a cheap monotonic clock.
inline std::int64_t CoarseMilliseconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct StateFileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};

    static StateFileStamp Of(const std::string& path) {
        StateFileStamp s;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return s;
        s.exists = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mtime = st.st_mtim;
        s.ctime = st.st_ctim;
        return s;
    }
    bool operator==(const StateFileStamp& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// A state file's text, bounded: a file larger than this is treated as malformed.
constexpr std::size_t kMaxStateFile = 16u << 20;

inline bool ReadStateText(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.clear();
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxStateFile) return false;
    }
    return true;
}

template <class T>
class StateFile {
public:
    // parse turns the file's text into T; it is not called for a missing, oversized or
    // unreadable file, which yields an empty T.
    StateFile(std::string name, std::function<T(const std::string&)> parse,
              std::int64_t recheckMs = 0)
        : name_(std::move(name)), parse_(std::move(parse)), recheckMs_(recheckMs) {}

    std::shared_ptr<const T> Get() {
        const std::string path = StateDirectory() + "/" + name_;
        const std::int64_t now = CoarseMilliseconds();
        std::lock_guard lock(mutex_);
        if (value_ && path == path_ && recheckMs_ > 0 && now - checkedAt_ < recheckMs_)
            return value_;
        const StateFileStamp stamp = StateFileStamp::Of(path);
        checkedAt_ = now;
        if (value_ && path == path_ && stamp == stamp_) return value_;
        auto value = std::make_shared<T>();
        std::string text;
        if (stamp.exists && ReadStateText(path, text)) *value = parse_(text);
        value_ = std::move(value);
        path_ = path;
        stamp_ = stamp;
        return value_;
    }

private:
    const std::string name_;
    const std::function<T(const std::string&)> parse_;
    const std::int64_t recheckMs_;
    std::mutex mutex_;
    std::string path_;
    StateFileStamp stamp_;
    std::int64_t checkedAt_ = 0;
    std::shared_ptr<const T> value_;
};

}  // namespace WinApi
