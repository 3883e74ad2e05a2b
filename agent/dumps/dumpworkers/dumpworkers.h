/*
 * Declares the dumper classes that read host data through framework interfaces and post it as JSON
 * record arrays through a DumpPublisher. Each dumper keeps only references to the interfaces given
 * to its constructor, so those objects must outlive it. Collect methods take the publisher, and
 * file-related ones also take the shared FileMetaCache, on every call rather than storing them.
 * Some dumpers have a matching Publish method that takes already-gathered data. Some also keep
 * state between calls: the last published result and/or ReportedDumpParams. Sessions, users/groups
 * and storage dumpers keep nothing but their interface.
 */
#pragma once

#include <Poco/JSON/Array.h>

#include <atomic>
#include <functional>
#include <list>
#include <optional>
#include <vector>

#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/dumps/dumprecords/dumprecords.h"
#include "agent/dumps/hostinforecord/hostinforecord.h"
#include "agent/process/processinfo/iprocessmgrinterface.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/device/ideviceopsinterfaces.h"
#include "framework/file/ifileopsinterface.h"
#include "framework/host/ihostopsinterface.h"
#include "framework/logon/ilogonopsinterface.h"
#include "framework/network/inetworkopsinterface.h"
#include "framework/package/ipackageopsinterface.h"
#include "framework/process/iprocopsinterface.h"
#include "framework/schdtasks/ischdtasksopsinterface.h"
#include "framework/service/iserviceopsinterface.h"
#include "framework/startup/istartupopsinterface.h"
#include "framework/storage/istorageopsinterface.h"
#include "framework/usergroup/iusergroupopsinterface.h"
#include "framework_app/qelwebservices/qelwebservices.h"

namespace Qel::Dumps {

// Posts one array of dump records; the web services' failures pass through.
using DumpPublisher =
    std::function<Qel::WebServices::PublishResultPtr(const Poco::JSON::Array& records)>;

// Options for the connections dump, passed to both the collect and the publish path of
// NetworkDumper. Default-constructed, it also asks for client addresses to be shown.
struct NetworkConnectionsDumpFilter {
    Framework::HostNet::ConnectionFilter connectionFilter{{0}, {}};  // IPv4, TCP and UDP
    DumpFileInfoOptions fileOptions;
    bool showClientAddresses = true;
};

// Host name, computer name, OS, hardware, then the time zone (left empty when unreadable).
HostInfoRecord ReadHostInfo(Framework::Host::IHostOpsInterface& hostOps);

// Writes the record into a one-element array and publishes it.
Qel::WebServices::PublishResultPtr SendHostInfoJson(const DumpPublisher& publisher,
                                                    const HostInfoRecord& record);

// Every dumper below runs under its family's run-state lock; what it keeps changes only
// after the publisher returned.

class PackagesDumper {
public:
    // Only references are stored, so both interfaces must stay alive as long as this dumper.
    PackagesDumper(Framework::HostPackage::IPackageOpsInterface& packageOps,
                   Framework::Crypto::ICryptoOpsInterface& cryptoOps)
        : packageOps_(packageOps), cryptoOps_(cryptoOps) {}

    // Reads packages itself through packageOps_ and posts them through the publisher given here,
    // not one kept by the dumper.
    void CollectPackagesDump(const DumpPublisher& publisher);
    // Takes a package list gathered by the caller instead of reading one through packageOps_.
    void PublishPackagesDump(const std::list<Framework::HostPackage::PackageInfo>& packages,
                             const DumpPublisher& publisher);
    // The list last published, when there is one.
    const std::optional<std::list<Framework::HostPackage::PackageInfo>>& Published() const {
        // Returns a reference to the member itself, so a reference kept by the caller shows later
        // publishes; it is empty until a list was published.
        return published_;
    }
    // Hands out the interface given to the constructor, not a copy.
    Framework::HostPackage::IPackageOpsInterface& PackageOps() { return packageOps_; }

private:
    // cryptoOps_ is held alongside it, although neither Collect nor Publish takes it as an
    // argument.
    Framework::HostPackage::IPackageOpsInterface& packageOps_;
    Framework::Crypto::ICryptoOpsInterface& cryptoOps_;
    // A default-constructed optional, so it is empty until the first list is stored.
    std::optional<std::list<Framework::HostPackage::PackageInfo>> published_;
    // Survives between calls, unlike the publisher, which arrives with each call.
    ReportedDumpParams reported_;
};

// Keeps the last published record; the same fields as ReadHostInfo returns can be passed straight
// to PublishHostInfoDump.
class HostInfoDumper {
public:
    explicit HostInfoDumper(Framework::Host::IHostOpsInterface& hostOps) : hostOps_(hostOps) {}

