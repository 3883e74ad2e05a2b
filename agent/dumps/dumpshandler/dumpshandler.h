#pragma once

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/commands/servercmd/servercommand.h"
#include "agent/dumps/dumprecords/dumptypes.h"
#include "agent/dumps/dumpworkers/dumpworkers.h"
#include "agent/dumps/perfstats/qelperfstatshandler.h"
#include "agent/process/processinfo/iprocessmgrinterface.h"
#include "framework/logon/itswatcherinterface.h"
#include "framework/network/inetworkwatcherinterface.h"
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/appmanager/workerthread.h"
#include "framework_app/logger/iapploggerinterface.h"
#include "framework_app/qelwebservices/qelwebservices.h"

namespace Qel::Dumps {

// One entry of a "DUMP" payload: the code and the name as the server sent it.
struct DumpRequestEntry {
    std::int32_t kind = kDumpUnknown;
    std::string name;
};

// Reads "dumps" (an array of {"type": text}); the JSON library's exceptions otherwise.
std::vector<DumpRequestEntry> ParseDumpsRequest(const Poco::JSON::Object& payload);

// The units in which dumps are collected and locked.
enum DumpFamily : std::size_t {
    kFamilyProcesses,
    kFamilyPackages,
    kFamilyServices,
    kFamilyHostInfo,
    kFamilyNetworkResources,
    kFamilyNetworkConnections,
    kFamilyDevices,
    kFamilyUsersGroups,
    kFamilySessions,
    kFamilyStartupItems,
    kFamilySchdTasks,
    kFamilyStorage,
    kFamilyCount,
};

struct DumpRunState {
    bool ran = false;
    // Scheduled or change-driven runs failed in a row; the next try waits DumpRetryDelay,
    // or none once the server has come back since the last of them.
    std::uint32_t failures = 0;
    std::uint64_t lastRun = 0;  // seconds of host uptime
    // The web services' count of the server's returns when the last run began.
    std::uint64_t serverReturns = 0;
    std::mutex lock;
};

// When the schedule dumps a family: first after initialDelay seconds from the handler's
// construction, then every period seconds when periodic.
struct DumpScheduleEntry {
    DumpFamily family = kFamilyCount;
    bool initial = true;
    std::int64_t initialDelay = 0;
    bool periodic = false;
    std::int64_t period = 0;
};

// The families in the order of the scheduled pass.
std::vector<DumpScheduleEntry> MakeDumpScheduleDefaults();

// A failed run of a family is tried again a minute later, each further failure in a
// row doubling the wait up to an hour; when the server comes back from a spell of
// failures, every family waiting to retry is due at once and its wait starts afresh.
inline constexpr std::uint64_t kDumpRetrySeconds = 60;
inline constexpr std::uint64_t kDumpRetryMaxSeconds = 3600;

// The wait before the next try after failures (at least 1) failed runs in a row.
std::uint64_t DumpRetryDelay(std::uint32_t failures);

// The handler's own host-operation objects; a null one leaves its families off.
struct DumpsHostOps {
    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> crypto;
    std::shared_ptr<Framework::HostProcess::IProcOpsInterface> process;
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> file;
    std::shared_ptr<Framework::Host::IHostOpsInterface> host;
    std::shared_ptr<Framework::HostNet::INetworkOpsInterface> network;
    std::shared_ptr<Framework::HostDevices::IDeviceOpsInterfaces> device;
    std::shared_ptr<Framework::HostPackage::IPackageOpsInterface> package;
    std::shared_ptr<Framework::HostService::IServiceOpsInterface> service;
    std::shared_ptr<Framework::HostLogon::ILogonOpsInterface> logon;
    std::shared_ptr<Framework::HostUserGroup::IUserGroupOpsInterface> userGroup;
    std::shared_ptr<Framework::HostStorage::IStorageOpsInterface> storage;
    std::shared_ptr<Framework::HostSchdTasks::ISchdTasksOpsInterface> schdTask;
    std::shared_ptr<Framework::HostStartup::IStartupOpsInterface> startup;
};

// Creates every object; a factory that throws leaves its member null with one ERROR line.
DumpsHostOps MakeDumpsHostOps(App::Utils::IAppLoggerInterface& logger);

// The change watchers' factories (given the stop predicate); tests give their own.
using NetworkWatcherFactory =
    std::function<std::shared_ptr<Framework::HostNet::INetworkWatcherInterface>(
        std::function<bool()>)>;
using SessionWatcherFactory =
    std::function<std::shared_ptr<Framework::HostLogon::ITSWatcherInterface>(
        std::function<bool()>)>;

// The kinds queued by the change watchers, each at most once, in arrival order. Shared
// with the watchers' listener threads, which may outlive the handler.
class PendingDumps {
public:
    void Queue(std::int32_t kind);
    // The first kind, taken out of the list; nothing when the list is empty.
    std::optional<std::int32_t> Take();

private:
    std::mutex lock_;
    std::vector<std::int32_t> kinds_;
};

// The watchers' listeners; context is the handler's PendingDumps. An address change
// queues the adapters, a session change the logon and terminal sessions.
void OnNetworkChange(void* context);
void OnSessionChange(void* context);

struct DumpsHandlerCollaborators {
    const std::atomic<bool>& running;
    Qel::SysInsights::QelPerfStatsHandler* perfStats;  // may be null
    Qel::WebServices::QelWebServices& webServices;
    QelApp::FileCache::FileMetaCache& fileMetaCache;
    QelApp::Process::IProcessMgrInterface& processMgr;
    App::Utils::IAppLoggerInterface& logger;
};

class DumpsHandler {
public:
    DumpsHandler(DumpsHandlerCollaborators collaborators, DumpsHostOps ops);
    DumpsHandler(const DumpsHandler&) = delete;
    DumpsHandler& operator=(const DumpsHandler&) = delete;

