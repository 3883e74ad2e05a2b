/*
 * Tracks, for each process record, since when its current image has waited for a verdict, and
 * which processes it started before it was judged, so that its verdict can reach them. Entries in
 * processes_ are keyed by record address. A child links to its starter, and the starter keeps its
 * children ordered by when they were heard. Heard, Restart and Judged move an entry's clock, while
 * Settled, Ended, Prune, Forget and Erase drop links and entries. ended_ maps a pid to the ended
 * entry that still awaits a verdict.
 */
#include "agent/process/procontrol/judgementclocks.h"

#include <set>

namespace Qel::Policy {

void JudgementClocks::Heard(const Record& process, std::uint64_t generation, const Record& parent,
                            Clock::time_point at) {
    // A null record is ignored. For a known entry with the same generation nothing changes, so a
    // repeated event keeps the first time.
    if (!process) return;
    const auto [entry, added] = processes_.try_emplace(process.get());
    ProcessClock& clock = entry->second;
    if (added) {
        clock.record = process;
        clock.since = at;
        clock.generation = generation;
        // Started by a process not judged yet: its verdict reaches this one.
        const auto starter = parent ? processes_.find(parent.get()) : processes_.end();
        // A judged starter takes no new children, and a process never becomes its own starter.
        if (starter != processes_.end() && starter->second.record == parent &&
            !starter->second.judged && starter->first != entry->first) {
            clock.starter = starter->first;
            // heard_ grows with each link, so started holds the children in the order they were
            // heard.
            clock.startedAs = ++heard_;
            starter->second.started.emplace(clock.startedAs, process);
        }
    } else if (clock.generation != generation) {
        // An image that was not judged keeps its bound for the next one.
        if (clock.judged) {
            clock.since = at;
            ReleaseStarted(clock);
        }
        clock.generation = generation;
        clock.judged = false;
    }
}

void JudgementClocks::Judged(const Record& process, std::uint64_t generation) {
    const auto entry = processes_.find(process.get());
    // A judgement of an older generation is ignored: for example, Judged for generation 1 after
    // Heard for generation 2 leaves the entry unjudged.
    if (entry != processes_.end() && entry->second.generation == generation) {
        entry->second.judged = true;
    }
}

void JudgementClocks::Settled(const Record& process) {
    const auto entry = processes_.find(process.get());
    if (entry == processes_.end()) return;
    // Its children stop pointing at it; the entry itself stays until it has also ended.
    ReleaseStarted(entry->second);
    if (entry->second.ended) Erase(entry);
}

void JudgementClocks::Restart(const Record& process, std::uint64_t generation,
                              Clock::time_point at) {
    // Heard creates the entry when it is missing; the lines after it restart the clock whether or
    // not the generation changed.
    Heard(process, generation, nullptr, at);
    ProcessClock& clock = processes_.at(process.get());
    clock.since = at;
    clock.judged = false;
    ReleaseStarted(clock);
}

std::optional<JudgementClocks::Clock::time_point> JudgementClocks::Due(
    const Record& process) const {
    const auto entry = processes_.find(process.get());
    if (entry == processes_.end()) return std::nullopt;
    // An entry heard at time T is due at T plus bound_, whether or not it was judged since.
    return entry->second.since + bound_;
}

bool JudgementClocks::Unsettled(const Record& process) const {
    const auto entry = processes_.find(process.get());
    return entry != processes_.end() && !entry->second.started.empty();
}

std::vector<JudgementClocks::Record> JudgementClocks::Started(const Record& process) const {
    std::vector<Record> started;
    const auto entry = processes_.find(process.get());
    if (entry == processes_.end()) return started;
    // passed starts with the root and keeps a child that is reached twice from being listed twice.
    std::set<Key> passed{entry->first};
    // Depth first, each before what it started.
    const auto walk = [&](const ProcessClock& from, auto& self) -> void {
        for (const auto& [order, child] : from.started) {
            if (!passed.insert(child.get()).second) continue;
            started.push_back(child);
            const auto childClock = processes_.find(child.get());
            if (childClock != processes_.end()) self(childClock->second, self);
        }
    };
    walk(entry->second, walk);
    return started;
}

void JudgementClocks::Ended(const Record& process, bool verdictDue) {
    // An earlier process of the pid is no parent of a child heard of from now on.
    const auto earlier = ended_.find(process->pid);
    // A new process of a reused pid takes the earlier one's place in ended_, so EndedProcess names
    // only the latest process.
    if (earlier != ended_.end() && earlier->second != process.get()) ended_.erase(earlier);
    const auto entry = processes_.find(process.get());
    if (entry == processes_.end()) return;
    // With no verdict to wait for, the entry goes now. Otherwise it stays, marked ended, for
    // EndedProcess and Prune.
    if (!verdictDue) {
        Erase(entry);
        return;
    }
    entry->second.ended = true;
    endedProcesses_.insert(entry->first);
    ended_[process->pid] = entry->first;
}

JudgementClocks::Record JudgementClocks::EndedProcess(std::int64_t pid) const {
    const auto ended = ended_.find(pid);
    if (ended == ended_.end()) return nullptr;
    const auto& clock = processes_.at(ended->second);
    // Null for an unknown pid and for an ended process that was already judged.
    return clock.judged ? nullptr : clock.record;
}

void JudgementClocks::Prune(const std::function<bool(const Record&)>& verdictDue) {
    for (auto ended = endedProcesses_.begin(); ended != endedProcesses_.end();) {
        // The iterator moves on before Erase, which removes the current key from endedProcesses_.
        const auto entry = processes_.find(*ended++);
        if (!verdictDue(entry->second.record)) Erase(entry);
    }
}

void JudgementClocks::Forget(const Record& process) {
    const auto entry = processes_.find(process.get());
    if (entry != processes_.end()) Erase(entry);
}

void JudgementClocks::ReleaseStarted(ProcessClock& clock) {
    for (const auto& [order, child] : clock.started) {
        const auto childClock = processes_.find(child.get());
        // Children keep their own entries; only their link up to this clock is cut.
        if (childClock != processes_.end()) childClock->second.starter = nullptr;
    }
    clock.started.clear();
}

// Children are handed up to the starter with their order keys unchanged. For example, if A started
// B as 1 and B started C as 2, erasing B leaves A with C under 2 and C's starter set to A.
void JudgementClocks::Erase(std::map<Key, ProcessClock>::iterator entry) {
    ProcessClock& clock = entry->second;
    const auto starter =
        clock.starter != nullptr ? processes_.find(clock.starter) : processes_.end();
    if (starter != processes_.end()) {
        // What it started unjudged stays within its starter's reach.
        auto& started = starter->second.started;
        started.erase(clock.startedAs);
        for (auto& [order, child] : clock.started) {
            processes_.at(child.get()).starter = starter->first;
            started.emplace(order, std::move(child));
        }
        clock.started.clear();
    }
    ReleaseStarted(clock);
    const auto ended = ended_.find(clock.record->pid);
    // ended_ is cleared only when it names this entry, so a newer process of the same pid keeps
    // its place.
    if (ended != ended_.end() && ended->second == entry->first) ended_.erase(ended);
    endedProcesses_.erase(entry->first);
    processes_.erase(entry);
}

}  // namespace Qel::Policy
