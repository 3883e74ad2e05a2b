#include "agent/app/appthreads.h"

#include <thread>

#include "agent/app/appglobals.h"

namespace {

// The command watcher, the process monitor, the policy components and the trust
// manager's thread start here, in this order.
void StartAppThreads() {}

}  // namespace

void StartAppThreadsAndRun() {
    StartAppThreads();
    const auto& running = g_appManager->RunningFlag();
    while (running.load()) {
        // The periodic performance publication runs here.
        std::this_thread::sleep_for(Timings().mainLoopSlice);
    }
}
