#pragma once

#include <atomic>
#include <cstdint>

#include "agent/process/processmgr/iprocesswatcherinterface.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/procops/winprocops.h"
#include "framework_app/logger/iapploggerinterface.h"
#include "winapi/wmi.h"

namespace QelApp::ProcessWin {

// Receives WMI's process events and queues them to the process manager: the creation sink
// (mode 0) create requests, or exec requests for a new program in a process already
// reported; the deletion sink (mode 1) exit requests. Keeps no state between calls.
class EventSink : public WinApi::IWbemObjectSink {
public:
    static constexpr std::int32_t kCreation = 0;
    static constexpr std::int32_t kDeletion = 1;

    // Starts with no reference; the creator takes the first with AddRef.
    EventSink(App::Utils::IAppLoggerInterface& logger,
              QelApp::Process::IProcessWatcherInterface& watcher, std::int32_t mode);
    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;

    WinApi::HRESULT QueryInterface(WinApi::REFIID riid, void** ppvObject) override;
    WinApi::ULONG AddRef() override;
    WinApi::ULONG Release() override;
    WinApi::HRESULT Indicate(WinApi::LONG lObjectCount,
                             WinApi::IWbemClassObject** apObjArray) override;
    WinApi::HRESULT SetStatus(WinApi::LONG lFlags, WinApi::HRESULT hResult,
                              WinApi::BSTR strParam,
                              WinApi::IWbemClassObject* pObjParam) override;

protected:
    ~EventSink() override = default;

private:
    void HandleEvent(WinApi::IWbemClassObject* event);
    void QueueCreate(WinApi::IWbemClassObject* target, std::int64_t pid, bool exec);

    App::Utils::IAppLoggerInterface& logger;
    QelApp::Process::IProcessWatcherInterface& watcher;
    std::atomic<std::int32_t> refCount{0};
    std::int32_t mode;
    Framework::HostProcessWin::WinProcOps procOps;
    Framework::HostFileWin::WinFileOps fileOps;
};

}  // namespace QelApp::ProcessWin
