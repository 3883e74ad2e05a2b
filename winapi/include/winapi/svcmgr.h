#pragma once

// The service control manager, as its clients see it: open, create, start, stop, delete,
// reconfigure, query and enumerate services. The services database is "services.json"
// in the state directory (see README.md); a service started here runs its binary as a
// real child process. Pending states last as long as the database says, measured on a
// clock that tests can replace.

#include <cstdint>
#include <functional>

#include "winapi/base.h"
#include "winapi/services.h"

namespace WinApi {

using SC_HANDLE = HANDLE;

// Manager access
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

// Service access
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_DELETE_ACCESS = 0x00010000;  // DELETE
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service types (SERVICE_WIN32_OWN_PROCESS is in services.h)
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x0001;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x0002;
constexpr DWORD SERVICE_ADAPTER = 0x0004;
constexpr DWORD SERVICE_RECOGNIZER_DRIVER = 0x0008;
constexpr DWORD SERVICE_DRIVER = 0x000B;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x0020;
constexpr DWORD SERVICE_WIN32 = 0x0030;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x0100;

// Start types
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// Current states beyond those in services.h
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Enumeration state filter
constexpr DWORD SERVICE_ACTIVE = 1;
constexpr DWORD SERVICE_INACTIVE = 2;
constexpr DWORD SERVICE_STATE_ALL = 3;

constexpr DWORD SERVICE_RUNS_IN_SYSTEM_PROCESS = 1;
constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;

enum SC_STATUS_TYPE : int { SC_STATUS_PROCESS_INFO = 0 };
enum SC_ENUM_TYPE : int { SC_ENUM_PROCESS_INFO = 0 };

struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
};

struct QUERY_SERVICE_CONFIGW {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPWSTR lpBinaryPathName;
    LPWSTR lpLoadOrderGroup;
    DWORD dwTagId;
    LPWSTR lpDependencies;
    LPWSTR lpServiceStartName;
    LPWSTR lpDisplayName;
};

struct SERVICE_DESCRIPTIONW {
    LPWSTR lpDescription;
};

struct ENUM_SERVICE_STATUS_PROCESSW {
    LPWSTR lpServiceName;
    LPWSTR lpDisplayName;
    SERVICE_STATUS_PROCESS ServiceStatusProcess;
};

// Only the local manager (no or empty machine name) and the "ServicesActive" database.
SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                         DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                         DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                         DWORD* lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                         LPCWSTR lpPassword);
BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors);
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
BOOL DeleteService(SC_HANDLE hService);
BOOL ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                          DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                          DWORD* lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                          LPCWSTR lpPassword, LPCWSTR lpDisplayName);
BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, BYTE* lpBuffer,
                          DWORD cbBufSize, DWORD* pcbBytesNeeded);
// The strings point into the caller's buffer; 122 with the size needed when it is short.
BOOL QueryServiceConfigW(SC_HANDLE hService, QUERY_SERVICE_CONFIGW* lpServiceConfig,
                         DWORD cbBufSize, DWORD* pcbBytesNeeded);
BOOL QueryServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, BYTE* lpBuffer, DWORD cbBufSize,
                          DWORD* pcbBytesNeeded);
// Services in case-insensitive name order. When not all fit: FALSE with ERROR_MORE_DATA,
// the bytes the remaining ones need, and the resume handle where the next call goes on.
BOOL EnumServicesStatusExW(SC_HANDLE hSCManager, SC_ENUM_TYPE InfoLevel, DWORD dwServiceType,
                           DWORD dwServiceState, BYTE* lpServices, DWORD cbBufSize,
                           DWORD* pcbBytesNeeded, DWORD* lpServicesReturned, DWORD* lpResumeHandle,
                           LPCWSTR pszGroupName);
BOOL CloseServiceHandle(SC_HANDLE hSCObject);

namespace ServiceManager {

// Milliseconds on the clock that pending states are timed with; null restores the
// steady clock.
void SetClock(std::function<std::uint64_t()> nowMs);

}  // namespace ServiceManager

}  // namespace WinApi
