/*
 * Replaces the global operator new and delete to keep an atomic running count of heap bytes in
 * use, and its high-water mark, which the Testing functions read or reset.
 */
#include "tests/support/livebytes/livebytes.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

}  // namespace

void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    // Counts the block's usable size, not the requested size, so delete subtracts exactly what new
    // added.
    const auto bytes = static_cast<std::int64_t>(malloc_usable_size(block));
    const std::int64_t now = live.fetch_add(bytes) + bytes;
    std::int64_t seen = peak.load();
    // On failure compare_exchange_weak reloads seen, and the loop stops once peak is at least now.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return block;
}

void operator delete(void* block) noexcept {
    if (block == nullptr) return;
    live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)));
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    operator delete(block);
}

namespace Testing {

std::int64_t LiveBytes() {
    return live.load();
}

std::int64_t PeakLiveBytes() {
    return peak.load();
}

void ResetPeakLiveBytes() {
    peak.store(live.load());
}

}  // namespace Testing
