/*
 * Maintains the process tree. Producers queue create, exec, exit and init-done requests under
 * requestMutex. A single worker thread swaps the whole queue out on each pass and handles the
 * requests in order. Tree changes and queries happen under treeMutex, and the sink is notified of
 * the resulting record only after that lock is released; sink failures are swallowed. The
 * init-done request links the collected nodes to their reported parents, logs any loops and sets
 * initDone, which AddProcess is given and which gates reconciliation.
 */
#include "agent/process/processmgr/processmgr.h"

#include <string>
#include <utility>
#include <vector>

#include "framework_app/appmanager/workerthread.h"

namespace Qel::Process {

namespace {

using QelApp::Process::ProcRequestBase;

// When the queue is empty, the worker waits at most this long, so a pass ends at least this often
// even with no requests.
constexpr auto kRequestWait = std::chrono::seconds(2);
constexpr auto kReconcileInterval = std::chrono::seconds(12);

}  // namespace

ProcessMgr::ProcessMgr(App::Utils::AppManager& manager,
                       Framework::HostProcess::IProcOpsInterface& ops,
                       Framework::HostFile::IFileOpsInterface& fileOperations,
                       QelApp::FileCache::FileMetaCache& cache,
                       Framework::Crypto::ICryptoOpsInterface& crypto,
                       App::Utils::IAppLoggerInterface& appLogger,
                       ProcessMgrNotificationInterface& notificationSink, MonotonicClock now)
    : appManager(manager),
      procOps(ops),
      fileOps(fileOperations),
      fileMetaCache(cache),
      cryptoOps(crypto),
      logger(appLogger),
      sink(notificationSink),
      clock(std::move(now)),
      tree(ops) {
    StartProcessMgrThread();
}

// stopping is set under requestMutex, so the worker cannot miss the notify between its check and
// its wait. The destructor then waits for the worker to exit before any member is destroyed.
ProcessMgr::~ProcessMgr() {
    {
        std::lock_guard lock(requestMutex);
        stopping = true;
    }
    requestCv.notify_all();
    App::Utils::WaitForWorkerExit(requestThreadExited);
}

void ProcessMgr::QueueInitialProcesses(Framework::HostProcess::RunningProcessMap& processes) {
    // Null entries are skipped. The done request is queued after every create, so it is handled
    // after them.
    for (auto& [pid, entry] : processes) {
        if (entry)
            QueueProcRequest(
                std::make_unique<QelApp::Process::ProcCreateRequest>(std::move(entry)));
    }
    QueueProcRequest(std::make_unique<ProcRequestBase>(ProcRequestBase::kInitialCollectionDone));
}

void ProcessMgr::QueueProcRequest(std::unique_ptr<ProcRequestBase> request) {
    if (!request) return;
    {
        std::lock_guard lock(requestMutex);
        pending.push_back(std::move(request));
    }
    requestCv.notify_one();
}

void ProcessMgr::GetProcessExInstances(QelApp::ProcessDumps::ProcessExInstanceMap& instances) {
    // Cleared first, so a reused map holds only the current tree.
    instances.clear();
    std::lock_guard lock(treeMutex);
    tree.CollectExInstances(instances);
}

void ProcessMgr::CopyProcessMap(QelApp::Process::ProcessStaticInfoMap& processes) {
    processes.clear();
    std::lock_guard lock(treeMutex);
    tree.CopyStaticInfos(processes);
}

bool ProcessMgr::IsInitialCollectionDone() {
    std::lock_guard lock(treeMutex);
    return initDone;
}

void ProcessMgr::ReconcileProcessTree() {
    std::lock_guard lock(treeMutex);
    if (!initDone) return;
    const auto now = clock();
    // The first call only sets the stamp. Worked example: with the stamp at 100 s, a call at 111 s
    // returns (11 < 12), and a call at 112 s runs and moves the stamp to 112 s.
    if (!reconcileStamp) reconcileStamp = now;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *reconcileStamp) <
        kReconcileInterval) {
        return;
    }
    reconcileStamp = now;

    std::vector<std::int64_t> exited;
    for (const auto& [pid, node] : tree.Processes()) {
        try {
            const auto& info = node->staticInfo->processInfo;
            // A node without platform info is never judged exited here.
            if (info && procOps.HasProcessExitedByInfo(*info)) exited.push_back(pid);
        } catch (...) {
            // Kept until a later pass can tell.
        }
        // Relinking runs for every node, whether or not its exit check threw.
        tree.RelinkRemovedParent(node);
    }
    for (const auto pid : exited) HandleProcExitRequest(pid);
}

