#include "agent/app/appservice.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>

#include "agent/app/apprunner.h"
#include "agent/app/installlock.h"
#include "agent/app/networklayer.h"
#include "framework_app/core/appglobals.h"
#include "framework_app/logger/guardedlogger.h"

namespace {

// The one status record of the process, shared by the service main and the handler.
std::mutex statusMutex;
WinApi::SERVICE_STATUS serviceStatus{};
WinApi::SERVICE_STATUS_HANDLE statusHandle = nullptr;

std::atomic<int> runStatus{0};

// Callers hold statusMutex. A non-zero runFailure is reported as a service-specific error.
bool ReportLocked(WinApi::DWORD state, WinApi::DWORD controlsAccepted, WinApi::DWORD checkPoint,
                  int runFailure = 0) {
    serviceStatus.dwServiceType = WinApi::SERVICE_WIN32_OWN_PROCESS;
    serviceStatus.dwCurrentState = state;
    serviceStatus.dwControlsAccepted = controlsAccepted;
    serviceStatus.dwWin32ExitCode = runFailure == 0 ? 0 : WinApi::ERROR_SERVICE_SPECIFIC_ERROR;
    serviceStatus.dwServiceSpecificExitCode = static_cast<WinApi::DWORD>(runFailure);
    serviceStatus.dwCheckPoint = checkPoint;
    serviceStatus.dwWaitHint = 0;
    return WinApi::SetServiceStatus(statusHandle, &serviceStatus) != WinApi::FALSE;
}

// The service's own failures come outside the agent's run and its log.
void SayOnErrorStream(const std::string& line) noexcept {
    try {
        std::cerr << line << std::endl;
    } catch (...) {
    }
}

// A failed report fails the run: the service manager cannot know the service's state.
bool Report(WinApi::DWORD state, WinApi::DWORD controlsAccepted, WinApi::DWORD checkPoint,
            int runFailure = 0) {
    WinApi::DWORD error = 0;
    {
        std::lock_guard lock(statusMutex);
        if (ReportLocked(state, controlsAccepted, checkPoint, runFailure)) return true;
        error = WinApi::GetLastError();
    }
    runStatus.store(kRunFailed);
    SayOnErrorStream("Failed to report the service status (state " + std::to_string(state) +
                     "). Error: " + std::to_string(error));
    return false;
}

}  // namespace

void ServiceMain(WinApi::DWORD /*argc*/, WinApi::LPWSTR* /*argv*/) {
    const WinApi::SERVICE_STATUS_HANDLE handle =
        WinApi::RegisterServiceCtrlHandlerW(kServiceName, ServiceCtrlHandler);
    if (handle == nullptr) {
        runStatus.store(kRunFailed);
        SayOnErrorStream("Failed to register the service control handler. Error: " +
                         std::to_string(WinApi::GetLastError()));
        return;
    }
    runStatus.store(0);
    {
        std::lock_guard lock(statusMutex);
        statusHandle = handle;
        std::memset(&serviceStatus, 0, sizeof(serviceStatus));
    }
    // A failure here ends the service without running the agent.
    if (!Report(WinApi::SERVICE_START_PENDING, 0, 1)) return;
    if (!Report(WinApi::SERVICE_RUNNING, WinApi::SERVICE_ACCEPT_STOP, 0)) return;

    const AppRunOptions options{1, 3, "", true};
    int status = kRunFailed;
    try {
        InitializeNetworkLayer();
        status = RunApp(options);
        CleanupNetworkLayer();
    } catch (const std::exception& e) {
        SayOnErrorStream(e.what());
    }
    runStatus.store(status);
    Report(WinApi::SERVICE_STOPPED, 0, 0, status);
}

int ServiceRunStatus() {
    return runStatus.load();
}

void ServiceCtrlHandler(WinApi::DWORD control) {
    if (control == WinApi::SERVICE_CONTROL_STOP) {
        {
            // Tested and reported in one step: the service main may report
            // SERVICE_STOPPED at any moment, and nothing may follow that report.
            std::lock_guard lock(statusMutex);
            if (serviceStatus.dwCurrentState != WinApi::SERVICE_RUNNING) return;
            ReportLocked(WinApi::SERVICE_STOP_PENDING, 0, 0);
        }
        // The flag first: whatever the log does, the stop goes through.
        RequestAgentExit();
        // Once the writes and kills under way are through, before anything of the stop may
        // wait on a file system: a new agent may start on the install while this process
        // still ends.
        ReleaseInstall();
        // The waiting threads are woken only after the line, so it precedes the exit
        // sequence's.
        App::Utils::LogQuietly(SharedLogger().get(), [](auto& log) {
            log.Force("APP_SERVICE", "Service Stop Requested. Requesting App Exit.");
        });
        WakeAgentWaiters();
    } else if (control == WinApi::SERVICE_CONTROL_INTERROGATE) {
        std::lock_guard lock(statusMutex);
        WinApi::SetServiceStatus(statusHandle, &serviceStatus);
    }
}