    void CollectHostInfoDump(const DumpPublisher& publisher);
    // Takes a record built by the caller, for instance by ReadHostInfo, instead of reading through
    // hostOps_.
    void PublishHostInfoDump(const HostInfoRecord& record, const DumpPublisher& publisher);
    // Empty until a record was published; the reference follows later updates of the member.
    const std::optional<HostInfoRecord>& Published() const { return published_; }
    Framework::Host::IHostOpsInterface& HostOps() { return hostOps_; }

private:
    Framework::Host::IHostOpsInterface& hostOps_;
    std::optional<HostInfoRecord> published_;
};

// Serves two dump families, resources and connections, whose state is kept in separate members.
class NetworkDumper {
public:
    NetworkDumper(Framework::HostNet::INetworkOpsInterface& networkOps,
                  Framework::HostProcess::IProcOpsInterface& procOps,
                  Framework::HostFile::IFileOpsInterface& fileOps,
                  Framework::Crypto::ICryptoOpsInterface& cryptoOps)
        : networkOps_(networkOps), procOps_(procOps), fileOps_(fileOps), cryptoOps_(cryptoOps) {}

    // Resources cover adapters and WLAN interfaces together; the publish counterpart takes both
    // lists.
    void CollectNetworkResourceDump(const DumpPublisher& publisher);
    void PublishNetworkResourceDump(
        const std::vector<Framework::HostNet::NetworkAdapterInfo>& adapters,
        const std::vector<Framework::HostNet::WlanInterfaceInfo>& interfaces,
        const DumpPublisher& publisher);
    // The cache and filter arrive per call; the dumper keeps neither.
    void CollectNetworkConnectionsDump(QelApp::FileCache::FileMetaCache& cache,
                                       const NetworkConnectionsDumpFilter& filter,
                                       const DumpPublisher& publisher);
    // Takes a connection table gathered by the caller instead of reading one through networkOps_.
    void PublishNetworkConnectionsDump(const Framework::HostNet::ConnectionTable& table,
                                       QelApp::FileCache::FileMetaCache& cache,
                                       const NetworkConnectionsDumpFilter& filter,
                                       const DumpPublisher& publisher);
    // Only the adapter list is kept; no member holds the WLAN interfaces of the last publish.
    const std::optional<std::vector<Framework::HostNet::NetworkAdapterInfo>>& PublishedAdapters()
        const {
        return publishedAdapters_;
    }
    Framework::HostNet::INetworkOpsInterface& NetworkOps() { return networkOps_; }

private:
    Framework::HostNet::INetworkOpsInterface& networkOps_;
    Framework::HostProcess::IProcOpsInterface& procOps_;
    Framework::HostFile::IFileOpsInterface& fileOps_;
    Framework::Crypto::ICryptoOpsInterface& cryptoOps_;
    // Used under the network-resources lock only.
    std::optional<std::vector<Framework::HostNet::NetworkAdapterInfo>> publishedAdapters_;
    // Used under the network-connections lock only.
    ReportedDumpParams reportedConnections_;
};

// Keeps ReportedDumpParams between calls but no copy of the published devices.
class DevicesDumper {
public:
    DevicesDumper(Framework::HostDevices::IDeviceOpsInterfaces& deviceOps,
                  Framework::HostFile::IFileOpsInterface& fileOps,
                  Framework::Crypto::ICryptoOpsInterface& cryptoOps)
        : deviceOps_(deviceOps), fileOps_(fileOps), cryptoOps_(cryptoOps) {}

    // File details use the caller's cache and options, both given per call.
    void CollectDevicesDump(QelApp::FileCache::FileMetaCache& cache,
                            const DumpFileInfoOptions& options, const DumpPublisher& publisher);

private:
    Framework::HostDevices::IDeviceOpsInterfaces& deviceOps_;
    Framework::HostFile::IFileOpsInterface& fileOps_;
    Framework::Crypto::ICryptoOpsInterface& cryptoOps_;
    ReportedDumpParams reported_;
};

// Takes a running flag owned elsewhere; the const reference lets it read the flag but never set
// it, and the flag must outlive the dumper.
class ProcessDumper {
public:
    ProcessDumper(const std::atomic<bool>& running,
                  Framework::HostProcess::IProcOpsInterface& procOps,
                  QelApp::Process::IProcessMgrInterface& processMgr,
                  Framework::HostFile::IFileOpsInterface& fileOps,
                  Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                  Framework::HostNet::INetworkOpsInterface& networkOps)
        : running_(running),
          procOps_(procOps),
          processMgr_(processMgr),
          fileOps_(fileOps),
          cryptoOps_(cryptoOps),
          networkOps_(networkOps) {}

