/*
 * Runs host dumps on a schedule, on change notices from watchers, and on server command. The
 * constructor builds one dumper per family from the host operations that could be made. A family
 * missing any operation it needs stays null, and its runs throw "Dump not available.". Tick runs
 * from a worker thread set to a two-second period: it runs the scheduled families, then the queued
 * change-driven kinds, each under its family's run-state lock. Outcomes are recorded so that a
 * failing family backs off by DumpRetryDelay until the server comes back. Commands go through
 * RunDump and publish each result as a command status.
 */
#include "agent/dumps/dumpshandler/dumpshandler.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "agent/dumps/dumprecords/dumptypes.h"
#include "agent/dumps/dumpworkers/dumpcompare.h"
#include "framework/windows/deviceops/windeviceops.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/hostops/winhostops.h"
#include "framework/windows/logonops/winlogonops.h"
#include "framework/windows/netops/winnetworkops.h"
#include "framework/windows/packageops/winpackageops.h"
#include "framework/windows/procops/winprocops.h"
#include "framework/windows/schdtaskops/winschdtaskops.h"
#include "framework/windows/serviceops/winserviceops.h"
#include "framework/windows/startupops/winstartupops.h"
#include "framework/windows/storageops/winstorageops.h"
#include "framework/windows/usergroupops/winusergroupops.h"
#include "framework/windows/watchers/winnetworkwatcher.h"
#include "framework/windows/watchers/wintswatcher.h"
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/records/responsestatus.h"
#include "framework_app/webservices/appwebservices.h"

