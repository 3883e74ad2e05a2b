#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace Qel::Policy {

// When the judgement of each process counts from: the earlier of two moments that no exec,
// fork, new run of the same file or dropped read starts again.
// - The process's own: when it was first heard of, whatever its image, kept across its execs
//   until one of its images has been judged; an image heard of after that counts from then.
// - Its image file's (volume and file, else path): when a read of that file's facts was first
//   set out, kept until a read of it ends with its facts, or until nothing held runs it.
// What it holds is bounded by the processes held: one entry each, and one per file they run.
// Not locked: its owner's lock guards it.
class JudgementClocks {
public:
    using Clock = std::chrono::steady_clock;
    using Process = const void*;

    // A notification of the process, of its image `generation`, whose file is `file`.
    void Heard(Process process, std::uint64_t generation, const std::string& file,
               Clock::time_point at);
    // Its image `generation` was judged: a later image counts from when it is heard of.
    void Judged(Process process, std::uint64_t generation);
    // Judged again from `at` (an install, with no read under way for it).
    void Restart(Process process, std::uint64_t generation, const std::string& file,
                 Clock::time_point at);
    // A read of the facts of `file`, the image file of the process, is set out at `now`: the
    // moment its judgement counts from.
    Clock::time_point SetOut(Process process, std::uint64_t generation, const std::string& file,
                             Clock::time_point now);
    // A read of the file ended with its facts.
    void FactsRead(const std::string& file);
    // Nothing more of the process is judged.
    void Forget(Process process);

    std::size_t Processes() const { return processes_.size(); }
    std::size_t Files() const { return files_.size(); }

private:
    struct ProcessClock {
        Clock::time_point since;
        std::uint64_t generation = 0;
        bool judged = false;
        std::string file;
    };
    struct FileClock {
        std::size_t holders = 0;
        std::optional<Clock::time_point> since;
    };

    void Hold(ProcessClock& clock, const std::string& file);
    void Release(const std::string& file);

    std::map<Process, ProcessClock> processes_;
    std::map<std::string, FileClock> files_;
};

}  // namespace Qel::Policy