void ProcessMgr::StartProcessMgrThread() {
    App::Utils::WorkerThreadSpec spec{
        "Process Mgr", "Process manager pending process notification requests thread."};
    spec.waitsInPass = true;
    // Reads the same flag the destructor sets.
    spec.stopRequested = [this] { return stopping.load(); };
    requestThreadExited = App::Utils::StartWorkerThread(
        appManager, std::move(spec), [this] { return RequestPass(); },
        App::Utils::MakeRealWorkerClock());
}

bool ProcessMgr::KeepRunning() const {
    return appManager.RunningFlag().load();
}

std::optional<std::chrono::seconds> ProcessMgr::RequestPass() {
    std::list<std::unique_ptr<ProcRequestBase>> requests;
    {
        std::unique_lock lock(requestMutex);
        if (stopping) return App::Utils::kNextPassAfterPeriod;
        // The wait can end on a notify, on a timeout or spuriously; in each case whatever is
        // pending is taken. Taking the whole list at once lets producers keep queueing while the
        // batch is handled without the lock.
        if (pending.empty()) requestCv.wait_for(lock, kRequestWait);
        if (stopping) return App::Utils::kNextPassAfterPeriod;
        requests.swap(pending);
    }
    for (auto& request : requests) {
        // Requests still in the local list when the loop breaks are destroyed unhandled when the
        // list goes out of scope.
        if (!KeepRunning() || stopping) break;
        try {
            HandleRequest(*request);
        } catch (...) {
            // The handlers contain their failures; a failing sink must not end the thread.
        }
        // Each request is freed right after it is handled, not at the end of the batch.
        request.reset();
    }
    return App::Utils::kNextPassAfterPeriod;
}

// The static casts depend on type matching the concrete request class. An unknown type is dropped.
void ProcessMgr::HandleRequest(ProcRequestBase& request) {
    switch (request.type) {
        case ProcRequestBase::kCreate:
            HandleProcCreateRequest(
                std::move(static_cast<QelApp::Process::ProcCreateRequest&>(request).process),
                RequestKind::Create);
            break;
        case ProcRequestBase::kExec:
            HandleProcCreateRequest(
                std::move(static_cast<QelApp::Process::ProcExecRequest&>(request).process),
                RequestKind::Exec);
            break;
        case ProcRequestBase::kExit:
            HandleProcExitRequest(static_cast<QelApp::Process::ProcExitRequest&>(request).pid);
            break;
        case ProcRequestBase::kInitialCollectionDone:
            HandleInitDoneRequest();
            break;
        default:
            break;
    }
}

namespace {

bool SameText(const std::shared_ptr<const std::string>& a,
              const std::shared_ptr<const std::string>& b) {
    // Equal when both pointers are null, both point to the same string, or both hold equal text.
    return a == b || (a && b && *a == *b);
}

bool HoldsHandle(const QelApp::Process::ProcessInstancePtr& node) {
    if (!node) return false;
    const auto& info = node->staticInfo->processInfo;
    return info && info->HasProcessHandle();
}

}  // namespace

