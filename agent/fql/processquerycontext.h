#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/commands/fileinfo/filemetacache.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/file/ifileopsinterface.h"
#include "framework/network/inetworkopsinterface.h"
#include "framework/platform/userinfo.h"
#include "framework/process/iprocopsinterface.h"
#include "framework_app/logger/iapploggerinterface.h"

namespace App::Utils {
class AppManager;
}

namespace Qel::Fql {

// The facts of a process image that the file fields read, one bit each.
enum FileFact : unsigned {
    kFactRunningImage = 1u << 0,  // whether the file at the path is the running image
    kFactFingerprint = 1u << 1,   // MD5, with the size and times read with it
    kFactOwner = 1u << 2,
    kFactVersion = 1u << 3,
    kFactSize = 1u << 4,
    kFactTimes = 1u << 5,
    kFactSignature = 1u << 6,
};

// Thrown, in a context that reads no file, by a file field whose fact it does not hold yet.
class FileFactsPending : public std::exception {
public:
    explicit FileFactsPending(unsigned facts) : facts(facts) {}
    const char* what() const noexcept override { return "The file facts are not known yet."; }
    const unsigned facts;
};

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
                        Framework::HostNet::INetworkOpsInterface& networkOps,
                        Framework::HostFile::IFileOpsInterface& fileOps,
                        Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                        QelApp::FileCache::FileMetaCache& fileMetaCache)
        : appManager(appManager),
          logger(logger),
          procOps(procOps),
          networkOps(networkOps),
          cryptoOps(cryptoOps),
          fileOps(fileOps),
          fileMetaCache(fileMetaCache) {}
    ProcessQueryContext(const ProcessQueryContext&) = delete;
    ProcessQueryContext& operator=(const ProcessQueryContext&) = delete;

    App::Utils::IAppLoggerInterface& Logger() { return logger; }

    App::Utils::AppManager& appManager;
    App::Utils::IAppLoggerInterface& logger;
    Framework::HostProcess::IProcOpsInterface& procOps;
    Framework::HostNet::INetworkOpsInterface& networkOps;
    Framework::Crypto::ICryptoOpsInterface& cryptoOps;
    Framework::HostFile::IFileOpsInterface& fileOps;
    QelApp::FileCache::FileMetaCache& fileMetaCache;

    // Where file facts are read: the policies' helpers unless set.
    QelApp::FileCache::FileWork* fileWork = nullptr;
    // Set, no file is read: a file fact the caches below do not hold throws FileFactsPending.
    bool knownFactsOnly = false;

    std::map<std::string, std::optional<Framework::Crypto::Fingerprint>> fingerprints;
    std::map<std::string, std::int64_t> fileSizes;
    std::map<std::string, std::optional<Framework::HostFile::FileTimes>> fileTimes;
    std::map<std::string, std::optional<Framework::Platfrom::UserInfo>> fileOwners;
    std::map<std::string, std::unique_ptr<Framework::HostFile::FileVersionDetails>> fileVersions;
    std::map<std::string, std::optional<Framework::HostFile::SignatureStatus>> signatures;
    std::map<ProcessIdentity, std::optional<std::int64_t>> creationTimes;
    // Image paths whose file was the process's running image when first asked.
    std::map<ProcessIdentity, std::optional<std::string>> runningImages;
    // Read by the first network field; the network operations key every
    // connection map by the local socket address.
    std::optional<Framework::HostNet::ConnectionTable> connectionTable;
};

std::unique_ptr<ProcessQueryContext> MakeProcessQueryContext(
    App::Utils::AppManager& appManager, App::Utils::IAppLoggerInterface& logger,
    Framework::HostProcess::IProcOpsInterface& procOps,
    Framework::HostNet::INetworkOpsInterface& networkOps,
    Framework::HostFile::IFileOpsInterface& fileOps,
    Framework::Crypto::ICryptoOpsInterface& cryptoOps,
    QelApp::FileCache::FileMetaCache& fileMetaCache);

}  // namespace Qel::Fql