    // Waits in 1-second steps for the initial process collection; throws
    // App::Utils::AppExitRequestException when the running flag is cleared meanwhile.
    void CollectProcessDump(QelApp::FileCache::FileMetaCache& cache,
                            const DumpFileInfoOptions& options, const DumpPublisher& publisher);
    // Receives the instance map from the caller instead of gathering it through processMgr_.
    void PublishProcessDump(const QelApp::ProcessDumps::ProcessExInstanceMap& instances,
                            QelApp::FileCache::FileMetaCache& cache,
                            const DumpFileInfoOptions& options, const DumpPublisher& publisher);

private:
    // Read during the wait of CollectProcessDump; clearing it ends that wait with the exception
    // named there.
    const std::atomic<bool>& running_;
    Framework::HostProcess::IProcOpsInterface& procOps_;
    QelApp::Process::IProcessMgrInterface& processMgr_;
    Framework::HostFile::IFileOpsInterface& fileOps_;
    Framework::Crypto::ICryptoOpsInterface& cryptoOps_;
    Framework::HostNet::INetworkOpsInterface& networkOps_;
    ReportedDumpParams reported_;
};

// Same shape as DevicesDumper: three interfaces plus ReportedDumpParams kept across calls.
class ServicesDumper {
public:
    ServicesDumper(Framework::HostService::IServiceOpsInterface& serviceOps,
                   Framework::HostFile::IFileOpsInterface& fileOps,
                   Framework::Crypto::ICryptoOpsInterface& cryptoOps)
        : serviceOps_(serviceOps), fileOps_(fileOps), cryptoOps_(cryptoOps) {}

    void CollectServicesDump(QelApp::FileCache::FileMetaCache& cache,
                             const DumpFileInfoOptions& options, const DumpPublisher& publisher);

private:
    Framework::HostService::IServiceOpsInterface& serviceOps_;
    Framework::HostFile::IFileOpsInterface& fileOps_;
    Framework::Crypto::ICryptoOpsInterface& cryptoOps_;
    ReportedDumpParams reported_;
};

// Holds no state but the interface, so every call stands alone.
class SessionsDumper {
public:
    explicit SessionsDumper(Framework::HostLogon::ILogonOpsInterface& logonOps)
        : logonOps_(logonOps) {}
    // LOGON_SESSIONS then TERMINAL_SESSIONS, in one array.
    void CollectSessionsDump(const DumpPublisher& publisher);

private:
    Framework::HostLogon::ILogonOpsInterface& logonOps_;
};

// Holds no state but the interface, so every call stands alone.
class UsersGroupsDumper {
public:
    explicit UsersGroupsDumper(Framework::HostUserGroup::IUserGroupOpsInterface& userGroupOps)
        : userGroupOps_(userGroupOps) {}
    // LOCAL_USERS then LOCAL_GROUPS, in one array.
    void CollectUsersGroupsDump(const DumpPublisher& publisher);

private:
    Framework::HostUserGroup::IUserGroupOpsInterface& userGroupOps_;
};

// Holds no state but the interface, so every call stands alone.
class StorageDumper {
public:
    explicit StorageDumper(Framework::HostStorage::IStorageOpsInterface& storageOps)
        : storageOps_(storageOps) {}
    // STORAGE_DISKS then STORAGE_VOLUMES, in one array.
    void CollectStorageDump(const DumpPublisher& publisher);

private:
    Framework::HostStorage::IStorageOpsInterface& storageOps_;
};

// Takes a cache and options like ServicesDumper, but keeps no ReportedDumpParams between calls.
class StartupItemsDumper {
public:
    StartupItemsDumper(Framework::HostStartup::IStartupOpsInterface& startupOps,
                       Framework::HostFile::IFileOpsInterface& fileOps,
                       Framework::Crypto::ICryptoOpsInterface& cryptoOps)
        : startupOps_(startupOps), fileOps_(fileOps), cryptoOps_(cryptoOps) {}
    void CollectStartupItemsDump(QelApp::FileCache::FileMetaCache& cache,
                                 const DumpFileInfoOptions& options,
                                 const DumpPublisher& publisher);

private:
    Framework::HostStartup::IStartupOpsInterface& startupOps_;
    Framework::HostFile::IFileOpsInterface& fileOps_;
    Framework::Crypto::ICryptoOpsInterface& cryptoOps_;
};

// Like StartupItemsDumper, it keeps no ReportedDumpParams between calls.
class SchdTasksDumper {
public:
    SchdTasksDumper(Framework::HostSchdTasks::ISchdTasksOpsInterface& taskOps,
                    Framework::HostFile::IFileOpsInterface& fileOps,
                    Framework::Crypto::ICryptoOpsInterface& cryptoOps)
        : taskOps_(taskOps), fileOps_(fileOps), cryptoOps_(cryptoOps) {}
    void CollectScheduledTasksDump(QelApp::FileCache::FileMetaCache& cache,
                                   const DumpFileInfoOptions& options,
                                   const DumpPublisher& publisher);

private:
    Framework::HostSchdTasks::ISchdTasksOpsInterface& taskOps_;
    Framework::HostFile::IFileOpsInterface& fileOps_;
    Framework::Crypto::ICryptoOpsInterface& cryptoOps_;
};

}  // namespace Qel::Dumps
