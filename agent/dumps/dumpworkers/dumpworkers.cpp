/*
 * Collects each dump family through its host-operation object, shapes the results into JSON
 * records and hands the array to the caller's publisher. The tracked dumpers gather the text
 * values worth reporting into a fresh DumpParamSets through their reported_ tracker, collect file
 * paths for GatherFilesInfo, build the record with the tracker's first-record flag, publish, and
 * only then merge fresh into the tracker. The package, host-info and network dumpers also keep the
 * last published reading so dumpcompare can skip an unchanged one. An exception from a host call
 * or the publisher propagates unless a step catches it, and nothing after the throw is stored.
 */
#include "agent/dumps/dumpworkers/dumpworkers.h"

#include <chrono>
#include <thread>

#include "agent/dumps/devicerecords/devicerecords.h"
#include "agent/dumps/networkrecords/networkrecords.h"
#include "agent/dumps/packagerecords/packagerecords.h"
#include "agent/dumps/processdumprecord/processdumprecord.h"
#include "agent/dumps/schdtaskrecords/schdtaskrecords.h"
#include "agent/dumps/servicerecords/servicerecords.h"
#include "agent/dumps/sessionrecords/sessionrecords.h"
#include "agent/dumps/startuprecords/startuprecords.h"
#include "agent/dumps/usergrouprecords/usergrouprecords.h"
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/records/sharedrecords.h"

namespace Qel::Dumps {

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;

// Appends a record built by write into records.
template <typename Write>
void AddRecord(Array& records, Write&& write) {
    // Each record is a new JSON object filled by write, so one publish may carry several records.
    Object::Ptr record = new Object;
    write(*record);
    records.add(record);
}

// Only paths that IsDumpFilePath accepts are kept for file-info gathering.
void AddFilePath(StringSet& paths, const std::string& path) {
    if (IsDumpFilePath(path)) paths.insert(path);
}

}  // namespace

HostInfoRecord ReadHostInfo(Framework::Host::IHostOpsInterface& hostOps) {
    HostInfoRecord record;
    record.hostName = hostOps.GetHostName();
    record.computerName = hostOps.GetComputerNameString();
    record.os = hostOps.GetOsInfo();
    record.hardware = hostOps.GetHardwareInfo();
    // A failure reading the time zone leaves it empty rather than failing the whole record; the
    // other reads let their exceptions through.
    try {
        record.timeZone = hostOps.GetTimeZoneInfo();
    } catch (const std::exception&) {
        record.timeZone.clear();
    }
    return record;
}

Qel::WebServices::PublishResultPtr SendHostInfoJson(const DumpPublisher& publisher,
                                                    const HostInfoRecord& record) {
    Array records;
    // Host info goes as a single record, and the publisher's result is returned to the caller.
    AddRecord(records, [&](Object& out) { HostInfoToJson(record, out); });
    return publisher(records);
}

void PackagesDumper::CollectPackagesDump(const DumpPublisher& publisher) {
    PublishPackagesDump(packageOps_.GetInstalledPackages(), publisher);
}

void PackagesDumper::PublishPackagesDump(
    const std::list<Framework::HostPackage::PackageInfo>& packages,
    const DumpPublisher& publisher) {
    // fresh collects the values reported_ adds for this dump; it is merged into reported_ only
    // after publishing, so a throw from the publisher leaves the tracker as it was.
    DumpParamSets fresh;
    for (const auto& package : packages) {
        reported_.AddText(fresh, kParamNames, package.name);
        reported_.AddText(fresh, kParamPublishers, package.publisher);
        reported_.AddText(fresh, kParamVersions, package.version);
        // User names pass through FormatAccountName before tracking, as process owners do.
        reported_.AddText(fresh, kParamUsers, App::Utils::FormatAccountName(package.user));
    }
    Array records;
    AddRecord(records, [&](Object& out) {
        PackagesToJson(packages, fresh, reported_.IsFirstRecord(), cryptoOps_, out);
    });
    publisher(records);
    // This list is what CollectPackagesDumpIfChanged compares the next reading against; it is
    // stored only once publisher has returned without throwing.
    published_ = packages;
    reported_.MarkPublished(fresh);
}

