/*
 * Drives Windows services through the service control manager. It creates, starts, stops, deletes
 * and reconfigures services, waits for a state, and reads one or all services into ServiceInfo
 * records. Each public method opens its own service handle from the manager handle the constructor
 * opened, inside a scoped handle that closes it on every exit path. Windows start types, states
 * and service types are translated to and from small numeric codes by the mapping functions, and
 * reads go through QueryServiceStatusInto and then QueryServiceConfigInto. Failures throw
 * std::runtime_error carrying the system error code, while outcomes that already match the request
 * return quietly.
 */
#include "framework/windows/serviceops/winserviceops.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "framework/windows/libraries/releasehandles.h"
#include "framework/windows/ntpath/ntpath.h"
#include "framework/windows/procops/winprocops.h"
#include "framework/windows/winutils/winutils.h"

using namespace WinApi;
using Framework::HostService::ServiceInfo;
using Framework::WinUtils::ScopedServiceHandle;
using Framework::WinUtils::Utf8ToWide;
using Framework::WinUtils::WideToUtf8;

namespace Framework::HostServiceWin {

namespace {

// Own state codes as produced by FromWindowsServiceState; the start logic and the wait loops
// compare ServiceInfo::state against these.
constexpr std::uint32_t kRunning = 1;
constexpr std::uint32_t kStopped = 3;
constexpr std::uint32_t kStartPending = 0;
constexpr std::uint32_t kStopPending = 2;

std::string Code(DWORD code) {
    return std::to_string(code);
}

// The message is text followed directly by name and the numeric code, e.g. "Failed to open the
// service: MySvc Error Code: 5".
[[noreturn]] void ThrowWithCode(const std::string& text, const std::string& name, DWORD code) {
    throw std::runtime_error(text + name + " Error Code: " + Code(code));
}

// One call suffices because SERVICE_STATUS_PROCESS has a fixed size; GetLastError is read in the
// throw before anything else can overwrite it.
SERVICE_STATUS_PROCESS ReadServiceStatus(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
        throw std::runtime_error("Failed to query service status.  Error Code: " +
                                 Code(GetLastError()));
    }
    return status;
}

// The configuration block, in a buffer that keeps the pointers into it valid.
std::vector<std::uint64_t> ReadServiceConfig(SC_HANDLE service) {
    // Backed by 64-bit words so the configuration structure and the strings it points to are
    // suitably aligned.
    std::vector<std::uint64_t> buffer;
    DWORD needed = 0;
    // The first call passes a null buffer of size 0 and fails with ERROR_INSUFFICIENT_BUFFER,
    // reporting the needed byte count. The loop then retries with that size until a call succeeds,
    // which also covers a configuration that grew between calls.
    while (!QueryServiceConfigW(
        service, buffer.empty() ? nullptr : reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
        static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &needed)) {
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            throw std::runtime_error("Failed to get service configuration. Error Code: " +
                                     Code(error));
        }
        // Rounds bytes up to whole words: needed 300 gives (300 + 7) / 8 = 38 words, that is 304
        // bytes.
        buffer.assign((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    }
    return buffer;
}

// Same grow-and-retry pattern as ReadServiceConfig, applied to the description block.
std::string ReadServiceDescription(SC_HANDLE service) {
    std::vector<std::uint64_t> buffer;
    DWORD needed = 0;
    while (!QueryServiceConfig2W(
        service, SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<BYTE*>(buffer.data()),
        static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &needed)) {
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            throw std::runtime_error("Failed to get service description. Error Code : " +
                                     Code(error));
        }
        buffer.assign((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    }
    // An empty buffer here means the size-0 call succeeded, so there is no structure to read.
    if (buffer.empty()) return {};
    const auto* description = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data());
    // A service without a description has a null pointer, which becomes an empty string.
    return description->lpDescription == nullptr ? std::string()
                                                 : WideToUtf8(description->lpDescription);
}

}  // namespace

// Own start codes to Windows: 0 auto, 1 demand, 2 disabled, 3 boot, 4 system.
// ToWindowsStartType(2) gives SERVICE_DISABLED, and FromWindowsStartType of that gives 2 back. Any
// other code throws.
std::uint32_t ToWindowsStartType(std::uint32_t startType) {
    switch (startType) {
        case 0:
            return SERVICE_AUTO_START;
        case 1:
            return SERVICE_DEMAND_START;
        case 2:
            return SERVICE_DISABLED;
        case 3:
            return SERVICE_BOOT_START;
        case 4:
            return SERVICE_SYSTEM_START;
        default:
            throw std::runtime_error("Unknown service start type provided.");
    }
}

// Inverse of ToWindowsStartType. A start type outside the five known ones throws, which makes
// QueryServiceConfigInto throw as well.
std::uint32_t FromWindowsStartType(std::uint32_t startType) {
    switch (startType) {
        case SERVICE_BOOT_START:
            return 3;
        case SERVICE_SYSTEM_START:
            return 4;
        case SERVICE_AUTO_START:
            return 0;
        case SERVICE_DEMAND_START:
            return 1;
        case SERVICE_DISABLED:
            return 2;
        default:
            throw std::runtime_error("Unknown windows service start type provided.");
    }
}

// Windows state to own code: 0 start pending, 1 running, 2 stop pending, 3 stopped, 4 pause
// pending, 5 paused, 6 continue pending. Any other value throws with the value in the message.
std::uint32_t FromWindowsServiceState(std::uint32_t state) {
    switch (state) {
        case SERVICE_STOPPED:
            return 3;
        case SERVICE_START_PENDING:
            return 0;
        case SERVICE_STOP_PENDING:
            return 2;
        case SERVICE_RUNNING:
            return 1;
        case SERVICE_CONTINUE_PENDING:
            return 6;
        case SERVICE_PAUSE_PENDING:
            return 4;
        case SERVICE_PAUSED:
            return 5;
        default:
            throw std::runtime_error("Unknown windows service state provided. Value: " +
                                     std::to_string(state));
    }
}

// Category from the raw Windows type. The four single driver bits give 1. Own- or shared-process
// types, also with the interactive bit 0x100, give 0. Every other value, such as combined bits,
// gives 2. EnumerateServices looks up process paths only for category 0.
std::uint32_t ServiceCategoryOf(std::uint32_t windowsType) {
    switch (windowsType) {
        case 0x1:
        case 0x2:
        case 0x4:
        case 0x8:
            return 1;
        case 0x10:
        case 0x20:
        case 0x110:
        case 0x120:
            return 0;
        default:
            return 2;
    }
}

// Finer type code: 0 to 3 for own-process, interactive own-process, shared-process and interactive
// shared-process; 10 to 13 for the driver kinds; 14 for any other value.
std::uint32_t ServiceTypeOf(std::uint32_t windowsType) {
    switch (windowsType) {
        case 0x10:
            return 0;
        case 0x110:
            return 1;
        case 0x20:
            return 2;
        case 0x120:
            return 3;
        case SERVICE_FILE_SYSTEM_DRIVER:
            return 10;
        case SERVICE_KERNEL_DRIVER:
            return 11;
        case SERVICE_ADAPTER:
            return 12;
        case SERVICE_RECOGNIZER_DRIVER:
            return 13;
        default:
            return 14;
    }
}

// Fills state, accepted controls and process id. acceptedControls gets code 0 when the service
// accepts a stop request; it is appended to, not cleared.
void QueryServiceStatusInto(SC_HANDLE service, ServiceInfo& info) {
    const SERVICE_STATUS_PROCESS status = ReadServiceStatus(service);
    info.state = FromWindowsServiceState(status.dwCurrentState);
    if (status.dwControlsAccepted & SERVICE_ACCEPT_STOP) info.acceptedControls.push_back(0);
    // The id is copied as is only when the flags equal SERVICE_RUNS_IN_SYSTEM_PROCESS. Otherwise
    // an id of 0, as for a stopped service, becomes -1, which keeps EnumerateServices from asking
    // for a process path.
    if (status.dwServiceFlags == SERVICE_RUNS_IN_SYSTEM_PROCESS) {
        info.processId = status.dwProcessId;
    } else {
        info.processId = status.dwProcessId != 0 ? std::int64_t{status.dwProcessId} : -1;
    }
}

// Fields whose configuration string is null keep what info already held. An unknown start type
// throws here, after displayName and both type fields have already been written.
void QueryServiceConfigInto(SC_HANDLE service, ServiceInfo& info) {
    const auto buffer = ReadServiceConfig(service);
    const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (config->lpDisplayName != nullptr) info.displayName = WideToUtf8(config->lpDisplayName);
    info.category = ServiceCategoryOf(config->dwServiceType);
    info.serviceType = ServiceTypeOf(config->dwServiceType);
    info.startType = FromWindowsStartType(config->dwStartType);
    if (config->lpBinaryPathName != nullptr)
        info.commandLine = WideToUtf8(config->lpBinaryPathName);
    if (config->lpServiceStartName != nullptr)
        info.account = WideToUtf8(config->lpServiceStartName);
    try {
        const std::string description = ReadServiceDescription(service);
        // Only a non-empty description overwrites info.description.
        if (!description.empty()) info.description = description;
    } catch (const std::exception&) {
        // The description is optional; the rest of the record stands.
    }
}

// The default sleep blocks the calling thread; a replacement such as a no-op makes every wait and
// retry loop run without delay. The manager is opened with full access on the active database, and
// construction throws with the system code when that open fails.
WinServiceOps::WinServiceOps(std::shared_ptr<Framework::HostProcess::IProcOpsInterface> procOps,
                             SleepFunction sleep)
    : m_procOps(std::move(procOps)), m_sleep(std::move(sleep)) {
    if (!m_sleep) {
        m_sleep = [](std::uint32_t ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        };
    }
    m_manager = OpenSCManagerW(nullptr, u"ServicesActive", SC_MANAGER_ALL_ACCESS);
    if (m_manager == nullptr) {
        throw std::runtime_error("Failed to open service control manager. Error Code: " +
                                 Code(GetLastError()));
    }
}

// Releases the manager handle; copying is deleted, so exactly one object owns it.
WinServiceOps::~WinServiceOps() {
    Framework::WinUtils::ReleaseServiceHandle(m_manager);
}

std::shared_ptr<Framework::HostService::IServiceOpsInterface> MakeServiceOps() {
    return std::make_shared<WinServiceOps>(Framework::HostProcessWin::MakeProcOps());
}

// Polls once per count, and each miss is followed by a 1000 ms sleep, so count 10 gives up to 10
// checks and about 10 seconds. A count of 0 throws without checking, and a failed status read
// throws instead of retrying.
void WinServiceOps::WaitForServiceState(SC_HANDLE service, std::uint32_t state,
                                        std::uint32_t count) {
    for (std::uint32_t i = 1; i <= count; ++i) {
        ServiceInfo info;
        QueryServiceStatusInto(service, info);
        if (info.state == state) return;
        m_sleep(1000);
    }
    throw std::runtime_error("Service did not reach the required state with in the provided time.");
}

// The name serves as both service name and display name, and the service is always created as
// own-process. Only serviceType 0 is accepted. An existing service with the same name counts as
// success and is left unchanged.
void WinServiceOps::CreateWinService(const std::string& name, const std::string& /*displayName*/,
                                     const std::string& binaryPath, const std::string& /*account*/,
                                     std::uint32_t serviceType, std::uint32_t startType) {
    if (serviceType != 0) throw std::runtime_error("Unknown windows service type provided.");
    const std::u16string wideName = Utf8ToWide(name);
    const std::u16string widePath = Utf8ToWide(binaryPath);
    for (int attempt = 1;; ++attempt) {
        // ToWindowsStartType is evaluated before CreateServiceW, so an unknown start code throws
        // before anything is created.
        ScopedServiceHandle service(CreateServiceW(
            m_manager, wideName.c_str(), wideName.c_str(), SERVICE_ALL_ACCESS,
            SERVICE_WIN32_OWN_PROCESS, ToWindowsStartType(startType), SERVICE_ERROR_NORMAL,
            widePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        if (service.Get() != nullptr) return;
        const DWORD error = GetLastError();
        if (error == ERROR_SERVICE_EXISTS) return;
        // A service marked for delete blocks creation until it is gone, so creation is retried
        // every 500 ms. After 30 attempts (29 sleeps, about 14.5 s) the method throws.
        if (error != ERROR_SERVICE_MARKED_FOR_DELETE || attempt == 30) {
            ThrowWithCode("Failed to create the service: ", name, error);
        }
        m_sleep(500);
    }
}

void WinServiceOps::StartWinService(const std::string& name) {
    ScopedServiceHandle service(
        OpenServiceW(m_manager, Utf8ToWide(name).c_str(), SERVICE_ALL_ACCESS));
    if (service.Get() == nullptr)
        ThrowWithCode("Failed to open the service: ", name, GetLastError());
    // Up to three start attempts. ERROR_SERVICE_ALREADY_RUNNING is resolved by the current state.
    // Running returns; start pending waits for running; stop pending waits up to 20 checks for
    // stopped and tries again; stopped tries again. Any other state, such as paused, throws with
    // that error code.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (StartServiceW(service.Get(), 0, nullptr)) {
            // A successful start is confirmed by waiting up to 10 one-second checks for running.
            WaitForServiceState(service.Get(), kRunning, 10);
            return;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_SERVICE_ALREADY_RUNNING) {
            ThrowWithCode("Failed to start the service: ", name, error);
        }
        ServiceInfo info;
        QueryServiceStatusInto(service.Get(), info);
        if (info.state == kRunning) return;
        if (info.state == kStartPending) {
            WaitForServiceState(service.Get(), kRunning, 10);
            return;
        }
        if (info.state == kStopPending) {
            WaitForServiceState(service.Get(), kStopped, 20);
            continue;
        }
        if (info.state == kStopped) continue;
        ThrowWithCode("Failed to start the service: ", name, error);
    }
    // Reached when all three attempts found the service stopping or stopped.
    throw std::runtime_error("Failed to start the service: " + name);
}

// A missing or already inactive service counts as stopped. After a stop request the method waits
// up to 30 checks for the stopped state.
void WinServiceOps::StopWinService(const std::string& name) {
    ScopedServiceHandle service(
        OpenServiceW(m_manager, Utf8ToWide(name).c_str(), SERVICE_ALL_ACCESS));
    if (service.Get() == nullptr) {
        const DWORD error = GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) return;
        ThrowWithCode("Failed to open the service: ", name, error);
    }
    SERVICE_STATUS status{};
    if (ControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) {
        WaitForServiceState(service.Get(), kStopped, 30);
        return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_NOT_ACTIVE) return;
    ThrowWithCode("Failed to stop the service", name, error);
}

