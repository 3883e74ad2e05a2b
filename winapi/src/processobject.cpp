#include "processobject.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace WinApi {

ProcessObject::ProcessObject(pid_t pid_, int pidfd_, std::uint64_t startTicks_, DWORD access_)
    : pid(pid_), pidfd(pidfd_), startTicks(startTicks_), access(access_) {}

ProcessObject::~ProcessObject() {
    if (pidfd >= 0) ::close(pidfd);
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

struct ExitStore {
    std::mutex mutex;
    std::map<std::pair<pid_t, std::uint64_t>, DWORD> codes;
};

ExitStore& Exits() {
    static ExitStore* store = new ExitStore;  // outlives static destructors
    return *store;
}

}  // namespace

void RememberChildExit(pid_t pid, std::uint64_t startTicks, DWORD exitCode) {
    auto& store = Exits();
    std::lock_guard lock(store.mutex);
    store.codes[{pid, startTicks}] = exitCode;
}

std::optional<DWORD> ChildExitCode(pid_t pid, std::uint64_t startTicks) {
    auto& store = Exits();
    std::lock_guard lock(store.mutex);
    auto it = store.codes.find({pid, startTicks});
    if (it == store.codes.end()) return std::nullopt;
    return it->second;
}

}  // namespace WinApi
