#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "framework/logon/itswatcherinterface.h"
#include "winapi/messages.h"

namespace Framework::HostNetWin {

// The session-change watcher: a message-only window registered for the session
// notifications of every session, on a thread of its own. The thread holds the watcher's
// state, so the watcher may go while it runs; stop (and destruction) ends its message loop.
class WinTSWatcher : public Framework::HostLogon::ITSWatcherInterface {
public:
    explicit WinTSWatcher(std::function<bool()> stopRequested);
    ~WinTSWatcher() override;

    bool StartTSWatcher() override;
    void StopTSWatcher() override;

    // The thread's message-only window; null before the thread made it and after it ended.
    WinApi::HWND Window() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

std::shared_ptr<Framework::HostLogon::ITSWatcherInterface> MakeTSWatcher(
    std::function<bool()> stopRequested);

namespace Testing {
// Lets the next start in this process run again (each test starts its own watcher).
void ForgetTSWatcherStart();
// Registration attempts are this far apart (1 second).
void SetTSWatcherRetryDelay(std::chrono::milliseconds delay);
}  // namespace Testing

}  // namespace Framework::HostNetWin