// A missing service, or one already marked for delete, counts as deleted. DeleteService only marks
// the service, so it may still exist afterwards, which is what CreateWinService's retry allows
// for.
void WinServiceOps::DeleteWinService(const std::string& name) {
    ScopedServiceHandle service(
        OpenServiceW(m_manager, Utf8ToWide(name).c_str(), SERVICE_ALL_ACCESS));
    if (service.Get() == nullptr) {
        const DWORD error = GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) return;
        throw std::runtime_error("Failed to open service handle for the service: " + name +
                                 " Code: " + Code(error));
    }
    if (DeleteService(service.Get())) return;
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_MARKED_FOR_DELETE) return;
    ThrowWithCode("Failed to delete the service: ", name, error);
}

void WinServiceOps::SetServiceStartType(const std::string& name, std::uint32_t startType) {
    // Opens with change-config access only. SERVICE_NO_CHANGE and the null arguments leave
    // everything except the start type as it is.
    ScopedServiceHandle service(
        OpenServiceW(m_manager, Utf8ToWide(name).c_str(), SERVICE_CHANGE_CONFIG));
    if (service.Get() == nullptr)
        ThrowWithCode("Failed to open the service: ", name, GetLastError());
    if (!ChangeServiceConfigW(service.Get(), SERVICE_NO_CHANGE, ToWindowsStartType(startType),
                              SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr)) {
        throw std::runtime_error("Failed to set service start type. Error Code: " +
                                 Code(GetLastError()));
    }
}

