#pragma once

// Private to the layer: the bounded reader of its files, and a JSON state file of the state
// directory, parsed once and parsed again only when the file changes (its inode, size, modification
// or change time). The file is looked at on every use, or at most once per recheck interval when
// one is given (for files consulted on every API call); a change of state directory is always seen.

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

enum class TextRead {
    Ok,
    Missing,   // no such file (or a path component is no directory)
    TooLarge,  // longer than the limit
    Refused,   // not a regular file (a FIFO, a device, a directory) or unreadable
};

// The one reader of the layer's files, /proc and /sys included: opened without blocking,
// only a regular file is read (/proc and /sys files are regular), and it is read until its
// end, never by its reported size (0 for /proc files), to at most `limit` bytes. The text
// is empty unless the read is Ok.
TextRead ReadTextFile(const std::string& path, std::string& text, std::size_t limit);

// The text of a read that is Ok, else nothing.
inline std::optional<std::string> ReadTextFile(const std::string& path, std::size_t limit) {
    std::string text;
    if (ReadTextFile(path, text, limit) != TextRead::Ok) return std::nullopt;
    return text;
}

// The first line of a short file (a /sys attribute) without the blanks around it; nothing
// when it cannot be read, holds more than 64 KiB or its first line is blank.
inline std::optional<std::string> ReadFirstLine(const std::string& path) {
    const auto text = ReadTextFile(path, 64u << 10);
    if (!text) return std::nullopt;
    std::string_view line(*text);
    line = line.substr(0, line.find('\n'));
    const auto begin = line.find_first_not_of(" \t\r\v\f");
    if (begin == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(begin, line.find_last_not_of(" \t\r\v\f") - begin + 1));
}

// A whole state file of at most kMaxStateFile bytes.
inline bool ReadStateText(const std::string& path, std::string& text) {
    return ReadTextFile(path, text, kMaxStateFile) == TextRead::Ok;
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
