/*
 * Emulates the Windows service control dispatcher inside the process. StartServiceCtrlDispatcherW
 * runs the table's first service main on a thread of its own, while the calling thread turns each
 * SIGTERM into a stop control. RegisterServiceCtrlHandlerW succeeds only while that dispatcher
 * runs, and it records the handler that controls go to. SetServiceStatus appends each status it is
 * given. All of this shares one ServiceState under its mutex, and the Services functions let tests
 * read the statuses, send a control, or clear the handler and statuses.
 */
#include "winapi/services.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "winapi/casefold.h"
#include "winapi/faults.h"
#include "winapi/utf.h"

namespace WinApi {

namespace {

// The handler is null until registration and again after the dispatcher returns; statuses keeps
// growing across dispatcher runs until Reset.
struct ServiceState {
    std::mutex mutex;
    bool dispatcherRunning = false;
    std::u16string serviceName;
    LPHANDLER_FUNCTION handler = nullptr;
    std::vector<SERVICE_STATUS> statuses;
};

ServiceState& State() {
    static ServiceState* state = new ServiceState;  // outlives every thread
    return *state;
}

// The one status handle of the process's service.
SERVICE_STATUS_HANDLE const kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5E0);

// systemd sets INVOCATION_ID for each unit it starts, so an unset or empty value counts as not
// started by the service manager.
bool StartedByServiceManager() {
    const char* id = std::getenv("INVOCATION_ID");
    return id != nullptr && *id != '\0';
}

// Takes the same path as a test's SendControl, so a SIGTERM that comes before the service
// registers a handler is dropped.
void DeliverStop() {
    Services::SendControl(SERVICE_CONTROL_STOP);
}

}  // namespace

// Only the table's first entry is read.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
    if (lpServiceStartTable == nullptr || lpServiceStartTable[0].lpServiceName == nullptr ||
        lpServiceStartTable[0].lpServiceProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // An injected fault fails the call after the argument checks and before any state changes.
    if (Faults::Fail("StartServiceCtrlDispatcherW")) return FALSE;
    if (!StartedByServiceManager()) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    // The service's argument vector points into this copy, which lives until the thread is joined.
    std::u16string name(lpServiceStartTable[0].lpServiceName);
    {
        auto& state = State();
        std::lock_guard lock(state.mutex);
        if (state.dispatcherRunning) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        state.dispatcherRunning = true;
        state.serviceName = name;
        // Drops a handler left from an earlier run, so a control sent before the new service
        // registers returns FALSE.
        state.handler = nullptr;
    }

    // SIGTERM is taken here, synchronously; every thread the service starts inherits the mask.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous;
    // Blocking SIGTERM before the thread starts keeps it pending for sigtimedwait instead of
    // letting its default action end the process.
    pthread_sigmask(SIG_BLOCK, &term, &previous);

    std::atomic<bool> done{false};
    const LPSERVICE_MAIN_FUNCTIONW serviceMain = lpServiceStartTable[0].lpServiceProc;
    // Captures locals by reference; they outlive the thread because it is joined before any
    // return.
    std::thread serviceThread([&] {
        LPWSTR args[] = {name.data(), nullptr};
        serviceMain(1, args);
        done.store(true);
    });
    // Waits in 100 ms slices and rechecks done after each one, so the loop ends at most about 100
    // ms after service main returns.
    while (!done.load()) {
        timespec slice{0, 100 * 1000 * 1000};
        if (sigtimedwait(&term, nullptr, &slice) == SIGTERM) DeliverStop();
    }
    serviceThread.join();

    // Drains any SIGTERM still pending, so restoring the old mask does not deliver it with the
    // default action.
    timespec none{0, 0};
    while (sigtimedwait(&term, nullptr, &none) == SIGTERM) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    auto& state = State();
    std::lock_guard lock(state.mutex);
    // Statuses are kept here so a test can read them after the run.
    state.dispatcherRunning = false;
    state.handler = nullptr;
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName,
                                                  LPHANDLER_FUNCTION lpHandlerProc) {
    if (lpServiceName == nullptr || lpHandlerProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string name(lpServiceName);
    if (Faults::Fail("RegisterServiceCtrlHandlerW", Utf16To8(name))) return nullptr;
    auto& state = State();
    std::lock_guard lock(state.mutex);
    if (!state.dispatcherRunning) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    // Matches the dispatcher's name without regard to case, so "Agent" registers a service started
    // as "agent".
    if (!EqualNoCase(name, state.serviceName)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    state.handler = lpHandlerProc;
    return kStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
    if (hServiceStatus != kStatusHandle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpServiceStatus == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The key is the reported state, so a test can fail one report of the sequence.
    if (Faults::Fail("SetServiceStatus", std::to_string(lpServiceStatus->dwCurrentState)))
        return FALSE;
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.statuses.push_back(*lpServiceStatus);
    return TRUE;
}

namespace Services {

std::vector<SERVICE_STATUS> ReportedStatuses() {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    return state.statuses;
}

// Copies the handler under the lock and calls it after the lock is released, because a handler
// that calls SetServiceStatus takes the same mutex.
BOOL SendControl(DWORD control) {
    LPHANDLER_FUNCTION handler = nullptr;
    {
        auto& state = State();
        std::lock_guard lock(state.mutex);
        handler = state.handler;
    }
    if (handler == nullptr) return FALSE;
    handler(control);
    return TRUE;
}

// Leaves dispatcherRunning and serviceName alone, so a running dispatcher is unaffected.
void Reset() {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.handler = nullptr;
    state.statuses.clear();
}

}  // namespace Services

}  // namespace WinApi
