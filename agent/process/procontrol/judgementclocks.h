#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "agent/process/processinfo/processstaticinfo.h"

namespace Qel::Policy {

// When the judgement of each process counts from: its lineage's moment, which neither an
// exec, a fork, another run of the same file nor any read starts again.
// - A process counts from when it was first heard of, kept across its execs until one of its
//   images has been judged; an image heard of after that counts from its own notification.
// - A child heard of while its parent's image is not judged yet takes its parent's moment,
//   when earlier: a fork, or a fork that runs another file, at any depth.
// - Nothing else passes between processes.
// An ended process whose image was not judged is kept until its bound has passed, for its
// children heard of after its end; a judged one is forgotten at its end. What it holds is
// bounded by the processes held and those that ended within the bound.
// Not locked: its owner's lock guards it.
class JudgementClocks {
public:
    using Clock = std::chrono::steady_clock;
    using Record = QelApp::Process::ProcessStaticInfoPtr;

    explicit JudgementClocks(Clock::duration bound) : bound_(bound) {}

    // A notification of the process, of its image `generation`, at `at`; `parent` is its
    // parent's record, when known.
    void Heard(const Record& process, std::uint64_t generation, const Record& parent,
               Clock::time_point at);
    // Its image `generation` was judged: a later image counts from when it is heard of.
    void Judged(const Record& process, std::uint64_t generation);
    // Judged again from `at` (an install, with no read under way for it).
    void Restart(const Record& process, std::uint64_t generation, Clock::time_point at);
    // When its judgement is due: its moment plus the bound; nothing when it was never heard of.
    std::optional<Clock::time_point> Due(const Record& process) const;
    // The process has ended: kept for its children while its image is not judged and its
    // bound has not passed.
    void Ended(const Record& process, Clock::time_point now);
    // An ended process kept under the pid, if any.
    Record EndedProcess(std::int64_t pid) const;
    // Forgets ended processes whose bound has passed.
    void Prune(Clock::time_point now);
    // Nothing more of the process is judged.
    void Forget(const Record& process);

    std::size_t Processes() const { return processes_.size(); }

private:
    struct ProcessClock {
        Record record;  // keeps its key from naming another record
        Clock::time_point since;
        std::uint64_t generation = 0;
        bool judged = false;
    };

    using Key = const QelApp::Process::ProcessStaticInfo*;
    void Erase(std::map<Key, ProcessClock>::iterator entry);

    const Clock::duration bound_;
    std::map<Key, ProcessClock> processes_;
    std::map<std::int64_t, Key> ended_;  // the last ended process kept under each pid
};

}  // namespace Qel::Policy
