#pragma once

// Services: the service's own side (dispatcher, control handler, status reports).
//
// The dispatcher runs only when the process was started by the service manager of
// this host (systemd, which sets INVOCATION_ID); otherwise it fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT as Windows does for a program started
// outside the service control manager. While it runs, SIGTERM is delivered to the
// registered handler as SERVICE_CONTROL_STOP on the dispatcher's thread.

#include <vector>

#include "winapi/base.h"

namespace WinApi {

using SERVICE_STATUS_HANDLE = HANDLE;

// dwServiceType
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;

// dwCurrentState
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

// dwControlsAccepted
constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;

// Control codes
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);
using LPHANDLER_FUNCTION = void (*)(DWORD dwControl);

struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// The table ends with an entry whose members are both null. Returns once the
// service's main function has returned.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);

// Only for a service of the running dispatcher's table (else ERROR_SERVICE_DOES_NOT_EXIST,
// or ERROR_FAILED_SERVICE_CONTROLLER_CONNECT without a dispatcher).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName,
                                                  LPHANDLER_FUNCTION lpHandlerProc);

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

namespace Services {

// The states reported through SetServiceStatus since the last Reset, in order.
std::vector<SERVICE_STATUS> ReportedStatuses();

// Sends a control to the registered handler on the calling thread, as the service
// manager would. FALSE when no handler is registered.
BOOL SendControl(DWORD control);

// Forgets the registered handler and the reported states.
void Reset();

}  // namespace Services

}  // namespace WinApi
