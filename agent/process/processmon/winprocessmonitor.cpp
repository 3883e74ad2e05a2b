/*
 * Watches Windows process creation and deletion through WMI, and collects the processes already
 * running when the agent starts. WmiConnection builds all its COM and WMI objects in its
 * constructor. Its Start subscribes two notification queries whose events go to two EventSink
 * objects, reached through stubs of the unsecured apartment when those were made. Stop and the
 * destructor cancel both calls. WinProcessMonitor owns one connection and forwards Start and Stop
 * to it. StartGoldenProcessCollector runs a one-pass worker that waits, up to a bound, for a
 * detached helper thread to read the running processes, then hands what was read to the watcher.
 */
#include "agent/process/processmon/winprocessmonitor.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "framework/windows/wmi/comstartup.h"
#include "framework_app/appmanager/workerthread.h"

using namespace WinApi;

namespace QelApp::ProcessWin {

namespace {

// WITHIN 1 makes WMI poll once a second, so an event can trail the process change by about that
// long.
constexpr char16_t kCreationQuery[] =
    u"SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA 'Win32_Process'";
constexpr char16_t kDeletionQuery[] =
    u"SELECT * FROM __InstanceDeletionEvent WITHIN 1 WHERE TargetInstance ISA 'Win32_Process'";

// Only failure codes throw; success codes such as S_FALSE pass. The message is the text followed
// by the HRESULT as a signed decimal number.
void ThrowIfFailed(HRESULT hr, const std::string& text) {
    if (FAILED(hr)) throw std::runtime_error(text + std::to_string(hr));
}

// Owns one BSTR from SysAllocString and frees it when the scope ends; copying is deleted so the
// string is freed once. value is null when the allocation failed, which the constructor's
// namespace check relies on.
class Bstr {
public:
    explicit Bstr(const char16_t* text) : value(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(value); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR value;
};

}  // namespace

WmiConnection::WmiConnection(App::Utils::IAppLoggerInterface& appLogger,
                             QelApp::Process::IProcessWatcherInterface& processWatcher)
    : logger(appLogger), watcher(processWatcher) {
    // Runs first, because CoInitializeSecurity and CoCreateInstance below need COM initialized on
    // the calling thread.
    Framework::WinUtils::InitializeCom();
    HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    // Security set once already in this process (another COM user came first) is kept.
    if (hr != RPC_E_TOO_LATE) ThrowIfFailed(hr, "Failed to initialize COM security. Error: ");

    // Creating the locator, connecting and setting the proxy blanket must each succeed; any
    // failure throws out of the constructor with its HRESULT.
    const HRESULT created = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                             IID_IWbemLocator, locator.PutVoid());
    ThrowIfFailed(created, "Failed to create initial locator to WMI. Error: ");

    Bstr nameSpace(u"ROOT\\CIMV2");
    if (nameSpace.value == nullptr) {
        throw std::runtime_error("SysAllocString failed. Error: " + std::to_string(created));
    }
    hr = locator->ConnectServer(nameSpace.value, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                services.Put());
    ThrowIfFailed(hr, "Failed to connect to server. Error: ");

    // Makes calls through the services proxy use call-level authentication with impersonation.
    hr = CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                           RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    ThrowIfFailed(hr, "Failed to set security levels on the proxy. Error: ");

    // Its result is not checked: when no apartment is made, no stubs are created and both stub
    // sinks stay empty.
    CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER,
                     IID_IUnsecuredApartment, apartment.PutVoid());

    // From here the connection holds one reference to each sink, dropped in the destructor; the
    // stubs made below wrap these sinks.
    creationSink = new EventSink(logger, watcher, EventSink::kCreation);
    creationSink->AddRef();
    deletionSink = new EventSink(logger, watcher, EventSink::kDeletion);
    deletionSink->AddRef();
    if (apartment) {
        apartment->CreateObjectStub(creationSink, creationStub.Put());
        if (creationStub) {
            // This stub sink is what Start passes to WMI and what Cancel names to stop the call.
            creationStub->QueryInterface(IID_IWbemObjectSink, creationStubSink.PutVoid());
        }
        apartment->CreateObjectStub(deletionSink, deletionStub.Put());
        if (deletionStub) {
            deletionStub->QueryInterface(IID_IWbemObjectSink, deletionStubSink.PutVoid());
        }
    }
}

