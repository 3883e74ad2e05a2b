#include "agent/app/apprunner.h"

#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "agent/app/agentversion.h"
#include "agent/app/appglobals.h"
#include "agent/app/appsetup.h"
#include "agent/app/appthreads.h"

AppRunSteps& RunSteps() {
    static AppRunSteps steps{InitializeAgent, StartAppThreadsAndRun};
    return steps;
}

namespace {

// Before the logger exists a failure cannot be logged; the error stream is all there is.
void ReportFailure(const std::string& message) {
    if (g_logger) {
        g_logger->Fatal("SETUP", message);
    } else {
        std::cerr << message << std::endl;
    }
}

}  // namespace

void RunApp(const AppRunOptions& options) {
    try {
        RunSteps().initialize(options);
        RunSteps().startThreadsAndRun();
    } catch (const App::Utils::AppExitRequestException&) {
        if (g_logger) g_logger->Force("SETUP", "App Exit Requested");
    } catch (const std::exception& e) {
        ReportFailure(std::string("Failed. Reason: ") + e.what());
    }
    try {
        AppExitSequence();
    } catch (const std::exception& e) {
        std::cerr << "Failed. Reason: " << e.what() << std::endl;
    }
}

void AppExitSequence() {
    const auto logger = g_logger;
    if (logger) logger->Force("APP_EXIT", "Inside App Exit sequence");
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
            std::this_thread::sleep_for(timings.exitCheckInterval);
        }
    }
    if (logger) {
        if (allExited) {
            logger->Force("APP_EXIT", "All the critical threads have exited gracefully");
        } else {
            logger->Error(
                "APP_EXIT",
                "One or more of the app threads have not marked exit even after grace period");
            logger->Error("APP_EXIT", JoinThreadNames(notExited));
        }
        logger->Force("APP_EXIT", "*** App Exit Done ***");
    }
}
