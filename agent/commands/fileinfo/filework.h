#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "framework/file/fileprogress.h"

namespace QelApp::FileCache {

constexpr const char* kFileWorkLate = "The file system of the file did not answer in time.";

// A file job whose file system answered nothing for the bound, or that was not started
// because its file system still holds a job that stopped answering.
class FileWorkLate : public std::runtime_error {
public:
    FileWorkLate() : std::runtime_error(kFileWorkLate) {}
};

// Where a file job reads: the file system, whose trouble all its jobs share, and the file,
// which the warning names.
struct FilePlace {
    std::string fileSystem;
    std::string file;  // named in the warning
    // The file's identity where known (for a process image: its volume and file id), else
    // empty: the path `file` stands for it. A job on a file that has a stuck job fails at once.
    std::string id = {};
};

// The file system of a volume id (the device of a process image as the kernel holds it).
FilePlace PlaceOnVolume(std::uint64_t volume, const std::string& path);
// The file system that holds a path, told from the mount table without asking it; the
// path's folder when the table cannot tell.
FilePlace PlaceOfPath(const std::string& path);

// What a job reads: a bounded part of a file (facts, file information, a hash up to a
// limit), or a whole file of any size, whose long read never holds a bounded one back.
enum class FileJobKind { Bounded, Whole };

struct FileWorkOptions {
    // A job that reads nothing for this long is stuck. A job that keeps reading is never cut.
    // Also how long a bounded job waits its turn before it may take an overflow slot.
    std::chrono::milliseconds stall = std::chrono::seconds(5);
    // Jobs of one file system at work at once, of each kind; more wait in its own queue.
    std::size_t bounded = 4;
    std::size_t whole = 2;
    // The clock the bound is measured on; the steady clock when none.
    std::function<std::chrono::steady_clock::time_point()> clock = nullptr;
    // How long the jobs of a file system that refuses, which come while its probe is out, wait
    // for the probe's answer; those that come later are refused at once.
    std::chrono::milliseconds probeWait = std::chrono::milliseconds(500);
};

// Runs file jobs (existence, facts, hashes) on helper threads, in one lane per file system:
// each lane has its own queue and a few jobs at work at once, so a file system's trouble
// stays in its lane. Nothing counts jobs over all lanes.
// - Slow is not stuck: a job is given up only once it made no progress for the stall bound,
//   progress being any piece read (Framework::HostFile::NoteFileProgress) or any call the
//   layer made to a file system for it that answered. Its bound counts from when a helper
//   takes it; its caller is told it is late.
// - A job given up leaves its slot, and its lane refuses: its queued and later jobs fail at
//   once, but for one probe at a time, whose answer (or that of any job given up there)
//   opens it again: its first progress, not its return. Jobs that come within the probe wait
//   (counted from when the probe was let through) queue for that answer, on no thread: they
//   start once it comes, and fail once that wait is over. A probe given up is a stuck job like any
//   other, and the next job probes.
// - A job on a file (its id, else its path) that has a stuck job fails at once, and is never
//   the probe, until that job returns.
// - A bounded job that waited in its lane's queue for the stall bound takes an overflow slot,
//   of which each lane has twice as many as bounded ones; with none free it keeps its place
//   and starts when a slot frees. Whole-file jobs have slots of their own and never take a
//   bounded one.
// - A job past its deadline is answered late, queued or at work, and goes on: queued, it
//   keeps its place; at work, its slot. What it returns goes to its late answer.
// - A job that waits its turn at most the stall bound (JobSpec::turnWithinStall) and is still
//   queued then leaves its queue unread, answered late as busy.
// A lane thus has at most 3 x bounded + whole + 1 jobs at work (the 1 is the probe's spare
// slot); once as many of its jobs are stuck as it has slots of both kinds, it refuses without
// a probe until fewer are. Threads grow with the file systems in trouble, never with the
// jobs. The helpers are not in the thread registry: nothing waits for one that hangs, at
// exit either.
//
// A job may outlive its call: it must own what it reaches (copies, shared pointers), apart
// from objects that live as long as the process.
class FileWork {
public:
    using Warn = std::function<void(const std::string& message)>;
    using Marks = Framework::HostFile::FileJobMarks;

    explicit FileWork(FileWorkOptions options = {});
    // Idle helpers leave; a helper in a job leaves once the job returns.
    ~FileWork();
    FileWork(const FileWork&) = delete;
    FileWork& operator=(const FileWork&) = delete;

    // Told once each time a file system starts to refuse; called on the thread that found it.
    void SetWarning(Warn warn);

    // The job's result or its exception, once it returns, however long it reads;
    // FileWorkLate when it stopped reading for the bound or could not start.
    template <typename Job>
    auto Run(const FilePlace& place, Job job) -> std::invoke_result_t<Job&> {
        using Result = std::invoke_result_t<Job&>;
        auto slot = std::make_shared<Slot<Result>>();
        Await(place, Wrap<Result>(slot, std::move(job)));
        if (slot->error) std::rethrow_exception(slot->error);
        if constexpr (!std::is_void_v<Result>) return std::move(*slot->value);
    }