// Cancel runs first, while services and the stub sinks still exist for CancelAsyncCall; only then
// are the sinks and interfaces released, stubs before the apartment and services before the
// locator. It takes no lock, so no Start or Stop may run alongside it.
WmiConnection::~WmiConnection() {
    Cancel();
    if (creationSink != nullptr) creationSink->Release();
    if (deletionSink != nullptr) deletionSink->Release();
    deletionStubSink.Reset();
    deletionStub.Reset();
    creationStubSink.Reset();
    creationStub.Reset();
    apartment.Reset();
    services.Reset();
    locator.Reset();
}

// The lock and the started flag make a second Start do nothing until Stop clears the flag. The
// BSTRs live to the end of the call, past both ExecNotificationQueryAsync calls.
// WBEM_FLAG_SEND_STATUS asks WMI to send status calls to the sink as well.
void WmiConnection::Start() {
    std::lock_guard lock(mutex);
    if (started) return;
    Bstr language(u"WQL");
    Bstr creation(kCreationQuery);
    HRESULT hr = services->ExecNotificationQueryAsync(language.value, creation.value,
                                                      WBEM_FLAG_SEND_STATUS, nullptr,
                                                      creationStubSink.Get());
    ThrowIfFailed(hr, "ExecNotificationQueryAsync for process create failed. Error: ");
    Bstr deletion(kDeletionQuery);
    hr = services->ExecNotificationQueryAsync(language.value, deletion.value,
                                              WBEM_FLAG_SEND_STATUS, nullptr,
                                              deletionStubSink.Get());
    if (FAILED(hr)) {
        // Not left half-subscribed: the creation call ends with the failed start.
        services->CancelAsyncCall(creationStubSink.Get());
        ThrowIfFailed(hr, "ExecNotificationQueryAsync for process delete failed. Error: ");
    }
    // Set only once both queries were accepted, so a throw leaves started false and Start can be
    // tried again.
    started = true;
}

void WmiConnection::Stop() {
    std::lock_guard lock(mutex);
    Cancel();
}

// Each stub sink present is named to CancelAsyncCall whether or not its call was started, and the
// results are ignored. Clearing started lets Start subscribe afresh. Callers hold the mutex,
// except the destructor.
void WmiConnection::Cancel() {
    if (services) {
        if (creationStubSink) services->CancelAsyncCall(creationStubSink.Get());
        if (deletionStubSink) services->CancelAsyncCall(deletionStubSink.Get());
    }
    started = false;
}

// connection is declared after logger and watcher, so it is built from the pointers already moved
// in. Moving its declaration above them would dereference empty pointers.
WinProcessMonitor::WinProcessMonitor(
    std::shared_ptr<App::Utils::AppManager> manager,
    std::shared_ptr<App::Utils::IAppLoggerInterface> appLogger,
    std::shared_ptr<Framework::HostProcess::IProcOpsInterface> ops,
    std::shared_ptr<QelApp::Process::IProcessWatcherInterface> processWatcher)
    : appManager(std::move(manager)),
      logger(std::move(appLogger)),
      procOps(std::move(ops)),
      watcher(std::move(processWatcher)),
      connection(*logger, *watcher) {}

// Throws std::runtime_error when either query is refused; see WmiConnection::Start.
void WinProcessMonitor::Start() {
    connection.Start();
}

void WinProcessMonitor::Stop() {
    connection.Stop();
}

std::shared_ptr<WinProcessMonitor> CreateWinProcessMonitor(
    std::shared_ptr<App::Utils::AppManager> appManager,
    std::shared_ptr<App::Utils::IAppLoggerInterface> logger,
    std::shared_ptr<Framework::HostProcess::IProcOpsInterface> procOps,
    std::shared_ptr<QelApp::Process::IProcessWatcherInterface> processMgr) {
    // Returns the shared_ptr that StartGoldenProcessCollector needs; the worker and its helper
    // thread each keep a copy, so the monitor outlives them both.
    return std::make_shared<WinProcessMonitor>(std::move(appManager), std::move(logger),
                                               std::move(procOps), std::move(processMgr));
}