    // Runs each requested dump and answers each success with its own command status.
    void HandleDumpsCommand(const QelApp::CmdWatcher::ServerCommand& command,
                            const Poco::JSON::Object::Ptr& payload);

    // One dump of the kind's family under its run-state lock; "Unknown dump." for a kind
    // without one, "Dump not available." for a family whose sources could not be made.
    void RunDump(std::int32_t kind, DumpPublisher publisher);

    // Posts records as the "successful" status of command.
    Qel::WebServices::PublishResultPtr PublishDumpsCommandResult(
        const QelApp::CmdWatcher::ServerCommand& command, const Poco::JSON::Array& records);

    DumpRunState& RunState(DumpFamily family) { return runStates_[family]; }

    // One pass over the schedule; no dump's failure escapes.
    void RunScheduledDumps();
    // Queues a change-driven dump kind (2 adapters, 12 sessions) at most once.
    void QueuePendingDump(std::int32_t kind);
    // Creates both watchers, whose threads leave once the running flag is cleared, adds
    // OnNetworkChange and OnSessionChange as their listeners and starts them. A watcher
    // that cannot be made or listened to stays off with one ERROR line; a start that fails
    // leaves it off without one.
    void StartChangeWatchers(const NetworkWatcherFactory& makeNetworkWatcher,
                             const SessionWatcherFactory& makeSessionWatcher);
    // Runs the queued kinds in arrival order.
    void RunPendingDumps();
    // Once a request to the server has succeeded: the scheduled pass, then the queued kinds.
    void Tick();
    // The "Regular Dumps Tick Handler" thread, running Tick every 2 seconds.
    void StartDumpsTickThread(App::Utils::AppManager& manager,
                              std::shared_ptr<App::Utils::WorkerClock> clock);

    Qel::WebServices::PublishResultPtr PublishScheduledDumps(const Poco::JSON::Array& records);
    Qel::WebServices::PublishResultPtr PublishChangeDumps(const Poco::JSON::Array& records);

private:
    // The family's dump without its lock; the scheduled workers compare first.
    void RunFamilyDump(DumpFamily family, const DumpPublisher& publisher, bool compareFirst);
    // Under the family's lock: the seconds since its last run, its lastRun lowered to now
    // first when the uptime has gone back behind it.
    std::uint64_t SinceLastRun(DumpRunState& state);
    std::uint64_t Uptime();

    DumpsHandlerCollaborators c_;
    DumpsHostOps ops_;
    std::unique_ptr<ProcessDumper> processDumper_;
    std::unique_ptr<PackagesDumper> packagesDumper_;
    std::unique_ptr<NetworkDumper> networkDumper_;
    std::unique_ptr<HostInfoDumper> hostInfoDumper_;
    std::unique_ptr<ServicesDumper> servicesDumper_;
    std::unique_ptr<DevicesDumper> devicesDumper_;
    std::unique_ptr<UsersGroupsDumper> usersGroupsDumper_;
    std::unique_ptr<SessionsDumper> sessionsDumper_;
    std::unique_ptr<StartupItemsDumper> startupItemsDumper_;
    std::unique_ptr<SchdTasksDumper> schdTasksDumper_;
    std::unique_ptr<StorageDumper> storageDumper_;
    std::vector<DumpScheduleEntry> schedule_;
    std::array<DumpRunState, kFamilyCount> runStates_;
    std::shared_ptr<PendingDumps> pending_ = std::make_shared<PendingDumps>();
    std::shared_ptr<Framework::HostNet::INetworkWatcherInterface> networkWatcher_;
    std::shared_ptr<Framework::HostLogon::ITSWatcherInterface> sessionWatcher_;
};

// Builds the process's one handler with its change watchers on the first call and returns
// it on every call; it is never destroyed, so threads using it may outlive the exit
// sequence.
DumpsHandler& CreateDumpsHandler(DumpsHandlerCollaborators collaborators);

}  // namespace Qel::Dumps