void ProcessMgr::HandleProcCreateRequest(
    std::unique_ptr<Framework::HostProcess::RunningProcessEntry> entry, RequestKind kind) {
    if (!entry) return;
    const std::int64_t pid = entry->pid;

    // The owner is attached before a new node is published. A process that execs may
    // run as another account from then on (a setuid program): its owner is read again.
    if (kind == RequestKind::Create) {
        // A create for a pid whose node already holds a handle is dropped before the owner lookup,
        // which runs outside the tree lock.
        std::lock_guard lock(treeMutex);
        try {
            if (HoldsHandle(tree.Find(pid))) return;
        } catch (...) {
            return;
        }
    }
    // Runs between the two locked sections. The second section looks the pid up again because the
    // tree may have changed in the meantime.
    auto owner = FetchProcessOwner(entry->processInfo.get());

    QelApp::Process::ProcessStaticInfoPtr result;
    {
        std::lock_guard lock(treeMutex);
        try {
            auto known = tree.Find(pid);
            if (kind == RequestKind::Create) {
                if (HoldsHandle(known)) return;
                // A known node without a handle is replaced, without an exit notification.
                result = tree.AddProcess(std::move(*entry), std::move(owner), initDone);
            } else if (known) {
                // A creation handled after the exec has read the new image already: the exec
                // then changes nothing, and the process is not judged a second time. Only the
                // same file with the same content, started the same time, is the same image:
                // one put at the path since, the file rewritten, or the same file run again,
                // is judged like any.
                const auto image = known->staticInfo->GetImage();
                // image.file must be present, so two images that both lack a file id never match
                // and the exec is applied.
                if (image.path == entry->path && image.pathValid == entry->pathFound &&
                    SameText(image.commandLine, entry->commandLine) && image.file &&
                    image.file == entry->imageFile) {
                    return;
                }
                known->staticInfo->SetImage(std::move(entry->path), entry->pathFound,
                                            std::move(entry->commandLine), entry->imageFile);
                // An unreadable owner keeps the one already held.
                if (owner) known->staticInfo->SetOwner(std::move(owner));
                result = known->staticInfo;
            } else {
                // An exec for an unknown pid adds a node and is then reported as an exec, not a
                // create.
                result = tree.AddProcess(std::move(*entry), std::move(owner), initDone);
            }
        } catch (...) {
            // Any failure in the tree drops the notification.
            result.reset();
        }
    }
    if (!result) return;
    if (kind == RequestKind::Create) {
        Notify(std::make_unique<ProcMgrPostCreateRequest>(std::move(result)));
    } else {
        Notify(std::make_unique<ProcMgrPostExecRequest>(std::move(result)));
    }
}

void ProcessMgr::HandleProcExitRequest(std::int64_t pid) {
    QelApp::Process::ProcessStaticInfoPtr removed;
    {
        std::lock_guard lock(treeMutex);
        try {
            removed = tree.RemoveProcessFromTree(pid);
        } catch (...) {
            // A pid that is not in the tree is ignored.
        }
    }
    // Only a pid that was actually removed is reported, so a repeated exit for the same pid
    // notifies once.
    if (removed) Notify(std::make_unique<ProcMgrExitRequest>(std::move(removed)));
}

void ProcessMgr::HandleInitDoneRequest() {
    {
        std::lock_guard lock(treeMutex);
        for (const auto& [pid, node] : tree.Processes()) {
            // Each node is linked to the parent pid the platform reported, and loops are searched
            // only after all links exist.
            tree.LinkProcessToParent(pid, node->staticInfo->reportedParentPid);
        }
        const auto loops = tree.FindLoops();
        if (!loops.empty()) {
            std::string pids;
            // For example, loop pids 4 and 9 give the text "4,9," with a trailing comma.
            for (const auto pid : loops) pids += std::to_string(pid) + ",";
            try {
                logger.Fatal("PROCESS_TREE",
                             "Loop detected in the process tree. Details. Causing PIDs : " + pids);
            } catch (...) {
                // A failed log line must not leave the collection undone.
            }
        }
        // Set after linking and under the same lock, even when a loop was found, so a query never
        // sees the collection done before the links exist.
        initDone = true;
    }
    Notify(std::make_unique<ProcMgrInitDoneRequest>());
}

std::shared_ptr<const Framework::Platfrom::UserInfo> ProcessMgr::FetchProcessOwner(
    const Framework::HostProcess::IProcessPlatformInfo* processInfo) {
    // Returns null instead of throwing. No info, a failed lookup or an all-empty user all mean no
    // owner.
    if (processInfo == nullptr) return nullptr;
    Framework::Platfrom::UserInfo owner;
    try {
        owner = procOps.GetProcessOwnerByInfo(*processInfo);
    } catch (...) {
        return nullptr;
    }
    if (owner.userName.empty() && owner.domain.empty() && owner.sid.empty()) return nullptr;
    return std::make_shared<const Framework::Platfrom::UserInfo>(std::move(owner));
}

void ProcessMgr::Notify(std::unique_ptr<ProcMgrRequest> request) {
    try {
        sink.OnProcessNotification(std::move(request));
    } catch (...) {
        // The sink must not fail; if it does, the tree stays consistent.
    }
}

}  // namespace Qel::Process
