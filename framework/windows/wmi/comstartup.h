#pragma once

// COM start-up for the multithreaded apartment, once per process.

#include <mutex>

namespace Framework::WinUtils {

// The start-up state: a flag set once COM has started, never cleared, guarded by a mutex.
// Only the thread of the first successful call runs CoInitializeEx; the apartment is
// process-wide, so every later call from any thread returns at once.
class ComStartup {
public:
    // Throws std::runtime_error "Failed to initialze COM." and leaves the flag unset, so
    // that the next call tries again.
    void Initialize();

private:
    std::mutex m_mutex;
    bool m_initialised = false;
};

// The process's start-up state.
void InitializeCom();

}  // namespace Framework::WinUtils
