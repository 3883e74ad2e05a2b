#pragma once

#include <functional>

#include "framework_app/paths/apprunoptions.h"

// The two halves of a run; tests replace them.
struct AppRunSteps {
    std::function<void(const AppRunOptions&)> initialize;
    std::function<void()> startThreadsAndRun;
};
AppRunSteps& RunSteps();

// Set-up, worker threads and main loop, then the exit sequence. No exception
// derived from std::exception leaves it.
void RunApp(const AppRunOptions& options);

// Reports whether the registered threads have left, waiting a bounded time.
void AppExitSequence();
