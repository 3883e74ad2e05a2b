#include "exittimes.h"

#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace WinApi::ExitTimes {

namespace {

// The latest exits kept (about 1.5 MB): half a minute of a host that ends 500 processes a
// second, the time a caller may still ask whether a process ran when another was created.
constexpr std::size_t kMaxExits = 16384;

using Key = std::pair<pid_t, std::uint64_t>;  // pid, start ticks

struct Exit {
    std::uint64_t fileTime = 0;
    bool told = false;  // by the connector, not by the reaper
};

struct Table {
    std::mutex mutex;
    std::map<Key, Exit> exits;
    std::deque<Key> order;  // oldest first
    // The ended process of each pid whose threads may still end: until another takes it.
    std::unordered_map<pid_t, std::uint64_t> open;
};

Table& TheTable() {
    // Never destroyed: the reaper's thread may note an exit while the process exits.
    static auto* table = new Table;
    return *table;
}

// The entry of the process, made when missing; the oldest go past the bound.
Exit& Entry(Table& table, const Key& key) {
    const auto [at, made] = table.exits.try_emplace(key);
    if (!made) return at->second;
    table.order.push_back(key);
    while (table.order.size() > kMaxExits) {
        const Key oldest = table.order.front();
        table.order.pop_front();
        table.exits.erase(oldest);
        const auto open = table.open.find(oldest.first);
        if (open != table.open.end() && open->second == oldest.second) table.open.erase(open);
    }
    return at->second;
}

}  // namespace

void NoteExit(pid_t pid, std::uint64_t startTicks, std::uint64_t fileTime) {
    auto& table = TheTable();
    std::lock_guard lock(table.mutex);
    Exit& exit = Entry(table, {pid, startTicks});
    // More exact than the reaper's, which saw the end later; a thread may have ended later.
    if (!exit.told || fileTime > exit.fileTime) exit.fileTime = fileTime;
    exit.told = true;
    table.open[pid] = startTicks;
}

void NoteThreadExit(pid_t pid, std::uint64_t fileTime) {
    auto& table = TheTable();
    std::lock_guard lock(table.mutex);
    const auto open = table.open.find(pid);
    if (open == table.open.end()) return;
    const auto exit = table.exits.find({pid, open->second});
    if (exit != table.exits.end() && fileTime > exit->second.fileTime) {
        exit->second.fileTime = fileTime;
    }
}

void NoteNewProcess(pid_t pid) {
    auto& table = TheTable();
    std::lock_guard lock(table.mutex);
    table.open.erase(pid);
}

void NoteReaped(pid_t pid, std::uint64_t startTicks, std::uint64_t fileTime) {
    auto& table = TheTable();
    std::lock_guard lock(table.mutex);
    Exit& exit = Entry(table, {pid, startTicks});
    if (exit.fileTime == 0) exit.fileTime = fileTime;
}

std::optional<std::uint64_t> ExitTimeOf(pid_t pid, std::uint64_t startTicks) {
    auto& table = TheTable();
    std::lock_guard lock(table.mutex);
    const auto found = table.exits.find({pid, startTicks});
    if (found == table.exits.end() || found->second.fileTime == 0) return std::nullopt;
    return found->second.fileTime;
}

}  // namespace WinApi::ExitTimes
