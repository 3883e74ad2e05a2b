#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "agent/process/processmgr/iprocesswatcherinterface.h"
#include "agent/process/processmon/eventsink.h"
#include "agent/process/processmon/iprocessmonitorinterface.h"
#include "framework/process/iprocopsinterface.h"
#include "framework/windows/wmi/comptr.h"
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/logger/iapploggerinterface.h"
#include "winapi/wmi.h"

namespace QelApp::ProcessWin {

// The WMI side of the monitor: the services of "ROOT\CIMV2" and the two sinks wrapped in
// stubs of the unsecured apartment. Built by the constructor; throws std::runtime_error.
class WmiConnection {
public:
    WmiConnection(App::Utils::IAppLoggerInterface& logger,
                  QelApp::Process::IProcessWatcherInterface& watcher);
    // Cancels both calls, then releases every interface.
    ~WmiConnection();
    WmiConnection(const WmiConnection&) = delete;
    WmiConnection& operator=(const WmiConnection&) = delete;

    void Start();
    void Stop();

private:
    void Cancel();

    App::Utils::IAppLoggerInterface& logger;
    QelApp::Process::IProcessWatcherInterface& watcher;
    Framework::WinUtils::ComPtr<WinApi::IWbemLocator> locator;
    Framework::WinUtils::ComPtr<WinApi::IWbemServices> services;
    Framework::WinUtils::ComPtr<WinApi::IUnsecuredApartment> apartment;
    Framework::WinUtils::ComPtr<WinApi::IUnknown> creationStub;
    Framework::WinUtils::ComPtr<WinApi::IWbemObjectSink> creationStubSink;
    EventSink* creationSink = nullptr;
    Framework::WinUtils::ComPtr<WinApi::IUnknown> deletionStub;
    Framework::WinUtils::ComPtr<WinApi::IWbemObjectSink> deletionStubSink;
    EventSink* deletionSink = nullptr;
    std::mutex mutex;
    bool started = false;
};

class WinProcessMonitor : public QelApp::Process::IProcessMonitorInterface {
public:
    WinProcessMonitor(std::shared_ptr<App::Utils::AppManager> appManager,
                      std::shared_ptr<App::Utils::IAppLoggerInterface> logger,
                      std::shared_ptr<Framework::HostProcess::IProcOpsInterface> procOps,
                      std::shared_ptr<QelApp::Process::IProcessWatcherInterface> watcher);
    ~WinProcessMonitor() override = default;

    // Subscribes to the creation and deletion events, once.
    void Start() override;
    void Stop() override;

    const std::shared_ptr<App::Utils::AppManager> appManager;
    const std::shared_ptr<App::Utils::IAppLoggerInterface> logger;
    const std::shared_ptr<Framework::HostProcess::IProcOpsInterface> procOps;
    const std::shared_ptr<QelApp::Process::IProcessWatcherInterface> watcher;

private:
    WmiConnection connection;
};

std::shared_ptr<WinProcessMonitor> CreateWinProcessMonitor(
    std::shared_ptr<App::Utils::AppManager> appManager,
    std::shared_ptr<App::Utils::IAppLoggerInterface> logger,
    std::shared_ptr<Framework::HostProcess::IProcOpsInterface> procOps,
    std::shared_ptr<QelApp::Process::IProcessWatcherInterface> processMgr);

// Starts the detached "Golden Processes Collector" thread: one pass that hands the running
// processes to the process manager as its initial collection. A failure is fatal for the
// agent (the running flag is cleared). The flag returned is set once the thread has left.
// The reading runs on a helper of its own: when it has not ended within the bound, the
// collection ends with an ERROR line and what was read so far, and the processes read
// afterwards are queued as creations.
std::shared_ptr<const std::atomic<bool>> StartGoldenProcessCollector(
    std::shared_ptr<WinProcessMonitor> monitor,
    std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace QelApp::ProcessWin
