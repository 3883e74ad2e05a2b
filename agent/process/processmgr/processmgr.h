#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/process/processinfo/iprocessmgrinterface.h"
#include "agent/process/processmgr/iprocesswatcherinterface.h"
#include "agent/process/processmgr/processmgrnotification.h"
#include "agent/process/processmgr/processtree.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/file/ifileopsinterface.h"
#include "framework/process/iprocopsinterface.h"
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/logger/iapploggerinterface.h"

namespace Qel::Process {

// Keeps the tree of the host's processes, fed through the watcher side by the
// process monitor and the initial collection, and tells the notification sink
// of every change. Requests are handled on the "Process Mgr" thread, which
// starts in the constructor and runs while the running flag is set.
class ProcessMgr : public QelApp::Process::IProcessWatcherInterface,
                   public QelApp::Process::IProcessMgrInterface {
public:
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    // The file operations, the file metadata cache and the crypto operations are
    // kept for the manager's readers; the tree itself needs none of them.
    ProcessMgr(App::Utils::AppManager& appManager,
               Framework::HostProcess::IProcOpsInterface& procOps,
               Framework::HostFile::IFileOpsInterface& fileOps,
               QelApp::FileCache::FileMetaCache& fileMetaCache,
               Framework::Crypto::ICryptoOpsInterface& cryptoOps,
               App::Utils::IAppLoggerInterface& logger,
               ProcessMgrNotificationInterface& notificationSink,
               MonotonicClock clock = &std::chrono::steady_clock::now);
    // Stops the request thread and waits until it has left.
    ~ProcessMgr() override;
    ProcessMgr(const ProcessMgr&) = delete;
    ProcessMgr& operator=(const ProcessMgr&) = delete;

    void QueueInitialProcesses(Framework::HostProcess::RunningProcessMap& processes) override;
    void QueueProcRequest(std::unique_ptr<QelApp::Process::ProcRequestBase> request) override;

    void GetProcessExInstances(QelApp::ProcessDumps::ProcessExInstanceMap& instances) override;
    void CopyProcessMap(QelApp::Process::ProcessStaticInfoMap& processes) override;
    bool IsInitialCollectionDone() override;

    // The tree lock; the reconciliation thread holds it around ReconcileProcessTree.
    std::recursive_mutex& TreeMutex() { return treeMutex; }
    // Removes the processes that have ended, at most once in 12 seconds and
    // only once the initial collection is done; the first pass comes 12
    // seconds after the first call.
    void ReconcileProcessTree();

private:
    enum class RequestKind { Create, Exec };

    void StartProcessMgrThread();
    // One pass of the request thread: waits at most 2 seconds for requests, then
    // handles every queued one.
    std::optional<std::chrono::seconds> RequestPass();
    void HandleRequest(QelApp::Process::ProcRequestBase& request);
    void HandleProcCreateRequest(std::unique_ptr<Framework::HostProcess::RunningProcessEntry> entry,
                                 RequestKind kind);
    void HandleProcExitRequest(std::int64_t pid);
    void HandleInitDoneRequest();
    std::shared_ptr<const Framework::Platfrom::UserInfo> FetchProcessOwner(
        const Framework::HostProcess::IProcessPlatformInfo* processInfo);
    void Notify(std::unique_ptr<ProcMgrRequest> request);
    bool KeepRunning() const;

    App::Utils::AppManager& appManager;
    Framework::HostProcess::IProcOpsInterface& procOps;
    Framework::HostFile::IFileOpsInterface& fileOps;
    QelApp::FileCache::FileMetaCache& fileMetaCache;
    Framework::Crypto::ICryptoOpsInterface& cryptoOps;
    App::Utils::IAppLoggerInterface& logger;
    ProcessMgrNotificationInterface& sink;
    MonotonicClock clock;

    std::recursive_mutex treeMutex;
    QelApp::Process::ProcessTree tree;
    bool initDone = false;
    std::optional<std::chrono::steady_clock::time_point> reconcileStamp;

    std::mutex requestMutex;
    std::condition_variable requestCv;
    std::list<std::unique_ptr<QelApp::Process::ProcRequestBase>> pending;
    std::atomic<bool> stopping{false};
    std::shared_ptr<const std::atomic<bool>> requestThreadExited;
};

}  // namespace Qel::Process
