#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "agent/process/processinfo/processstaticinfo.h"

namespace Qel::Policy {

// When the judgement of each process counts from, and what it started before it was judged.
// - A process counts from when it was first heard of, kept across its execs until one of its
//   images has been judged; an image heard of after that counts from its own notification.
//   Nothing passes between processes: a child counts from its own notification.
// - A process heard of while its parent was not judged yet is one that parent started
//   unjudged. The verdict of the parent reaches them (and what they started so, at any
//   depth) until it is settled: a kill takes them with it, also when the parent has ended.
// An ended process is kept while a verdict may still come for it (its owner says so), for that
// verdict and for its children heard of after its end; the others go at their end. What it
// holds is bounded by the processes held and those ended that still wait on a verdict.
// Not locked: its owner's lock guards it.
class JudgementClocks {
public:
    using Clock = std::chrono::steady_clock;
    using Record = QelApp::Process::ProcessStaticInfoPtr;

    explicit JudgementClocks(Clock::duration bound) : bound_(bound) {}

    // A notification of the process, of its image `generation`, at `at`; `parent` is its
    // creator's record, when known.
    void Heard(const Record& process, std::uint64_t generation, const Record& parent,
               Clock::time_point at);
    // Its image `generation` was judged: a later image counts from when it is heard of, and it
    // starts nothing unjudged from now on. What it started so far waits for Settled.
    void Judged(const Record& process, std::uint64_t generation);
    // Its verdict stands: what it started unjudged is its own from now on.
    void Settled(const Record& process);
    // Judged again from `at` (an install, with no read under way for it).
    void Restart(const Record& process, std::uint64_t generation, Clock::time_point at);
    // When its judgement is due: its moment plus the bound; nothing when it was never heard of.
    std::optional<Clock::time_point> Due(const Record& process) const;
    // Whether it started processes unjudged that its verdict still reaches.
    bool Unsettled(const Record& process) const;
    // What it started unjudged, at any depth, a child after its parent.
    std::vector<Record> Started(const Record& process) const;
    // The process has ended: kept while `verdictDue` (a verdict may still come for it), else
    // forgotten. An earlier ended process of its pid goes either way.
    void Ended(const Record& process, bool verdictDue);
    // An ended process of the pid kept while not judged, if any: the parent a child of that
    // pid heard of later may have.
    Record EndedProcess(std::int64_t pid) const;
    // Forgets ended processes for which no verdict may come any more.
    void Prune(const std::function<bool(const Record&)>& verdictDue);
    // Nothing more of the process is judged.
    void Forget(const Record& process);

    std::size_t Processes() const { return processes_.size(); }

private:
    using Key = const QelApp::Process::ProcessStaticInfo*;
    struct ProcessClock {
        Record record;  // keeps its key from naming another record
        Clock::time_point since;
        std::uint64_t generation = 0;
        bool judged = false;
        bool ended = false;
        // What it started unjudged, in the order heard of, by when it was heard of.
        std::map<std::uint64_t, Record> started;
        Key starter = nullptr;  // whose `started` holds it
        std::uint64_t startedAs = 0;
    };

    void Erase(std::map<Key, ProcessClock>::iterator entry);
    // Its children are their own from now on.
    void ReleaseStarted(ProcessClock& clock);

    const Clock::duration bound_;
    std::uint64_t heard_ = 0;
    std::map<Key, ProcessClock> processes_;
    std::map<std::int64_t, Key> ended_;  // the last ended process kept under each pid
    std::set<Key> endedProcesses_;
};

}  // namespace Qel::Policy
