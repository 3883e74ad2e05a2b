#include "processobject.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace WinApi {

ProcessObject::ProcessObject(pid_t pid_, std::uint64_t startTicks_, DWORD access_,
                             std::shared_ptr<ChildExit> child_)
    : pid(pid_), startTicks(startTicks_), access(access_), child(std::move(child_)) {}

int ProcessObject::OpenPidfd() const {
    return OpenIdentifiedPidfd(pid, startTicks);
}

int OpenIdentifiedPidfd(pid_t pid, std::uint64_t startTicks) {
    const int fd = ProcFs::PidfdOpen(pid);
    if (fd < 0) {
        if (errno == EINVAL) errno = ESRCH;
        return -1;
    }
    // While the pidfd is open the pid stays with its process (a zombie included): the
    // start time read now tells whether it is this one.
    const auto now = ReadProcessStartTicks(pid);
    if (!now || *now != startTicks) {
        ::close(fd);
        errno = ESRCH;
        return -1;
    }
    return fd;
}

bool ProcessObject::HasEnded() const {
    std::string text;
    const auto now = ReadProcessStartTicks(pid, text);
    if (!now || *now != startTicks) return true;
    const auto stat = ProcFs::ParseStat(text);
    if (!stat) return true;
    if (stat->state != 'Z' && stat->state != 'X') return false;
    // A zombie leader may still have running threads: the pidfd tells.
    const int fd = OpenPidfd();
    if (fd < 0) return true;
    const bool ended = ProcFs::PidfdEnded(fd);
    ::close(fd);
    return ended;
}

namespace {

// Readable for ever: what a wait polls once its process has ended.
int SignalledDescriptor() {
    static const int fd = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

}  // namespace

int ProcessObject::BeginWait() {
    const int fd = OpenPidfd();
    if (fd >= 0 || errno != ESRCH) return fd;
    return SignalledDescriptor();
}

void ProcessObject::EndWait(int fd) {
    if (fd >= 0 && fd != SignalledDescriptor()) ::close(fd);
}

std::optional<std::uint64_t> ReadProcessStartTicks(pid_t pid) {
    std::string text;
    return ReadProcessStartTicks(pid, text);
}

std::optional<std::uint64_t> ReadProcessStartTicks(pid_t pid, std::string& text) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    text.assign(buffer, static_cast<std::size_t>(got));
    // The name (field 2) may hold blanks and parentheses: fields resume after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t pos = close + 1;
    // Field 3 is the first after the name; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        pos = text.find(' ', pos + 1);
        if (pos == std::string::npos) return std::nullopt;
    }
    std::uint64_t value = 0;
    std::size_t i = pos + 1;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    return value;
}

StatusFigures ParseStatusFigures(std::string_view status) {
    StatusFigures figures;
    figures.rssKb = ProcFs::StatusNumber(status, "VmRSS");
    figures.peakRssKb = ProcFs::StatusNumber(status, "VmHWM");
    figures.dataKb = ProcFs::StatusNumber(status, "VmData");
    figures.stackKb = ProcFs::StatusNumber(status, "VmStk");
    figures.effectiveUid = ProcFs::StatusNumber(status, "Uid", 1);
    return figures;
}

namespace {

struct LimitState {
    std::mutex mutex;
    bool done = false;
    std::optional<DescriptorLimit> original;
};

LimitState& Limits() {
    static LimitState* state = new LimitState;
    return *state;
}

}  // namespace

void RaiseDescriptorLimit() {
    auto& state = Limits();
    std::lock_guard lock(state.mutex);
    if (state.done) return;
    state.done = true;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        const DescriptorLimit original{limit.rlim_cur, limit.rlim_max};
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) state.original = original;
    }
}

std::optional<DescriptorLimit> OriginalDescriptorLimit() {
    auto& state = Limits();
    std::lock_guard lock(state.mutex);
    return state.original;
}

namespace {

struct ChildRegistry {
    std::mutex mutex;
    std::map<std::pair<pid_t, std::uint64_t>, std::weak_ptr<ChildExit>> children;
};

ChildRegistry& Children() {
    static ChildRegistry* registry = new ChildRegistry;  // outlives static destructors
    return *registry;
}

}  // namespace

ChildExit::ChildExit(pid_t pid_, std::uint64_t startTicks_) : pid(pid_), startTicks(startTicks_) {}

ChildExit::~ChildExit() {
    auto& registry = Children();
    std::lock_guard lock(registry.mutex);
    auto it = registry.children.find({pid, startTicks});
    if (it != registry.children.end() && it->second.expired()) registry.children.erase(it);
}

std::optional<DWORD> ChildExit::Code() const {
    const std::int64_t value = code.load();
    if (value < 0) return std::nullopt;
    return static_cast<DWORD>(value);
}

void ChildExit::Set(DWORD exitCode) {
    std::int64_t unknown = -1;
    code.compare_exchange_strong(unknown, static_cast<std::int64_t>(exitCode));
}

std::shared_ptr<ChildExit> TrackChild(pid_t pid, std::uint64_t startTicks) {
    auto record = std::make_shared<ChildExit>(pid, startTicks);
    auto& registry = Children();
    std::lock_guard lock(registry.mutex);
    registry.children[{pid, startTicks}] = record;
    return record;
}

std::shared_ptr<ChildExit> FindChild(pid_t pid, std::uint64_t startTicks) {
    auto& registry = Children();
    std::lock_guard lock(registry.mutex);
    auto it = registry.children.find({pid, startTicks});
    return it == registry.children.end() ? nullptr : it->second.lock();
}

std::optional<DWORD> ChildExitCode(pid_t pid, std::uint64_t startTicks) {
    auto record = FindChild(pid, startTicks);
    return record == nullptr ? std::nullopt : record->Code();
}

}  // namespace WinApi