namespace Qel::Dumps {

using App::WebServices::QuoteServerText;

namespace {

const std::string kCmdTag = "DUMPS_CMD";
const std::string kHandlerTag = "DUMPS_HANDLER";

// Turns a factory's std::exception into a null result plus one ERROR line, so one failed operation
// does not stop the others from being built.
template <typename Factory>
auto MakeOrNull(App::Utils::IAppLoggerInterface& logger, const std::string& what, Factory&& factory)
    -> decltype(factory()) {
    try {
        return factory();
    } catch (const std::exception& e) {
        logger.Error(kHandlerTag, "Failed to create the " + what + ". Error: " + e.what());
        return nullptr;
    }
}

template <typename T, typename... Ops>
std::unique_ptr<T> MakeDumper(const Ops&... ops) {
    // The fold is true only when every op is non-null; then T is built from the dereferenced ops
    // in the order given.
    if ((... && ops)) return std::make_unique<T>(*ops...);
    return nullptr;
}

template <typename T>
T& Available(const std::unique_ptr<T>& dumper) {
    // Scheduled and pending runs count this as a failed run, and HandleDumpsCommand logs it.
    if (!dumper) throw std::runtime_error("Dump not available.");
    return *dumper;
}

}  // namespace

// Each operation is made on its own, so a failure leaves only that member null.
DumpsHostOps MakeDumpsHostOps(App::Utils::IAppLoggerInterface& logger) {
    DumpsHostOps ops;
    ops.crypto = MakeOrNull(logger, "crypto operations", Framework::Crypto::MakeCryptoOps);
    ops.process = MakeOrNull(logger, "process operations", Framework::HostProcessWin::MakeProcOps);
    ops.file = MakeOrNull(logger, "file operations", Framework::HostFileWin::MakeFileOps);
    ops.host = MakeOrNull(logger, "host operations", Framework::HostWin::MakeHostOps);
    ops.network = MakeOrNull(logger, "network operations", Framework::HostNetWin::MakeNetworkOps);
    ops.device = MakeOrNull(logger, "device operations", Framework::HostDevicesWin::MakeDeviceOps);
    ops.package =
        MakeOrNull(logger, "package operations", Framework::HostPackageWin::MakePackageOps);
    ops.service =
        MakeOrNull(logger, "service operations", Framework::HostServiceWin::MakeServiceOps);
    ops.logon = MakeOrNull(logger, "logon operations", Framework::HostLogonWin::MakeLogonOps);
    ops.userGroup = MakeOrNull(logger, "user and group operations",
                               Framework::HostUserGroupWin::MakeUserGroupOps);
    ops.storage =
        MakeOrNull(logger, "storage operations", Framework::HostStorageWin::MakeStorageOps);
    ops.schdTask = MakeOrNull(logger, "scheduled-task operations",
                              Framework::HostSchdTasksWin::MakeSchdTaskOps);
    ops.startup =
        MakeOrNull(logger, "startup-item operations", Framework::HostStartupWin::MakeStartupOps);
    return ops;
}

DumpsHandler::DumpsHandler(DumpsHandlerCollaborators collaborators, DumpsHostOps ops)
    : c_(collaborators), ops_(std::move(ops)) {
    // Built by hand because, besides the optional ops, it takes c_.running and c_.processMgr,
    // which MakeDumper cannot pass.
    if (ops_.process && ops_.file && ops_.crypto && ops_.network) {
        processDumper_ = std::make_unique<ProcessDumper>(c_.running, *ops_.process, c_.processMgr,
                                                         *ops_.file, *ops_.crypto, *ops_.network);
    }
    packagesDumper_ = MakeDumper<PackagesDumper>(ops_.package, ops_.crypto);
    networkDumper_ = MakeDumper<NetworkDumper>(ops_.network, ops_.process, ops_.file, ops_.crypto);
    hostInfoDumper_ = MakeDumper<HostInfoDumper>(ops_.host);
    servicesDumper_ = MakeDumper<ServicesDumper>(ops_.service, ops_.file, ops_.crypto);
    devicesDumper_ = MakeDumper<DevicesDumper>(ops_.device, ops_.file, ops_.crypto);
    usersGroupsDumper_ = MakeDumper<UsersGroupsDumper>(ops_.userGroup);
    sessionsDumper_ = MakeDumper<SessionsDumper>(ops_.logon);
    startupItemsDumper_ = MakeDumper<StartupItemsDumper>(ops_.startup, ops_.file, ops_.crypto);
    schdTasksDumper_ = MakeDumper<SchdTasksDumper>(ops_.schdTask, ops_.file, ops_.crypto);
    storageDumper_ = MakeDumper<StorageDumper>(ops_.storage);

    // Starting from the current uptime makes initial delays count from construction. Without host
    // ops, or when the read fails, the start is 0.
    std::uint64_t start = 0;
    if (ops_.host) {
        try {
            start = ops_.host->GetUptimeSeconds();
        } catch (const std::exception& e) {
            c_.logger.Error(kHandlerTag,
                            std::string("Failed to read the uptime. Error: ") + e.what());
        }
    }
    schedule_ = MakeDumpScheduleDefaults();
    // Every family starts with the same lastRun, so an entry with initialDelay 60 first runs 60
    // seconds after construction.
    for (auto& state : runStates_) state.lastRun = start;
}

std::vector<DumpScheduleEntry> MakeDumpScheduleDefaults() {
    // Entries are visited in this order on each scheduled pass.
    return {
        {kFamilyHostInfo, true, 0, true, 3600},
        {kFamilyNetworkResources, true, 60, true, 3600},
        {kFamilyPackages, true, 0, true, 3600},
        {kFamilyProcesses, true, 60, true, 3600},
        {kFamilyServices, true, 60, false, 0},
        {kFamilyDevices, true, 60, false, 0},
        {kFamilyNetworkConnections, true, 60, false, 0},
        {kFamilyUsersGroups, true, 60, false, 0},
        {kFamilySessions, true, 60, false, 0},
        {kFamilyStartupItems, true, 60, false, 0},
        {kFamilySchdTasks, true, 60, false, 0},
        {kFamilyStorage, true, 60, false, 0},
    };
}

namespace {

// The family of a dump kind; "Unknown dump." for a kind without one.
DumpFamily FamilyOfKind(std::int32_t kind) {
    // Paired kinds share a family, and with it a lock and a run state. Because RunFamilyDump only
    // receives the family, asking for LOCAL_GROUPS runs the whole users-and-groups dump.
    switch (kind) {
        case kDumpProcess:
            return kFamilyProcesses;
        case kDumpPackages:
            return kFamilyPackages;
        case kDumpNetworkResourceInfo:
        case kDumpWlanApInfo:
            return kFamilyNetworkResources;
        case kDumpNetworkConnections:
            return kFamilyNetworkConnections;
        case kDumpHostInfo:
            return kFamilyHostInfo;
        case kDumpServices:
            return kFamilyServices;
        case kDumpDevices:
            return kFamilyDevices;
        case kDumpLocalUsers:
        case kDumpLocalGroups:
            return kFamilyUsersGroups;
        case kDumpLogonSessions:
        case kDumpTerminalSessions:
            return kFamilySessions;
        case kDumpStartupItems:
            return kFamilyStartupItems;
        case kDumpSchdTasks:
            return kFamilySchdTasks;
        case kDumpStorageDisks:
        case kDumpStorageVolumes:
            return kFamilyStorage;
        default:
            // AGENT_HOST_PERFS_STATS is handled before this in RunDump; here it throws, as do 6
            // and 18.
            throw std::runtime_error("Unknown dump.");
    }
}

}  // namespace

void DumpsHandler::RunFamilyDump(DumpFamily family, const DumpPublisher& publisher,
                                 bool compareFirst) {
    // File fingerprints are always computed for the families that gather file info.
    const DumpFileInfoOptions files{true};
    auto& cache = c_.fileMetaCache;
    switch (family) {
        case kFamilyProcesses:
            Available(processDumper_).CollectProcessDump(cache, files, publisher);
            return;
        case kFamilyPackages:
            // Only packages, network resources and host info use compareFirst; every other family
            // always publishes.
            if (compareFirst) {
                CollectPackagesDumpIfChanged(Available(packagesDumper_), publisher);
            } else {
                Available(packagesDumper_).CollectPackagesDump(publisher);
            }
            return;
        case kFamilyNetworkResources:
            if (compareFirst) {
                CollectNetworkResourceDumpIfChanged(Available(networkDumper_), publisher);
            } else {
                Available(networkDumper_).CollectNetworkResourceDump(publisher);
            }
            return;
        case kFamilyNetworkConnections:
            Available(networkDumper_)
                .CollectNetworkConnectionsDump(cache, NetworkConnectionsDumpFilter{}, publisher);
            return;
        case kFamilyHostInfo:
            if (compareFirst) {
                CollectHostInfoDumpIfChanged(Available(hostInfoDumper_), publisher);
            } else {
                Available(hostInfoDumper_).CollectHostInfoDump(publisher);
            }
            return;
        case kFamilyServices:
            Available(servicesDumper_).CollectServicesDump(cache, files, publisher);
            return;
        case kFamilyDevices:
            Available(devicesDumper_).CollectDevicesDump(cache, files, publisher);
            return;
        case kFamilyUsersGroups:
            Available(usersGroupsDumper_).CollectUsersGroupsDump(publisher);
            return;
        case kFamilySessions:
            Available(sessionsDumper_).CollectSessionsDump(publisher);
            return;
        case kFamilyStartupItems:
            Available(startupItemsDumper_).CollectStartupItemsDump(cache, files, publisher);
            return;
        case kFamilySchdTasks:
            Available(schdTasksDumper_).CollectScheduledTasksDump(cache, files, publisher);
            return;
        case kFamilyStorage:
            Available(storageDumper_).CollectStorageDump(publisher);
            return;
        // kFamilyCount marks the end of the families and is not one itself, so it falls through to
        // the throw.
        case kFamilyCount:
            break;
    }
    throw std::runtime_error("Unknown dump.");
}

void DumpsHandler::RunDump(std::int32_t kind, DumpPublisher publisher) {
    // Perf stats have no family or run state and take no lock.
    if (kind == kDumpAgentHostPerfsStats) {
        if (!c_.perfStats) throw std::runtime_error("Dump not available.");
        c_.perfStats->PublishPerfStats(true);
        return;
    }
    const auto family = FamilyOfKind(kind);
    // Waits for any scheduled or pending run of the same family. Errors reach the caller without
    // touching the run state, so a command's failure does not change the retry backoff.
    std::lock_guard lock(runStates_[family].lock);
    RunFamilyDump(family, publisher, false);
}

std::uint64_t DumpsHandler::Uptime() {
    // 0 without host ops, which keeps SinceLastRun at 0 and leaves delayed or periodic entries
    // never due.
    return ops_.host ? ops_.host->GetUptimeSeconds() : 0;
}

Qel::WebServices::PublishResultPtr DumpsHandler::PublishScheduledDumps(
    const Poco::JSON::Array& records) {
    // Scheduled publishing refuses once the agent is stopping; change-driven publishing has no
    // such check.
    if (!c_.running.load()) throw App::Utils::AppExitRequestException();
    return c_.webServices.PostDumps(records);
}

Qel::WebServices::PublishResultPtr DumpsHandler::PublishChangeDumps(
    const Poco::JSON::Array& records) {
    return c_.webServices.PostDumps(records);
}

namespace {

// The outcome of a scheduled or change-driven run that began when the server had come
// back serverReturns times; a success ends a spell of failures, and so does the server's
// return, after which a failure counts as the first.
void RecordRun(DumpRunState& state, bool failed, std::uint64_t now, std::uint64_t serverReturns) {
    // ran is set even on failure, so the initial step is not repeated; later tries come from
    // failures instead.
    state.ran = true;
    if (!failed) {
        state.failures = 0;
    } else if (state.serverReturns != serverReturns) {
        state.failures = 1;
    } else if (state.failures < std::numeric_limits<std::uint32_t>::max()) {
        ++state.failures;
    }
    state.serverReturns = serverReturns;
    state.lastRun = now;
}

// Whether a family whose last run failed still waits for its next try.
bool WaitsToRetry(const DumpRunState& state, std::uint64_t since, std::uint64_t serverReturns) {
    // Once the server's return count changes, the family no longer waits and is tried at once.
    return state.failures > 0 && state.serverReturns == serverReturns &&
           since < DumpRetryDelay(state.failures);
}

}  // namespace

std::uint64_t DumpRetryDelay(std::uint32_t failures) {
    std::uint64_t delay = kDumpRetrySeconds;
    // Doubles once for each failure after the first, stopping at the cap. Example: failures 1
    // gives kDumpRetrySeconds, and 3 gives four times that unless the cap is lower. Failures 0
    // also gives the base value.
    for (std::uint32_t i = 1; i < failures && delay < kDumpRetryMaxSeconds; ++i) delay *= 2;
    return std::min(delay, kDumpRetryMaxSeconds);
}

std::uint64_t DumpsHandler::SinceLastRun(DumpRunState& state) {
    const std::uint64_t now = Uptime();
    // If uptime went backwards, lastRun is clamped so the subtraction cannot wrap to a huge value;
    // since becomes 0.
    if (now < state.lastRun) state.lastRun = now;
    return now - state.lastRun;
}

void DumpsHandler::RunScheduledDumps() {
    const DumpPublisher publisher = [this](const Poco::JSON::Array& records) {
        return PublishScheduledDumps(records);
    };
    for (const auto& entry : schedule_) {
        // Checked before each family, so a stop cuts a pass short.
        if (!c_.running.load()) return;
        auto& state = runStates_[entry.family];
        std::lock_guard lock(state.lock);
        const std::uint64_t since = SinceLastRun(state);
        // Read before the run, so the outcome is tied to the server state when the run began.
        const std::uint64_t returns = c_.webServices.ServerReturns();
        bool due = false;
        // A failing family follows its backoff instead of its schedule, including families that
        // are not periodic.
        if (state.failures > 0) {
            due = !WaitsToRetry(state, since, returns);
        } else if (entry.initial && !state.ran) {
            due =
                entry.initialDelay <= 0 || since >= static_cast<std::uint64_t>(entry.initialDelay);
        } else {
            // Example: a period of 3600 reruns an hour after the last run. Non-periodic families
            // are not run again here after a success.
            due = entry.periodic && since >= static_cast<std::uint64_t>(entry.period);
        }
        if (!due) continue;
        bool failed = false;
        try {
            RunFamilyDump(entry.family, publisher, true);
        } catch (const std::exception&) {
            failed = true;
        }
        // lastRun is taken after the run, so the period counts from its end.
        RecordRun(state, failed, Uptime(), returns);
    }
}

void PendingDumps::Queue(std::int32_t kind) {
    std::lock_guard lock(lock_);
    // A kind already waiting is not added twice, so a burst of changes gives one run; kinds leave
    // in the order first queued.
    if (std::find(kinds_.begin(), kinds_.end(), kind) == kinds_.end()) kinds_.push_back(kind);
}

std::optional<std::int32_t> PendingDumps::Take() {
    std::lock_guard lock(lock_);
    if (kinds_.empty()) return std::nullopt;
    const std::int32_t kind = kinds_.front();
    kinds_.erase(kinds_.begin());
    return kind;
}

void DumpsHandler::QueuePendingDump(std::int32_t kind) {
    pending_->Queue(kind);
}

// context must be the PendingDumps that ChangeListener passes.
void OnNetworkChange(void* context) {
    static_cast<PendingDumps*>(context)->Queue(kDumpNetworkResourceInfo);
}

void OnSessionChange(void* context) {
    static_cast<PendingDumps*>(context)->Queue(kDumpTerminalSessions);
}

namespace {

// The listener holds the list it queues to, not the handler: its thread may outlive both.
Framework::Platfrom::WatcherListener ChangeListener(const std::shared_ptr<PendingDumps>& pending,
                                                    void (*onChange)(void*)) {
    // The copied shared_ptr keeps the PendingDumps alive while the watcher holds this listener;
    // the raw context points at the same object.
    return {[pending, onChange](void* context) { onChange(context); }, pending.get()};
}

// Makes the watcher and adds its listener; null, with one ERROR line, when either fails.
template <typename Watcher, typename Factory>
std::shared_ptr<Watcher> MakeListenedWatcher(App::Utils::IAppLoggerInterface& logger,
                                             const std::string& what, const Factory& factory,
                                             std::function<bool()> stop,
                                             const Framework::Platfrom::WatcherListener& listener) {
    try {
        auto watcher = factory(std::move(stop));
        // A null watcher is treated like a thrown error and logged.
        if (!watcher) throw std::runtime_error("No watcher was made.");
        watcher->AddListener(listener);
        return watcher;
    } catch (const std::exception& e) {
        logger.Error(kHandlerTag, "Failed to create the " + what + ". Error: " + e.what());
        return nullptr;
    }
}

}  // namespace

void DumpsHandler::StartChangeWatchers(const NetworkWatcherFactory& makeNetworkWatcher,
                                       const SessionWatcherFactory& makeSessionWatcher) {
    const std::atomic<bool>& running = c_.running;
    // Captures c_.running by reference, so the watchers see the stop as soon as it is set.
    const auto stop = [&running] { return !running.load(); };
    networkWatcher_ = MakeListenedWatcher<Framework::HostNet::INetworkWatcherInterface>(
        c_.logger, "network-change watcher", makeNetworkWatcher, stop,
        ChangeListener(pending_, &OnNetworkChange));
    if (networkWatcher_) {
        try {
            networkWatcher_->StartNetworkWatcher();
        } catch (...) {
            // Without it the adapters are only sent on their schedule.
        }
    }
    sessionWatcher_ = MakeListenedWatcher<Framework::HostLogon::ITSWatcherInterface>(
        c_.logger, "session-change watcher", makeSessionWatcher, stop,
        ChangeListener(pending_, &OnSessionChange));
    if (sessionWatcher_) {
        try {
            sessionWatcher_->StartTSWatcher();
        } catch (...) {
            // Without it the sessions are only sent once and on command.
        }
    }
}

void DumpsHandler::RunPendingDumps() {
    const DumpPublisher publisher = [this](const Poco::JSON::Array& records) {
        return PublishChangeDumps(records);
    };
    // When posting fails, the loop stops and the remaining kinds stay queued until a tick where
    // posting succeeds.
    while (c_.running.load() && c_.webServices.PostSucceeded()) {
        const auto taken = pending_->Take();
        if (!taken) return;
        const std::int32_t kind = *taken;
        // Only the two kinds that the watchers queue map to a family; any other kind taken here is
        // dropped.
        DumpFamily family = kFamilyCount;
        if (kind == kDumpNetworkResourceInfo) family = kFamilyNetworkResources;
        if (kind == kDumpTerminalSessions) family = kFamilySessions;
        if (family == kFamilyCount) continue;
        auto& state = runStates_[family];
        std::lock_guard lock(state.lock);
        const std::uint64_t since = SinceLastRun(state);
        const std::uint64_t returns = c_.webServices.ServerReturns();
        // The family's retry reads its sources afresh, so the change is not lost; running it
        // now would let a flapping watcher post a refused family at every change.
        if (WaitsToRetry(state, since, returns)) continue;
        bool failed = false;
        try {
            // compareFirst means network resources are sent only when they changed.
            RunFamilyDump(family, publisher, true);
        } catch (const std::exception&) {
            failed = true;
        }
        RecordRun(state, failed, Uptime(), returns);
    }
}

void DumpsHandler::Tick() {
    // While posting fails nothing runs, but time since lastRun keeps growing, so overdue families
    // run on the next good tick.
    if (!c_.webServices.PostSucceeded()) return;
    RunScheduledDumps();
    RunPendingDumps();
}

void DumpsHandler::StartDumpsTickThread(App::Utils::AppManager& manager,
                                        std::shared_ptr<App::Utils::WorkerClock> clock) {
    App::Utils::StartWorkerThread(
        manager,
        {"Regular Dumps Tick Handler", "Dumps handler for change detection.",
         std::chrono::seconds(2)},
        [this]() -> std::optional<std::chrono::seconds> {
            Tick();
            return App::Utils::kNextPassAfterPeriod;
        },
        std::move(clock));
}

Qel::WebServices::PublishResultPtr DumpsHandler::PublishDumpsCommandResult(
    const QelApp::CmdWatcher::ServerCommand& command, const Poco::JSON::Array& records) {
    if (!c_.running.load()) throw App::Utils::AppExitRequestException();
    // Copies the records into a new array for the payload.
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array(records);
    Poco::JSON::Object::Ptr payload = new Poco::JSON::Object;
    // The payload is {"dumps": {"values": records, "count": n}}, and the status is always
    // successful.
    payload->set("dumps", ListToJson(values));
    App::Utils::ResponseStatus status;
    status.status = App::Utils::kRunStatusSuccessful;
    Poco::JSON::Object result;
    App::Utils::CommandResultToJson(command.methodName, command.context, status, payload, result);
    return c_.webServices.PostCommandStatus(result);
}

void DumpsHandler::HandleDumpsCommand(const QelApp::CmdWatcher::ServerCommand& command,
                                      const Poco::JSON::Object::Ptr& payload) {
    // A null payload throws before any dump runs.
    if (!payload) throw Poco::InvalidAccessException("Can not extract empty value.");
    const auto entries = ParseDumpsRequest(*payload);
    for (const auto& entry : entries) {
        // A stop between entries ends the command, and the remaining entries do not run.
        if (!c_.running.load()) throw App::Utils::AppExitRequestException();
        try {
            c_.logger.Debug(kCmdTag, "Dump requested. Dump : " + QuoteServerText(entry.name));
            RunDump(entry.kind, [this, &command](const Poco::JSON::Array& records) {
                return PublishDumpsCommandResult(command, records);
            });
            c_.logger.Debug(kCmdTag, "Dump done. Dump : " + QuoteServerText(entry.name));
        } catch (const std::exception& e) {
            c_.logger.Error(kCmdTag, "Failed to handle the dump request. Dump : " +
                                         QuoteServerText(entry.name) + " Error: " + e.what());
        }
    }
}

DumpsHandler& CreateDumpsHandler(DumpsHandlerCollaborators collaborators) {
    // Never destroyed: threads started on its behalf may run until the process ends.
    static DumpsHandler* const handler = [&] {
        // The static initializer runs once, so later calls ignore their collaborators and return
        // the first handler.
        auto* built = new DumpsHandler(collaborators, MakeDumpsHostOps(collaborators.logger));
        built->StartChangeWatchers(Framework::HostNetWin::MakeNetworkWatcher,
                                   Framework::HostNetWin::MakeTSWatcher);
        return built;
    }();
    return *handler;
}

}  // namespace Qel::Dumps
