#include "agent/process/procontrol/judgementclocks.h"

#include <algorithm>

namespace Qel::Policy {

void JudgementClocks::Heard(const Record& process, std::uint64_t generation, const Record& parent,
                            Clock::time_point at) {
    if (!process) return;
    const auto [entry, added] = processes_.try_emplace(process.get());
    ProcessClock& clock = entry->second;
    if (added) {
        clock.record = process;
        clock.since = at;
        clock.generation = generation;
        // A child of a process not judged yet is of its lineage: it starts nothing again.
        const auto parentClock = parent ? processes_.find(parent.get()) : processes_.end();
        if (parentClock != processes_.end() && parentClock->second.record == parent &&
            !parentClock->second.judged) {
            clock.since = std::min(at, parentClock->second.since);
        }
    } else if (clock.generation != generation) {
        // An image that was not judged keeps its bound for the next one.
        if (clock.judged) clock.since = at;
        clock.generation = generation;
        clock.judged = false;
    }
}

void JudgementClocks::Judged(const Record& process, std::uint64_t generation) {
    const auto entry = processes_.find(process.get());
    if (entry != processes_.end() && entry->second.generation == generation) {
        entry->second.judged = true;
    }
}

void JudgementClocks::Restart(const Record& process, std::uint64_t generation,
                              Clock::time_point at) {
    Heard(process, generation, nullptr, at);
    ProcessClock& clock = processes_[process.get()];
    clock.since = at;
    clock.judged = false;
}

std::optional<JudgementClocks::Clock::time_point> JudgementClocks::Due(
    const Record& process) const {
    const auto entry = processes_.find(process.get());
    if (entry == processes_.end()) return std::nullopt;
    return entry->second.since + bound_;
}

void JudgementClocks::Ended(const Record& process, Clock::time_point now) {
    const auto entry = processes_.find(process.get());
    if (entry == processes_.end()) return;
    if (entry->second.judged || entry->second.since + bound_ <= now) {
        Erase(entry);
        return;
    }
    // An earlier process of the pid names no parent of a child heard of from now on.
    const auto earlier = ended_.find(process->pid);
    if (earlier != ended_.end() && earlier->second != entry->first) {
        Erase(processes_.find(earlier->second));
    }
    ended_[process->pid] = entry->first;
}

JudgementClocks::Record JudgementClocks::EndedProcess(std::int64_t pid) const {
    const auto ended = ended_.find(pid);
    return ended == ended_.end() ? nullptr : processes_.at(ended->second).record;
}

void JudgementClocks::Prune(Clock::time_point now) {
    for (auto ended = ended_.begin(); ended != ended_.end();) {
        const auto entry = processes_.find((ended++)->second);
        if (entry->second.judged || entry->second.since + bound_ <= now) Erase(entry);
    }
}

void JudgementClocks::Forget(const Record& process) {
    const auto entry = processes_.find(process.get());
    if (entry != processes_.end()) Erase(entry);
}

void JudgementClocks::Erase(std::map<Key, ProcessClock>::iterator entry) {
    const auto ended = ended_.find(entry->second.record->pid);
    if (ended != ended_.end() && ended->second == entry->first) ended_.erase(ended);
    processes_.erase(entry);
}

}  // namespace Qel::Policy