// state is an own state code, and seconds becomes the check count of WaitForServiceState, one
// second apart with the default sleep.
void WinServiceOps::WaitServiceState(const std::string& name, std::uint32_t state,
                                     std::uint32_t seconds) {
    ScopedServiceHandle service(
        OpenServiceW(m_manager, Utf8ToWide(name).c_str(), SERVICE_QUERY_STATUS));
    if (service.Get() == nullptr)
        ThrowWithCode("Failed to open the service: ", name, GetLastError());
    WaitForServiceState(service.Get(), state, seconds);
}

// Returns false only when the service does not exist. Any other open failure, status failure, or
// unknown state or start type throws, possibly after info was partly filled.
bool WinServiceOps::GetServiceDetails(const std::string& name, ServiceInfo& info) {
    ScopedServiceHandle service(OpenServiceW(m_manager, Utf8ToWide(name).c_str(),
                                             SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
    if (service.Get() == nullptr) {
        const DWORD error = GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) return false;
        ThrowWithCode("Failed to open the service: ", name, error);
    }
    info.name = name;
    QueryServiceStatusInto(service.Get(), info);
    QueryServiceConfigInto(service.Get(), info);
    return true;
}

// Starts with a 1024-byte buffer. On ERROR_MORE_DATA the entries that fit are processed, the
// resume handle marks where the next call continues, and the buffer is regrown to the reported
// size. Services that cannot be opened or queried are left out.
std::vector<ServiceInfo> WinServiceOps::EnumerateServices() {
    std::vector<ServiceInfo> services;
    DWORD size = 1024;
    DWORD resume = 0;
    for (;;) {
        std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) /
                                          sizeof(std::uint64_t));
        DWORD needed = 0;
        DWORD returned = 0;
        const BOOL ok = EnumServicesStatusExW(
            m_manager, SC_ENUM_PROCESS_INFO, SERVICE_DRIVER | SERVICE_WIN32, SERVICE_STATE_ALL,
            reinterpret_cast<BYTE*>(buffer.data()), size, &needed, &returned, &resume, nullptr);
        // Read straight after the call because the opens and queries in the loop below overwrite
        // the thread's last error.
        const DWORD error = GetLastError();
        const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
        for (DWORD i = 0; i < returned; ++i) {
            ScopedServiceHandle service(OpenServiceW(m_manager, entries[i].lpServiceName,
                                                     SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
            if (service.Get() == nullptr) continue;
            ServiceInfo info;
            try {
                QueryServiceStatusInto(service.Get(), info);
                QueryServiceConfigInto(service.Get(), info);
            } catch (const std::exception&) {
                continue;
            }
            // For Win32 services with a process id, the process operations supply the executable,
            // and flag bit 1 marks that source. Any failure there falls back to the command line.
            if (info.category == 0 && info.processId >= 0 && m_procOps) {
                try {
                    bool isPath = false;
                    const std::string path = m_procOps->GetProcessPath(info.processId, isPath);
                    if (!path.empty()) {
                        info.binaryPath = path;
                        info.pathFlags |= 1;
                    }
                } catch (const std::exception&) {
                }
            }
            // Bit 2 marks a path derived by normalizing the configured command line.
            if (info.binaryPath.empty() && !info.commandLine.empty()) {
                info.pathFlags |= 2;
                info.binaryPath = WideToUtf8(Framework::HostFileWin::NormalizeNtPath(
                    m_fileOps, Utf8ToWide(info.commandLine), true));
            }
            // Bit 4 marks a drive-letter path such as C:\x, which needs more than three
            // characters.
            if (info.binaryPath.size() > 3 && info.binaryPath[1] == ':' &&
                info.binaryPath[2] == '\\') {
                info.pathFlags |= 4;
            }
            // Set last, from the enumeration entry, because the queries do not fill the name.
            info.name = WideToUtf8(entries[i].lpServiceName);
            services.push_back(std::move(info));
        }
        if (ok) return services;
        if (error != ERROR_MORE_DATA) {
            throw std::runtime_error("Failed to fetch services data. Error Code : " + Code(error));
        }
        size = needed;
    }
}

}  // namespace Framework::HostServiceWin
