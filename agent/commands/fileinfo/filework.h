#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace QelApp::FileCache {

constexpr const char* kFileWorkLate = "The file system of the file did not answer in time.";

// A file job that did not answer by the deadline, or that was not started because its
// key (or every helper) is held by one that has not answered yet.
class FileWorkLate : public std::runtime_error {
public:
    FileWorkLate() : std::runtime_error(kFileWorkLate) {}
};

// What jobs on one file system share: the directory of the path (the text before its
// last separator), or the path itself when it has none.
std::string FileWorkKey(const std::string& path);

// Runs file jobs (existence, facts, hashes) on a few helper threads and waits for each at
// most a deadline, so that a file system that stopped answering holds its caller for one
// deadline at most. While a job of a key has not answered, later jobs of that key fail at
// once; while every helper holds such a job, every job fails at once. The helpers are not
// in the thread registry: nothing waits for one that hangs, at exit either.
//
// A job may outlive its call: it must own what it reaches (copies, shared pointers), apart
// from objects that live as long as the process.
class FileWork {
public:
    using Warn = std::function<void(const std::string& message)>;

    explicit FileWork(std::chrono::milliseconds deadline = std::chrono::seconds(5),
                      std::size_t helpers = 4);
    // Idle helpers leave; a helper in a job leaves once the job returns.
    ~FileWork();
    FileWork(const FileWork&) = delete;
    FileWork& operator=(const FileWork&) = delete;

    // Told once each time a key starts to hang; called on the caller's thread.
    void SetWarning(Warn warn);

    // The job's result or its exception; FileWorkLate when it did not answer in time.
    template <typename Job>
    auto Run(const std::string& key, Job job) -> std::invoke_result_t<Job&> {
        using Result = std::invoke_result_t<Job&>;
        auto slot = std::make_shared<Slot<Result>>();
        Await(key, [slot, job = std::move(job)]() mutable {
            try {
                if constexpr (std::is_void_v<Result>) {
                    job();
                } else {
                    slot->value.emplace(job());
                }
            } catch (...) {
                slot->error = std::current_exception();
            }
        });
        if (slot->error) std::rethrow_exception(slot->error);
        if constexpr (!std::is_void_v<Result>) return std::move(*slot->value);
    }

    // Helper threads alive now.
    std::size_t Helpers() const;
    // Jobs started that have not returned yet.
    std::size_t Running() const;
    // Until no job runs; false after the bound.
    bool WaitIdle(std::chrono::milliseconds bound) const;

    struct State;

private:
    template <typename Result>
    struct Slot {
        std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> value;
        std::exception_ptr error;
    };

    void Await(const std::string& key, std::function<void()> job);

    std::chrono::milliseconds deadline_;
    std::shared_ptr<State> state_;
};

}  // namespace QelApp::FileCache