void HostInfoDumper::CollectHostInfoDump(const DumpPublisher& publisher) {
    PublishHostInfoDump(ReadHostInfo(hostOps_), publisher);
}

void HostInfoDumper::PublishHostInfoDump(const HostInfoRecord& record,
                                         const DumpPublisher& publisher) {
    SendHostInfoJson(publisher, record);
    // Stored as the baseline for CollectHostInfoDumpIfChanged, time zone included, though that
    // comparison leaves it out.
    published_ = record;
}

void NetworkDumper::CollectNetworkResourceDump(const DumpPublisher& publisher) {
    auto adapters = networkOps_.GetNetworkAdapters();
    auto interfaces = networkOps_.GetWlanInterfaces();
    PublishNetworkResourceDump(adapters, interfaces, publisher);
}

void NetworkDumper::PublishNetworkResourceDump(
    const std::vector<Framework::HostNet::NetworkAdapterInfo>& adapters,
    const std::vector<Framework::HostNet::WlanInterfaceInfo>& interfaces,
    const DumpPublisher& publisher) {
    Array records;
    // Adapters and wireless interfaces go as two records in one publish.
    AddRecord(records, [&](Object& out) { NetworkAdaptersToJson(adapters, out); });
    AddRecord(records, [&](Object& out) { WlanInterfacesToJson(interfaces, out); });
    publisher(records);
    // Only adapters are remembered, so the change check looks at adapters alone.
    publishedAdapters_ = adapters;
}

void NetworkDumper::CollectNetworkConnectionsDump(QelApp::FileCache::FileMetaCache& cache,
                                                  const NetworkConnectionsDumpFilter& filter,
                                                  const DumpPublisher& publisher) {
    // filter.connectionFilter narrows what the network ops return; the rest of the filter shapes
    // the output.
    PublishNetworkConnectionsDump(networkOps_.GetConnections(filter.connectionFilter), cache,
                                  filter, publisher);
}

void NetworkDumper::PublishNetworkConnectionsDump(const Framework::HostNet::ConnectionTable& table,
                                                  QelApp::FileCache::FileMetaCache& cache,
                                                  const NetworkConnectionsDumpFilter& filter,
                                                  const DumpPublisher& publisher) {
    std::map<std::int64_t, std::string> processPaths;
    // Each owning process's image path is looked up once per PID; a PID whose lookup throws or
    // yields an empty path stays out of processPaths.
    for (const auto pid : table.processIds) {
        try {
            bool isPath = false;
            auto path = procOps_.GetProcessPath(pid, isPath);
            if (!path.empty()) processPaths.emplace(pid, std::move(path));
        } catch (const std::exception&) {
            // The owner's connections are listed without a path.
        }
    }
    DumpParamSets fresh;
    const auto files =
        GatherFilesInfo(fileOps_, cryptoOps_, cache, ConnectionOwnerFilePaths(processPaths),
                        filter.fileOptions, &reportedConnections_, &fresh);
    Array records;
    AddRecord(records, [&](Object& out) {
        NetworkConnectionsToJson(
            fresh, table, processPaths, !filter.fileOptions.computeFingerprints, files,
            reportedConnections_.IsFirstRecord(), filter.showClientAddresses, out);
    });
    publisher(records);
    reportedConnections_.MarkPublished(fresh);
}

void DevicesDumper::CollectDevicesDump(QelApp::FileCache::FileMetaCache& cache,
                                       const DumpFileInfoOptions& options,
                                       const DumpPublisher& publisher) {
    // Each device contributes five text values and, when accepted, its driver image path.
    const auto devices = deviceOps_.GetDevices();
    DumpParamSets fresh;
    StringSet paths;
    for (const auto& device : devices) {
        reported_.AddText(fresh, kParamNames, device.name);
        reported_.AddText(fresh, kParamClasses, device.deviceClass);
        reported_.AddText(fresh, kParamServices, device.service);
        reported_.AddText(fresh, kParamManufactures, device.manufacturer);
        reported_.AddText(fresh, kParamDriverProviders, device.driverProvider);
        AddFilePath(paths, device.driverImagePath);
    }
    // No tracker is passed here, so driver files take no part in fresh.
    const auto files = GatherFilesInfo(fileOps_, cryptoOps_, cache, paths, options);
    Array records;
    AddRecord(records, [&](Object& out) {
        DevicesToJson(devices, fresh, !options.computeFingerprints, files,
                      reported_.IsFirstRecord(), out);
    });
    publisher(records);
    reported_.MarkPublished(fresh);
}

