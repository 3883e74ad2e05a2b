#include "agent/dumps/dumpshandler/dumpshandler.h"

#include <stdexcept>

#include "agent/dumps/dumprecords/dumptypes.h"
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
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/records/responsestatus.h"

namespace Qel::Dumps {

namespace {

const std::string kCmdTag = "DUMPS_CMD";
const std::string kHandlerTag = "DUMPS_HANDLER";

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
    if ((... && ops)) return std::make_unique<T>(*ops...);
    return nullptr;
}

template <typename T>
T& Available(const std::unique_ptr<T>& dumper) {
    if (!dumper) throw std::runtime_error("Dump not available.");
    return *dumper;
}

}  // namespace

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

    std::uint64_t start = 0;
    if (ops_.host) {
        try {
            start = ops_.host->GetUptimeSeconds();
        } catch (const std::exception& e) {
            c_.logger.Error(kHandlerTag,
                            std::string("Failed to read the uptime. Error: ") + e.what());
        }
    }
    for (auto& state : runStates_) state.lastRun = start;
}

void DumpsHandler::RunDump(std::int32_t kind, DumpPublisher publisher) {
    const DumpFileInfoOptions files{true};
    auto& cache = c_.fileMetaCache;
    auto locked = [this](DumpFamily family) { return std::unique_lock(runStates_[family].lock); };
    switch (kind) {
        case kDumpProcess: {
            auto lock = locked(kFamilyProcesses);
            Available(processDumper_).CollectProcessDump(cache, files, publisher);
            return;
        }
        case kDumpPackages: {
            auto lock = locked(kFamilyPackages);
            Available(packagesDumper_).CollectPackagesDump(publisher);
            return;
        }
        case kDumpNetworkResourceInfo:
        case kDumpWlanApInfo: {
            auto lock = locked(kFamilyNetworkResources);
            Available(networkDumper_).CollectNetworkResourceDump(publisher);
            return;
        }
        case kDumpNetworkConnections: {
            auto lock = locked(kFamilyNetworkConnections);
            Available(networkDumper_)
                .CollectNetworkConnectionsDump(cache, NetworkConnectionsDumpFilter{}, publisher);
            return;
        }
        case kDumpHostInfo: {
            auto lock = locked(kFamilyHostInfo);
            Available(hostInfoDumper_).CollectHostInfoDump(publisher);
            return;
        }
        case kDumpServices: {
            auto lock = locked(kFamilyServices);
            Available(servicesDumper_).CollectServicesDump(cache, files, publisher);
            return;
        }
        case kDumpDevices: {
            auto lock = locked(kFamilyDevices);
            Available(devicesDumper_).CollectDevicesDump(cache, files, publisher);
            return;
        }
        case kDumpLocalUsers:
        case kDumpLocalGroups: {
            auto lock = locked(kFamilyUsersGroups);
            Available(usersGroupsDumper_).CollectUsersGroupsDump(publisher);
            return;
        }
        case kDumpLogonSessions:
        case kDumpTerminalSessions: {
            auto lock = locked(kFamilySessions);
            Available(sessionsDumper_).CollectSessionsDump(publisher);
            return;
        }
        case kDumpStartupItems: {
            auto lock = locked(kFamilyStartupItems);
            Available(startupItemsDumper_).CollectStartupItemsDump(cache, files, publisher);
            return;
        }
        case kDumpSchdTasks: {
            auto lock = locked(kFamilySchdTasks);
            Available(schdTasksDumper_).CollectScheduledTasksDump(cache, files, publisher);
            return;
        }
        case kDumpStorageDisks:
        case kDumpStorageVolumes: {
            auto lock = locked(kFamilyStorage);
            Available(storageDumper_).CollectStorageDump(publisher);
            return;
        }
        case kDumpAgentHostPerfsStats:
            if (!c_.perfStats) throw std::runtime_error("Dump not available.");
            c_.perfStats->PublishPerfStats(true);
            return;
        default:
            throw std::runtime_error("Unknown dump.");
    }
}

Qel::WebServices::PublishResultPtr DumpsHandler::PublishDumpsCommandResult(
    const QelApp::CmdWatcher::ServerCommand& command, const Poco::JSON::Array& records) {
    if (!c_.running.load()) throw App::Utils::AppExitRequestException();
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array(records);
    Poco::JSON::Object::Ptr payload = new Poco::JSON::Object;
    payload->set("dumps", ListToJson(values));
    App::Utils::ResponseStatus status;
    status.status = App::Utils::kRunStatusSuccessful;
    Poco::JSON::Object result;
    App::Utils::CommandResultToJson(command.methodName, command.context, status, payload, result);
    return c_.webServices.PostCommandStatus(result);
}

void DumpsHandler::HandleDumpsCommand(const QelApp::CmdWatcher::ServerCommand& command,
                                      const Poco::JSON::Object::Ptr& payload) {
    if (!payload) throw Poco::InvalidAccessException("Can not extract empty value.");
    const auto entries = ParseDumpsRequest(*payload);
    for (const auto& entry : entries) {
        if (!c_.running.load()) throw App::Utils::AppExitRequestException();
        try {
            c_.logger.Debug(kCmdTag, "Dump requested. Dump : " + entry.name);
            RunDump(entry.kind, [this, &command](const Poco::JSON::Array& records) {
                return PublishDumpsCommandResult(command, records);
            });
            c_.logger.Debug(kCmdTag, "Dump done. Dump : " + entry.name);
        } catch (const std::exception& e) {
            c_.logger.Error(kCmdTag, "Failed to handle the dump request. Dump : " + entry.name +
                                         " Error: " + e.what());
        }
    }
}

DumpsHandler& CreateDumpsHandler(DumpsHandlerCollaborators collaborators) {
    // Never destroyed: threads started on its behalf may run until the process ends.
    static DumpsHandler* const handler =
        new DumpsHandler(collaborators, MakeDumpsHostOps(collaborators.logger));
    return *handler;
}

}  // namespace Qel::Dumps
