#pragma once

#include <Poco/Net/SocketAddress.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/fileinfo/filemetacache.h"
#include "framework/file/ifileopsinterface.h"
#include "framework/platform/userinfo.h"
#include "framework/process/iprocopsinterface.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework_app/logger/iapploggerinterface.h"

namespace App::Utils {
class AppManager;
}

namespace Qel::Fql {

// The sockets and connections of one process. Map keys are the server side:
// incoming maps a local address to the remote ends of its incoming
// connections, outgoing a remote address to the local ends of the
// connections to it; undetermined maps local to remote.
struct ProcessConnCounters {
    std::uint32_t listeningV4 = 0;
    std::uint32_t listeningV6 = 0;
    std::uint32_t tcpV4 = 0;
    std::uint32_t tcpV6 = 0;
    std::uint32_t udpV4 = 0;
    std::uint32_t udpV6 = 0;
    std::vector<Poco::Net::SocketAddress> listening;
    std::vector<Poco::Net::SocketAddress> udp;
    using AddressMap = std::map<Poco::Net::SocketAddress, std::vector<Poco::Net::SocketAddress>>;
    AddressMap incoming;
    AddressMap outgoing;
    AddressMap undetermined;
};

// Connection figures by process id.
using ProcessConnTable = std::map<std::int64_t, ProcessConnCounters>;
// Reads the TCP and UDP tables of both families; throws when they cannot be read.
using ProcessConnReader = std::function<ProcessConnTable()>;

// A process as the creation-time cache knows it: a reused pid is another process.
struct ProcessIdentity {
    std::int64_t pid = -1;
    std::string instanceId;
    auto operator<=>(const ProcessIdentity&) const = default;
};

// What a process-query evaluation reads and what it caches. Collaborators are
// not owned. Caches keep every answer, a failed one as an absent value, for
// the context's life; file data is keyed by image path, process data by process.
class ProcessQueryContext {
public:
    ProcessQueryContext(App::Utils::AppManager& appManager, App::Utils::IAppLoggerInterface& logger,
                        Framework::HostProcess::IProcOpsInterface& procOps,
                        ProcessConnReader connections, Framework::HostFile::IFileOpsInterface& fileOps,
                        Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                        QelApp::FileCache::FileMetaCache& fileMetaCache)
        : appManager(appManager),
          logger(logger),
          procOps(procOps),
          connections(std::move(connections)),
          cryptoOps(cryptoOps),
          fileOps(fileOps),
          fileMetaCache(fileMetaCache) {}
    ProcessQueryContext(const ProcessQueryContext&) = delete;
    ProcessQueryContext& operator=(const ProcessQueryContext&) = delete;

    App::Utils::IAppLoggerInterface& Logger() { return logger; }

    App::Utils::AppManager& appManager;
    App::Utils::IAppLoggerInterface& logger;
    Framework::HostProcess::IProcOpsInterface& procOps;
    ProcessConnReader connections;
    Framework::Crypto::ICryptoOpsInterface& cryptoOps;
    Framework::HostFile::IFileOpsInterface& fileOps;
    QelApp::FileCache::FileMetaCache& fileMetaCache;

    std::map<std::string, std::optional<Framework::Crypto::Fingerprint>> fingerprints;
    std::map<std::string, std::int64_t> fileSizes;
    std::map<std::string, std::optional<Framework::HostFile::FileTimes>> fileTimes;
    std::map<std::string, std::optional<Framework::Platfrom::UserInfo>> fileOwners;
    std::map<std::string, std::unique_ptr<Framework::HostFile::FileVersionDetails>> fileVersions;
    std::map<std::string, std::optional<Framework::HostFile::SignatureStatus>> signatures;
    std::map<ProcessIdentity, std::optional<std::int64_t>> creationTimes;
    std::optional<ProcessConnTable> connectionTable;
};

std::unique_ptr<ProcessQueryContext> MakeProcessQueryContext(
    App::Utils::AppManager& appManager, App::Utils::IAppLoggerInterface& logger,
    Framework::HostProcess::IProcOpsInterface& procOps, ProcessConnReader connections,
    Framework::HostFile::IFileOpsInterface& fileOps, Framework::Crypto::ICryptoOpsInterface& cryptoOps,
    QelApp::FileCache::FileMetaCache& fileMetaCache);

}  // namespace Qel::Fql
