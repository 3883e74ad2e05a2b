#include "agent/app/appthreads.h"

#include "framework_app/core/appglobals.h"

namespace {

// The command watcher, the process monitor, the policy components and the trust
// manager's thread start here, in this order.
void StartAppThreads() {}

}  // namespace

void StartAppThreadsAndRun() {
    StartAppThreads();
    const auto appManager = g_appManager;
    const auto clock = Timings().clock;
    while (appManager->RunningFlag().load()) {
        // The periodic performance publication runs here.
        clock->WaitSlice(*appManager, Timings().mainLoopSlice);
    }
}
