#include "agent/app/apprunner.h"

#include <iostream>
#include <set>
#include <string>

#include "agent/app/agentversion.h"
#include "agent/app/appsetup.h"
#include "agent/app/appthreads.h"
#include "agent/app/installlock.h"
#include "agent/app/stopsignals.h"
#include "framework_app/core/appglobals.h"
#include "framework_app/logger/guardedlogger.h"

AppRunSteps& RunSteps() {
    static AppRunSteps steps{InitializeAgent, StartAppThreadsAndRun};
    return steps;
}

namespace {

// Before the logger exists a failure cannot be logged; the error stream is all there is.
void ReportFailure(const std::string& message) noexcept {
    if (const auto logger = SharedLogger()) {
        App::Utils::LogQuietly(logger.get(), [&](auto& log) { log.Fatal("SETUP", message); });
        return;
    }
    try {
        std::cerr << message << std::endl;
    } catch (...) {
    }
}

}  // namespace

int RunApp(const AppRunOptions& options) {
    // Nothing is logged inside a handler: a logger that throws there would leave
    // the runner and skip the exit sequence.
    bool exitRequested = false;
    std::string failure;
    // The set-up publishes this run's application manager; one already there is an
    // earlier run's, whose end says nothing about this one.
    const auto earlierAppManager = g_appManager;
    try {
        RunSteps().initialize(options);
        RunSteps().startThreadsAndRun();
    } catch (const App::Utils::AppExitRequestException&) {
        exitRequested = true;
    } catch (const std::exception& e) {
        failure = std::string("Failed. Reason: ") + e.what();
    }
    // The run is over: another agent may start on the install while this one still ends.
    ReleaseInstall();
    RunStopWork();
    if (exitRequested) {
        App::Utils::LogQuietly(SharedLogger().get(),
                               [](auto& log) { log.Force("SETUP", "App Exit Requested"); });
    } else if (!failure.empty()) {
        ReportFailure(failure);
    }
    try {
        AppExitSequence();
    } catch (const std::exception& e) {
        failure = std::string("Failed. Reason: ") + e.what();
        ReportFailure(failure);
    }
    // A FATAL failure on another thread (the initial process collection) ends the run
    // through the application manager.
    const auto appManager = g_appManager;
    const bool failedElsewhere =
        appManager && appManager != earlierAppManager && appManager->RunFailed();
    return failure.empty() && !failedElsewhere ? 0 : kRunFailed;
}

void AppExitSequence() {
    const auto logger = SharedLogger();
    const auto log = [&logger](auto write) { App::Utils::LogQuietly(logger.get(), write); };
    log([](auto& l) { l.Force("APP_EXIT", "Inside App Exit sequence"); });
    const auto appManager = g_appManager;
    if (appManager) appManager->SignalStopAll();

    std::set<std::string> notExited;
    bool allExited = true;
    if (appManager) {
        const AppTimings& timings = Timings();
        allExited = false;
        for (int check = 0; check < timings.exitChecks; ++check) {
            notExited.clear();
            if (appManager->AllThreadsExited(notExited)) {
                allExited = true;
                break;
            }
            timings.clock->Sleep(timings.exitCheckInterval);
        }
    }
    if (allExited) {
        log([](auto& l) {
            l.Force("APP_EXIT", "All the critical threads have exited gracefully");
        });
    } else {
        log([](auto& l) {
            l.Error("APP_EXIT",
                    "One or more of the app threads have not marked exit even after grace period");
        });
        log([&](auto& l) { l.Error("APP_EXIT", JoinThreadNames(notExited)); });
    }
    log([](auto& l) { l.Force("APP_EXIT", "*** App Exit Done ***"); });
}