void ProcessDumper::CollectProcessDump(QelApp::FileCache::FileMetaCache& cache,
                                       const DumpFileInfoOptions& options,
                                       const DumpPublisher& publisher) {
    // Waits in one-second steps until the process manager's first collection is done; clearing the
    // running flag ends the wait with AppExitRequestException instead of a dump.
    while (!processMgr_.IsInitialCollectionDone()) {
        if (!running_.load()) throw App::Utils::AppExitRequestException();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    QelApp::ProcessDumps::ProcessExInstanceMap instances;
    // instances is filled with the process manager's current snapshot.
    processMgr_.GetProcessExInstances(instances);
    PublishProcessDump(instances, cache, options, publisher);
}

void ProcessDumper::PublishProcessDump(const QelApp::ProcessDumps::ProcessExInstanceMap& instances,
                                       QelApp::FileCache::FileMetaCache& cache,
                                       const DumpFileInfoOptions& options,
                                       const DumpPublisher& publisher) {
    // The connection table is read once per dump and handed to ProcessesToJson with the processes.
    const auto connections = networkOps_.GetConnections({{0}, {}});
    DumpParamSets fresh;
    ProcessStatsMap stats;
    for (const auto& [pid, instance] : instances) {
        // Null instances are skipped entirely, so they get no stats entry.
        if (!instance) continue;
        Framework::HostProcess::ProcessStats entry;
        // Stats and owner are read only for instances with a process handle; the others keep a
        // default-constructed stats entry.
        if (instance->processInfo && instance->processInfo->HasProcessHandle()) {
            try {
                procOps_.GetProcessStatsByInfo(*instance->processInfo, true, entry);
            } catch (const std::exception&) {
                // Listed with thread and handle counts -1.
            }
            // The owner it runs as now (setuid, exec); the one seen last when unreadable.
            try {
                auto owner = procOps_.GetProcessOwnerByInfo(*instance->processInfo);
                // An owner with no name, domain or SID is treated as unreadable and does not
                // replace the stored one.
                if (!owner.userName.empty() || !owner.domain.empty() || !owner.sid.empty()) {
                    // Assigns through the instance pointer, so other holders of that instance see
                    // the new owner.
                    instance->owner =
                        std::make_shared<const Framework::Platfrom::UserInfo>(std::move(owner));
                }
            } catch (const std::exception&) {
            }
        }
        if (instance->owner) {
            reported_.AddText(fresh, kParamUsers, App::Utils::FormatAccountName(*instance->owner));
        }
        // Every non-null instance gets an entry, even when no stats could be read.
        stats.emplace(pid, std::move(entry));
    }
    const auto files =
        GatherFilesInfo(fileOps_, cryptoOps_, cache,
                        ProcessImageFilePaths(instances, procOps_,
                                              &cache.Work(QelApp::FileCache::FileWorkUser::Dumps)),
                        options, &reported_, &fresh);
    Array records;
    AddRecord(records, [&](Object& out) {
        ProcessesToJson(fresh, !options.computeFingerprints, instances, stats, files, &connections,
                        cryptoOps_, reported_.IsFirstRecord(), out);
    });
    publisher(records);
    reported_.MarkPublished(fresh);
}

void ServicesDumper::CollectServicesDump(QelApp::FileCache::FileMetaCache& cache,
                                         const DumpFileInfoOptions& options,
                                         const DumpPublisher& publisher) {
    const auto services = serviceOps_.EnumerateServices();
    DumpParamSets fresh;
    StringSet paths;
    for (const auto& service : services) {
        reported_.AddText(fresh, kParamNames, service.name);
        reported_.AddText(fresh, "displayNames", service.displayName);
        // The account is tracked as given, without the FormatAccountName step used for packages
        // and processes.
        reported_.AddText(fresh, kParamUsers, service.account);
        AddFilePath(paths, service.binaryPath);
    }
    const auto files =
        GatherFilesInfo(fileOps_, cryptoOps_, cache, paths, options, &reported_, &fresh);
    Array records;
    AddRecord(records, [&](Object& out) {
        ServicesToJson(services, fresh, !options.computeFingerprints, files, cryptoOps_,
                       reported_.IsFirstRecord(), out);
    });
    publisher(records);
    reported_.MarkPublished(fresh);
}

void SessionsDumper::CollectSessionsDump(const DumpPublisher& publisher) {
    // Sessions, users and groups, and storage use no tracker and no file info; each publish sends
    // the full reading as two records.
    const auto logons = logonOps_.GetLogonSessions();
    const auto terminals = logonOps_.GetTerminalSessions();
    Array records;
    AddRecord(records, [&](Object& out) { LogonSessionsToJson(logons, out); });
    AddRecord(records, [&](Object& out) { TerminalSessionsToJson(terminals, out); });
    publisher(records);
}

void UsersGroupsDumper::CollectUsersGroupsDump(const DumpPublisher& publisher) {
    const auto users = userGroupOps_.GetLocalUsers(500, 100);
    const auto groups = userGroupOps_.GetLocalGroups(100);
    Array records;
    AddRecord(records, [&](Object& out) { LocalUsersToJson(users, out); });
    AddRecord(records, [&](Object& out) { LocalGroupsToJson(groups, out); });
    publisher(records);
}

void StorageDumper::CollectStorageDump(const DumpPublisher& publisher) {
    const auto disks = storageOps_.GetDisks();
    const auto volumes = storageOps_.GetVolumes();
    Array records;
    // Disks and volumes are each rendered with the other list at hand, as two records in one
    // publish.
    AddRecord(records, [&](Object& out) { StorageDisksToJson(disks, volumes, out); });
    AddRecord(records, [&](Object& out) { StorageVolumesToJson(volumes, disks, out); });
    publisher(records);
}

void StartupItemsDumper::CollectStartupItemsDump(QelApp::FileCache::FileMetaCache& cache,
                                                 const DumpFileInfoOptions& options,
                                                 const DumpPublisher& publisher) {
    const auto registryItems = startupOps_.GetRegistryStartupItems(500);
    const auto folderItems = startupOps_.GetFolderStartupItems(500);
    StringSet paths;
    // Binary paths are taken from both the items and userItems of each list.
    for (const auto* list : {&registryItems, &folderItems}) {
        for (const auto& item : list->items) AddFilePath(paths, item.binaryPath);
        for (const auto& item : list->userItems) AddFilePath(paths, item.binaryPath);
    }
    const auto files = GatherFilesInfo(fileOps_, cryptoOps_, cache, paths, options);
    Array records;
    AddRecord(records, [&](Object& out) {
        StartupItemsToJson(registryItems, folderItems, !options.computeFingerprints, files, out);
    });
    publisher(records);
}

void SchdTasksDumper::CollectScheduledTasksDump(QelApp::FileCache::FileMetaCache& cache,
                                                const DumpFileInfoOptions& options,
                                                const DumpPublisher& publisher) {
    const auto tasks = taskOps_.GetScheduledTasks();
    StringSet paths;
    for (const auto& task : tasks) {
        // Every action's binary path in every task is a candidate; tasks add nothing to a tracker.
        for (const auto& action : task.actions) AddFilePath(paths, action.binaryPath);
    }
    const auto files = GatherFilesInfo(fileOps_, cryptoOps_, cache, paths, options);
    Array records;
    AddRecord(records, [&](Object& out) {
        SchdTasksToJson(tasks, !options.computeFingerprints, files, cryptoOps_, out);
    });
    publisher(records);
}

}  // namespace Qel::Dumps