    // The job's outcome as Start hands it over: a result, an exception, or late.
    template <typename Result>
    struct Outcome {
        std::optional<Result> value;
        std::exception_ptr error;
        bool late = false;  // stopped reading for the bound, could not start, or past its deadline
        // Late as its deadline passed, queued or at work, while its file system answered: it
        // goes on, and what it returns goes to the late answer.
        bool pastDeadline = false;
        // Dropped from its lane's queue unread (its file system stopped answering): it never
        // runs, and nothing follows. Told to the late answer when it had one (past its
        // deadline), else to the answer.
        bool unread = false;
        // Late as its turn did not come within the stall bound (JobSpec::turnWithinStall): its
        // lane's slots, overflow ones too, were all at work. It was not read.
        bool busy = false;
    };

    // How a started job runs: its kind, and marks its owner may set cancelled (a queued job
    // then does not start and answers with neither result nor error; one at work stops at
    // its next piece read, with FileReadCancelled).
    struct JobSpec {
        FileJobKind kind = FileJobKind::Bounded;
        std::shared_ptr<Marks> marks;
        // On the work's clock: a job that has not answered by then, queued or at work, is
        // answered late (Outcome::pastDeadline), and goes on.
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
        // A bounded job still queued once it has waited the stall bound (no overflow slot free
        // then) leaves its queue unread and is answered late with Outcome::busy. Once at work
        // it reads under the stall bound as any job.
        bool turnWithinStall = false;
    };

    // Starts the job without waiting. `answer` is called once: on a helper when the job
    // returns in time, or on the watching thread with late set when it stops reading for
    // the bound, when its file system starts to refuse while it waits (unread set: it never
    // runs), or at its deadline.
    // A job answered late that returns later hands its result to `lateAnswer` (when given),
    // always after its late answer has been given; so does one answered past its deadline
    // while queued that is then dropped unread (unread set).
    // False when the job cannot start (its file system refuses and a probe has been out for
    // the probe wait, or its file has a stuck job): nothing is called then.
    template <typename Job>
    bool Start(const FilePlace& place, Job job,
               std::function<void(Outcome<std::invoke_result_t<Job&>>&)> answer,
               std::function<void(Outcome<std::invoke_result_t<Job&>>&)> lateAnswer = nullptr,
               JobSpec spec = {}) {
        using Result = std::invoke_result_t<Job&>;
        static_assert(!std::is_void_v<Result>, "a started job returns its result");
        auto slot = std::make_shared<Slot<Result>>();
        auto finish = [slot, answer = std::move(answer),
                       lateAnswer = std::move(lateAnswer)](Told told) {
            Outcome<Result> outcome;
            const bool returned = told == Told::Returned || told == Told::ReturnedLate;
            if (returned) {
                outcome.value = std::move(slot->value);
                outcome.error = slot->error;
            }
            outcome.late = !returned;
            outcome.pastDeadline = told == Told::PastDeadline;
            outcome.unread = told == Told::Dropped || told == Told::DroppedLate;
            outcome.busy = told == Told::Busy;
            if (told != Told::ReturnedLate && told != Told::DroppedLate) {
                answer(outcome);
            } else if (lateAnswer) {
                lateAnswer(outcome);
            }
        };
        return Submit(place, Wrap<Result>(slot, std::move(job)), std::move(finish),
                      std::move(spec));
    }

    // The work's clock now (the injected one in tests).
    std::chrono::steady_clock::time_point Now() const;

    // Helper threads alive now (stuck ones too).
    std::size_t Helpers() const;
    // Jobs started that have not returned yet, stuck ones too.
    std::size_t Running() const;
    // Helpers in a job that stopped reading.
    std::size_t Stuck() const;
    // Until no job runs or waits and no answer is being given; false after the bound.
    bool WaitIdle(std::chrono::milliseconds bound) const;
    // Until no answer is being given (tests that wait for the answers of jobs that returned
    // while others run on); false after the bound.
    bool WaitAnswered(std::chrono::milliseconds bound) const;
    // Looks at the jobs at work now, as the watching thread does at each tick (tests whose
    // clock moves when they say).
    void Watch();

    struct State;
    // What a job's owner is told: it returned in time; it is late, as its file system did not
    // answer or as its deadline passed; it returned after such a late answer; it was dropped
    // from its queue unread, before or after a late answer; or it left its queue unread, as its
    // turn did not come within the stall bound.
    enum class Told { Returned, Late, PastDeadline, ReturnedLate, Dropped, DroppedLate, Busy };
    using Finish = std::function<void(Told told)>;

private:
    template <typename Result>
    struct Slot {
        std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> value;
        std::exception_ptr error;
    };

    template <typename Result, typename Job>
    static std::function<void()> Wrap(std::shared_ptr<Slot<Result>> slot, Job job) {
        return [slot = std::move(slot), job = std::move(job)]() mutable {
            try {
                if constexpr (std::is_void_v<Result>) {
                    job();
                    slot->value.emplace(true);
                } else {
                    slot->value.emplace(job());
                }
            } catch (...) {
                slot->error = std::current_exception();
            }
        };
    }

    void Await(const FilePlace& place, std::function<void()> job);
    bool Submit(const FilePlace& place, std::function<void()> job, Finish finish, JobSpec spec);

    std::shared_ptr<State> state_;
};

}  // namespace QelApp::FileCache
