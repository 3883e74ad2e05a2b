#include "agent/process/processmon/eventsink.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "framework/windows/ntpath/ntpath.h"
#include "framework/windows/procops/processcommandlines.h"
#include "framework/windows/procops/winprocessinfo.h"
#include "framework/windows/winutils/winutils.h"
#include "framework/windows/wmi/comptr.h"
#include "framework/windows/wmi/wmiquery.h"
#include "winapi/casefold.h"

using namespace WinApi;
using Framework::HostProcess::RunningProcessEntry;
using Framework::WinUtils::ComPtr;
using Framework::WinUtils::WideToUtf8;

namespace QelApp::ProcessWin {

namespace {

constexpr char kTag[] = "PROC_MONITOR_EVENT_SINK";

// Clears a VARIANT on every path.
class VariantGuard {
public:
    VariantGuard() { VariantInit(&value); }
    ~VariantGuard() { VariantClear(&value); }
    VariantGuard(const VariantGuard&) = delete;
    VariantGuard& operator=(const VariantGuard&) = delete;
    VARIANT value;
};

// The instance an event names under `name`, or none when it has no such object.
ComPtr<IWbemClassObject> InstanceOf(IWbemClassObject* event, const char16_t* name) {
    VariantGuard property;
    if (FAILED(event->Get(name, 0, &property.value, nullptr, nullptr))) return {};
    if (property.value.vt != VT_UNKNOWN && property.value.vt != VT_DISPATCH) {
        throw std::runtime_error("Failed to convert the event's " + WideToUtf8(name) +
                                 " to an object. Error: " +
                                 std::to_string(static_cast<HRESULT>(DISP_E_BADVARTYPE)));
    }
    ComPtr<IWbemClassObject> instance;
    if (property.value.punkVal == nullptr ||
        FAILED(property.value.punkVal->QueryInterface(IID_IWbemClassObject, instance.PutVoid()))) {
        return {};
    }
    return instance;
}

bool ReadInt(IWbemClassObject* object, const char16_t* name, std::int32_t& value) {
    try {
        Framework::WinUtils::WmiGetInt(object, name, value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ReadText(IWbemClassObject* object, const char16_t* name, std::u16string& value) {
    try {
        Framework::WinUtils::WmiGetString(object, name, value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

EventSink::EventSink(App::Utils::IAppLoggerInterface& appLogger,
                     QelApp::Process::IProcessWatcherInterface& processWatcher,
                     std::int32_t sinkMode)
    : logger(appLogger), watcher(processWatcher), mode(sinkMode) {}

HRESULT EventSink::QueryInterface(REFIID riid, void** ppvObject) {
    if (ppvObject == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IWbemObjectSink) {
        *ppvObject = static_cast<IWbemObjectSink*>(this);
        AddRef();
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

ULONG EventSink::AddRef() {
    return static_cast<ULONG>(++refCount);
}

ULONG EventSink::Release() {
    const std::int32_t left = --refCount;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT EventSink::Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) {
    if (apObjArray == nullptr) return WBEM_S_NO_ERROR;
    for (LONG i = 0; i < lObjectCount; ++i) {
        try {
            if (apObjArray[i] != nullptr) HandleEvent(apObjArray[i]);
        } catch (const std::exception& e) {
            // Both sinks write the same event type.
            logger.Warning(kTag,
                           std::string("Failed to handle process event. Event type: 1 Error: ") +
                               e.what());
        } catch (...) {
            logger.Warning(kTag, "Failed to handle process event. Event type: 1");
        }
    }
    return WBEM_S_NO_ERROR;
}

HRESULT EventSink::SetStatus(LONG lFlags, HRESULT hResult, BSTR, IWbemClassObject*) {
    if (lFlags == WBEM_STATUS_COMPLETE) {
        std::printf("Call complete. hResult = 0x%X\n", static_cast<unsigned>(hResult));
    } else if (lFlags == WBEM_STATUS_PROGRESS) {
        std::printf("Call in progress.\n");
    }
    return WBEM_S_NO_ERROR;
}

void EventSink::HandleEvent(IWbemClassObject* event) {
    const ComPtr<IWbemClassObject> target = InstanceOf(event, u"TargetInstance");
    if (!target) return;
    std::int32_t pid = -1;
    if (!ReadInt(target.Get(), u"ProcessID", pid) || pid < 0) return;
    if (mode == kDeletion) {
        watcher.QueueProcRequest(std::make_unique<QelApp::Process::ProcExitRequest>(pid));
        return;
    }
    // A new program in a process reported before comes with the earlier instance.
    bool exec = false;
    try {
        exec = static_cast<bool>(InstanceOf(event, u"PreviousInstance"));
    } catch (const std::exception&) {
    }
    QueueCreate(target.Get(), pid, exec);
}

void EventSink::QueueCreate(IWbemClassObject* target, std::int64_t pid, bool exec) {
    auto entry = std::make_unique<RunningProcessEntry>();
    entry->pid = pid;
    std::u16string text;
    // Handled maybe long after it was raised: only the process created when the event says
    // is opened, never one that took its id since. One that has ended is kept as ended.
    std::optional<std::int64_t> created;
    if (ReadText(target, u"CreationDate", text)) {
        created = Framework::HostProcessWin::CimMicroseconds(text);
    }
    std::shared_ptr<Framework::HostProcessWin::WinProcessInfo> info =
        Framework::HostProcessWin::OpenProcessInfo(pid, created);

    std::int32_t number = 0;
    entry->parentPid = ReadInt(target, u"ParentProcessId", number) ? number : -1;
    if (ReadInt(target, u"SessionID", number) && number >= 0) entry->sessionId = number;
    if (ReadText(target, u"CommandLine", text) && !text.empty()) {
        entry->commandLine = std::make_shared<std::string>(WideToUtf8(text));
    }

    std::u16string eventPath;
    if (ReadText(target, u"ExecutablePath", text) && !text.empty()) {
        eventPath = Framework::HostFileWin::NormalizeNtPath(fileOps, text, false);
    }
    std::u16string path;
    bool pathValid = false;
    std::optional<Framework::HostProcess::ImageFileId> imageFile;
    if (info->HasProcessHandle()) {
        try {
            // The file before the path: a program run in between then shows as another
            // file, and its own event is judged.
            imageFile = Framework::HostProcessWin::GetProcessImageFileIdByHandle(info->Handle());
            path = Framework::HostProcessWin::GetProcessPathByHandle(fileOps, info->Handle());
            pathValid = true;
        } catch (const std::exception&) {
            imageFile.reset();
        }
    }
    // A process that has run another program since the event was raised is described by
    // the event, whose command line is the earlier program's; the new program comes with an
    // event of its own. Which file that earlier program was is not known.
    if (path.empty() || (!eventPath.empty() && !WinApi::EqualNoCase(path, eventPath))) {
        path = eventPath;
        pathValid = !path.empty();
        imageFile.reset();
    }
    if (path.empty() && ReadText(target, u"Name", text) && !text.empty()) {
        path = text;
        pathValid = false;
    }
    if (path.empty()) return;
    entry->path = WideToUtf8(path);
    entry->pathFound = pathValid;
    entry->imageFile = imageFile;
    entry->processInfo = std::move(info);
    if (exec) {
        watcher.QueueProcRequest(std::make_unique<QelApp::Process::ProcExecRequest>(std::move(entry)));
    } else {
        watcher.QueueProcRequest(
            std::make_unique<QelApp::Process::ProcCreateRequest>(std::move(entry)));
    }
}

}  // namespace QelApp::ProcessWin
