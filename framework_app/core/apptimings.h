#pragma once

#include <chrono>
#include <memory>

#include "framework_app/appmanager/workerthread.h"

// The agent's waits and the clock its threads wait on; tests shorten the waits and
// give a clock that counts instead of sleeping.
struct AppTimings {
    std::chrono::milliseconds enrolmentRetry{3000};
    std::chrono::milliseconds exitCheckInterval{2000};
    int exitChecks = 10;
    std::chrono::milliseconds mainLoopSlice{2000};
    std::shared_ptr<App::Utils::WorkerClock> clock = App::Utils::MakeRealWorkerClock();
};

AppTimings& Timings();
