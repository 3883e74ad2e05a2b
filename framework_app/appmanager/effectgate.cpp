#include "framework_app/appmanager/effectgate.h"

#include <time.h>

#include <atomic>
#include <cstdint>

namespace App::Utils {

namespace {

// The closed mark, and below it the passes under way (with, for a moment, those refused).
constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
std::atomic<std::uint64_t> gate{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Static TLS: read in a signal handler, where a lazily allocated block could not be.
thread_local int passesHere __attribute__((tls_model("initial-exec"))) = 0;

std::int64_t NowNanoseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace

EffectPass::EffectPass() noexcept {
    if ((gate.fetch_add(1, std::memory_order_acq_rel) & kClosed) != 0) {
        gate.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    entered_ = true;
    ++passesHere;
}

EffectPass::~EffectPass() {
    if (!entered_) return;
    --passesHere;
    gate.fetch_sub(1, std::memory_order_acq_rel);
}

bool CloseEffectGate(std::chrono::milliseconds bound) noexcept {
    gate.fetch_or(kClosed, std::memory_order_acq_rel);
    const std::int64_t deadline =
        NowNanoseconds() + std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count();
    const auto own = static_cast<std::uint64_t>(passesHere);
    for (;;) {
        if ((gate.load(std::memory_order_acquire) & ~kClosed) <= own) return true;
        if (NowNanoseconds() >= deadline) return false;
        timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

void OpenEffectGate() noexcept {
    gate.fetch_and(~kClosed, std::memory_order_acq_rel);
}

}  // namespace App::Utils
