#pragma once

#include <functional>

#include "framework_app/paths/apprunoptions.h"

// The two halves of a run; tests replace them.
struct AppRunSteps {
    std::function<void(const AppRunOptions&)> initialize;
    std::function<void()> startThreadsAndRun;
};
AppRunSteps& RunSteps();

// The exit status of a run that ended with a FATAL failure (a failed start, or a
// failure on a worker thread that ended the run).
inline constexpr int kRunFailed = 1;

// Set-up, worker threads and main loop, then the exit sequence. No exception
// derived from std::exception leaves it. Returns 0, or kRunFailed when the run
// ended with a FATAL failure, here or on any thread through AppManager::FailRun;
// an exit request is a normal end.
int RunApp(const AppRunOptions& options);

// Reports whether the registered threads have left, waiting a bounded time.
void AppExitSequence();
