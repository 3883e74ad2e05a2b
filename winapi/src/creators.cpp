#include "creators.h"

#include <mutex>

namespace WinApi::Creators {

namespace {

// Far above the processes a host runs at once: records go at each exit the connector tells
// of, and at each full scan of /proc. Past it (exits lost and not yet swept) a new process
// keeps the parent /proc shows.
constexpr std::size_t kMaxRecords = 65536;

struct Record {
    std::uint64_t startTicks = 0;
    pid_t parent = 0;
};

struct Records {
    std::mutex mutex;
    std::unordered_map<pid_t, Record> byPid;
};

Records& TheRecords() {
    // Never destroyed: the layer's threads may read a parent while the process exits.
    static auto* records = new Records;
    return *records;
}

}  // namespace

void NoteFork(pid_t child, std::uint64_t startTicks, pid_t parent) {
    auto& records = TheRecords();
    std::lock_guard lock(records.mutex);
    const auto found = records.byPid.find(child);
    if (found != records.byPid.end()) {
        found->second = {startTicks, parent};
    } else if (records.byPid.size() < kMaxRecords) {
        records.byPid.emplace(child, Record{startTicks, parent});
    }
}

std::optional<std::uint64_t> NoteExit(pid_t pid) {
    auto& records = TheRecords();
    std::lock_guard lock(records.mutex);
    const auto found = records.byPid.find(pid);
    if (found == records.byPid.end()) return std::nullopt;
    const std::uint64_t startTicks = found->second.startTicks;
    records.byPid.erase(found);
    return startTicks;
}

std::int64_t ParentOf(pid_t pid, std::uint64_t startTicks, std::int64_t procParent) {
    auto& records = TheRecords();
    std::lock_guard lock(records.mutex);
    const auto found = records.byPid.find(pid);
    // Another process of the pid was told of: this one's fork was not.
    if (found == records.byPid.end() || found->second.startTicks != startTicks) return procParent;
    return found->second.parent;
}

void DropEnded(const std::unordered_map<std::uint32_t, std::uint64_t>& running) {
    // An empty listing is a failed one: /proc always lists the caller.
    if (running.empty()) return;
    auto& records = TheRecords();
    std::lock_guard lock(records.mutex);
    for (auto it = records.byPid.begin(); it != records.byPid.end();) {
        const auto live = running.find(static_cast<std::uint32_t>(it->first));
        if (live == running.end() || live->second != it->second.startTicks) {
            it = records.byPid.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace WinApi::Creators