namespace {

const char* const kCollectorTag = "PROCESS_MONITOR_INTERFACE";

// The file a process runs, once at start: a later exec of the same path and arguments is
// told from the image collected here by its file.
void ReadImageFile(Framework::HostProcess::RunningProcessEntry& entry) {
    // Without a found path, a process record or an open handle there is nothing to read, and
    // imageFile is left as it came.
    if (!entry.pathFound || !entry.processInfo || !entry.processInfo->HasProcessHandle()) {
        return;
    }
    // A failed read leaves the entry without its image file instead of dropping the process.
    try {
        entry.imageFile = Framework::HostProcessWin::GetProcessImageFileIdByHandle(
            Framework::HostProcessWin::GetProcessHandle(*entry.processInfo));
    } catch (const std::exception&) {
    }
}

// Between the collector and the helper that reads; the helper may outlive the collector.
struct InitialReading {
    std::mutex mutex;
    std::condition_variable ended;
    Framework::HostProcess::RunningProcessMap read;  // not handed over yet
    bool done = false;
    bool late = false;  // the collection ended without waiting for the rest
    std::exception_ptr error;
};

// Runs on the detached helper. Each image file is read before the lock is taken, so a slow read
// never keeps the collector waiting on the mutex past its bound. Until late is set, entries go
// into read for the collector. After that, each goes straight to the watcher as a creation
// request, or is dropped when the agent has stopped running.
void ReadInitialProcesses(const std::shared_ptr<WinProcessMonitor>& monitor,
                          const std::shared_ptr<InitialReading>& reading) {
    try {
        Framework::HostProcess::RunningProcessMap processes;
        monitor->procOps->GetRunningProcesses(processes, false);
        for (auto& [pid, entry] : processes) {
            ReadImageFile(*entry);
            std::lock_guard lock(reading->mutex);
            if (!reading->late) {
                reading->read.emplace(pid, std::move(entry));
            } else if (monitor->appManager->RunningFlag().load()) {
                monitor->watcher->QueueProcRequest(
                    std::make_unique<QelApp::Process::ProcCreateRequest>(std::move(entry)));
            }
        }
    } catch (const std::exception& e) {
        // An error before the collection gave up is handed to the collector, which rethrows it as
        // fatal. After that the collector has ended, so the error is only logged.
        std::lock_guard lock(reading->mutex);
        if (reading->late) {
            monitor->logger->Error(kCollectorTag,
                                   std::string("Failed to collect initial process list. "
                                               "Reason: ") +
                                       e.what());
        } else {
            reading->error = std::current_exception();
        }
    }
    std::lock_guard lock(reading->mutex);
    // done is set whatever happened, so a waiting collector wakes at once instead of at its bound.
    reading->done = true;
    reading->ended.notify_all();
}

// For example, 20000 ms gives "20 seconds" and 1500 ms gives "1500 milliseconds".
std::string Duration(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " seconds";
    return std::to_string(bound.count()) + " milliseconds";
}

}  // namespace

std::shared_ptr<const std::atomic<bool>> StartGoldenProcessCollector(
    std::shared_ptr<WinProcessMonitor> monitor, std::chrono::milliseconds bound) {
    auto& manager = *monitor->appManager;
    App::Utils::WorkerThreadSpec spec{"Golden Processes Collector",
                                      "Initial Process Collection handler."};
    // One pass only; the lambda captures monitor by value, so the monitor lives while the pass
    // runs.
    spec.singlePass = true;
    return App::Utils::StartWorkerThread(
        manager, spec,
        [monitor, bound]() -> std::optional<std::chrono::seconds> {
            try {
                auto reading = std::make_shared<InitialReading>();
                // Not in the thread registry: a read held by a file system that does not
                // answer must not hold the agent's exit.
                std::thread(ReadInitialProcesses, monitor, reading).detach();
                // The lock is held from the end of the wait through the hand-over below. The
                // helper can add nothing to read between the timeout and QueueInitialProcesses,
                // and everything it finds afterwards goes to the watcher as a creation.
                std::unique_lock lock(reading->mutex);
                // The predicate covers spurious wakeups and a notify sent before the wait began.
                // It is false only when the bound passed with done still false.
                if (!reading->ended.wait_for(lock, bound, [&] { return reading->done; })) {
                    // From here the helper queues each process it reads later itself.
                    reading->late = true;
                    monitor->logger->Error(
                        kCollectorTag,
                        "The initial process collection did not end in " + Duration(bound) +
                            ". The processes not read yet are reported as they are read.");
                }
                // Rethrown into the catch below, which makes the failure fatal.
                if (reading->error) std::rethrow_exception(reading->error);
                // Handed over under the lock, so that what the helper reads later follows it.
                if (monitor->appManager->RunningFlag().load()) {
                    monitor->watcher->QueueInitialProcesses(reading->read);
                }
            } catch (const std::exception& e) {
                monitor->logger->Fatal(kCollectorTag,
                                       std::string("Failed to collect initial process list. "
                                                   "Reason: ") +
                                           e.what());
                // Ends the agent, and the run is reported as failed.
                monitor->appManager->FailRun();
            }
            return App::Utils::kNextPassAfterPeriod;
        },
        App::Utils::MakeRealWorkerClock());
}

}  // namespace QelApp::ProcessWin
