#include "agent/process/procontrol/judgementclocks.h"

#include <algorithm>

namespace Qel::Policy {

void JudgementClocks::Heard(Process process, std::uint64_t generation, const std::string& file,
                            Clock::time_point at) {
    const auto [entry, added] = processes_.try_emplace(process);
    ProcessClock& clock = entry->second;
    if (added) {
        clock.since = at;
        clock.generation = generation;
    } else if (clock.generation != generation) {
        // An image that was not judged keeps its bound for the next one.
        if (clock.judged) clock.since = at;
        clock.generation = generation;
        clock.judged = false;
    }
    Hold(clock, file);
}

void JudgementClocks::Judged(Process process, std::uint64_t generation) {
    const auto entry = processes_.find(process);
    if (entry != processes_.end() && entry->second.generation == generation) {
        entry->second.judged = true;
    }
}

void JudgementClocks::Restart(Process process, std::uint64_t generation, const std::string& file,
                              Clock::time_point at) {
    Heard(process, generation, file, at);
    ProcessClock& clock = processes_[process];
    clock.since = at;
    clock.judged = false;
}

JudgementClocks::Clock::time_point JudgementClocks::SetOut(Process process,
                                                           std::uint64_t generation,
                                                           const std::string& file,
                                                           Clock::time_point now) {
    Heard(process, generation, file, now);
    const ProcessClock& clock = processes_[process];
    if (file.empty()) return clock.since;
    FileClock& read = files_[file];
    if (!read.since) read.since = now;
    return std::min(clock.since, *read.since);
}

void JudgementClocks::FactsRead(const std::string& file) {
    const auto read = files_.find(file);
    if (read != files_.end()) read->second.since.reset();
}

void JudgementClocks::Forget(Process process) {
    const auto entry = processes_.find(process);
    if (entry == processes_.end()) return;
    Release(entry->second.file);
    processes_.erase(entry);
}

void JudgementClocks::Hold(ProcessClock& clock, const std::string& file) {
    if (clock.file == file) return;
    Release(clock.file);
    clock.file = file;
    if (!file.empty()) ++files_[file].holders;
}

void JudgementClocks::Release(const std::string& file) {
    if (file.empty()) return;
    const auto read = files_.find(file);
    if (read != files_.end() && --read->second.holders == 0) files_.erase(read);
}

}  // namespace Qel::Policy
