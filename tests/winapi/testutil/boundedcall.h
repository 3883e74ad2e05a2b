#pragma once

// A call that may block on a file system that has stopped answering, run on its own thread
// so that the test thread never waits on it beyond a bound. The thread is joined only once
// `free` has run (it must free whatever the call waits on, such as HungFuse::TearDown), also
// when the test leaves early.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "helperprocess.h"

namespace TestUtil {

class BoundedCall {
public:
    BoundedCall(std::function<void()> call, std::function<void()> free)
        : free_(std::move(free)), thread_([this, call = std::move(call)] {
              tid_ = ::gettid();
              call();
              done_ = true;
          }) {}
    ~BoundedCall() {
        free_();
        thread_.join();
    }
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    // Whether the call returned within `seconds`.
    bool Returned(int seconds) {
        return WaitFor([this] { return done_.load(); }, seconds);
    }
    bool Done() const { return done_; }
    pid_t Tid() {
        WaitFor([this] { return tid_.load() != 0; }, 5);
        return tid_;
    }

private:
    std::function<void()> free_;
    std::atomic<bool> done_{false};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

}  // namespace TestUtil
