#pragma once

// What the agent does to the host that another agent on the install must never see it do
// alongside: writes to its configuration directory and the kills of process control. Each
// is done inside an EffectPass. A stopping agent closes the gate, which refuses every later
// pass and waits for those under way, then lets go of the install. One gate per process;
// closing it takes no lock, so a fatal signal's handler may do it.
//
//   const App::Utils::EffectPass pass;
//   if (!pass) return;  // the agent stops: leave the effect to the next agent

#include <chrono>

namespace App::Utils {

class EffectPass {
public:
    // Enters the gate, unless it is closed.
    EffectPass() noexcept;
    ~EffectPass();
    EffectPass(const EffectPass&) = delete;
    EffectPass& operator=(const EffectPass&) = delete;

    explicit operator bool() const { return entered_; }

private:
    bool entered_ = false;
};

// How long a stop waits for the passes under way: a write or a kill takes far less, unless
// it waits on a file system that does not answer.
inline constexpr std::chrono::milliseconds kEffectsStopBound{5000};

// Closes the gate, then waits until no other thread's pass is under way, at most `bound`
// (the calling thread's own passes do not count: a thread may end the process from within
// one). False when one still was. Async-signal-safe.
bool CloseEffectGate(std::chrono::milliseconds bound = kEffectsStopBound) noexcept;

// Opens it again: a new run on the install.
void OpenEffectGate() noexcept;

}  // namespace App::Utils
