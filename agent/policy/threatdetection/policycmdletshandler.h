#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <memory>
#include <string>

#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/commands/servercmd/servercommand.h"
#include "agent/policy/policyrecords/policyhandlerinterface.h"
#include "agent/policy/policyrecords/policyinfo.h"
#include "agent/process/processinfo/iprocessmgrinterface.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/file/ifileopsinterface.h"
#include "framework/network/inetworkopsinterface.h"
#include "framework/process/iprocopsinterface.h"
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/logger/iapploggerinterface.h"
#include "framework_app/qelwebservices/qelwebservices.h"

namespace Qel::Policy {

// Runs threat-detection policies, on schedule and on demand, and reports their
// results. Holds its collaborators without owning them; keeps no state between runs.
class PolicyCmdletsHandler : public PolicyHandlerInterface {
public:
    PolicyCmdletsHandler(App::Utils::AppManager& appManager,
                         App::Utils::IAppLoggerInterface& logger,
                         Qel::WebServices::QelWebServices& webServices,
                         QelApp::Process::IProcessMgrInterface& processMgr,
                         Framework::HostProcess::IProcOpsInterface& procOps,
                         Framework::HostNet::INetworkOpsInterface& networkOps,
                         Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                         Framework::HostFile::IFileOpsInterface& fileOps,
                         QelApp::FileCache::FileMetaCache& fileMetaCache)
        : appManager(appManager),
          logger(logger),
          webServices(webServices),
          processMgr(processMgr),
          procOps(procOps),
          networkOps(networkOps),
          cryptoOps(cryptoOps),
          fileOps(fileOps),
          fileMetaCache(fileMetaCache) {}

    // One scheduled run: posts the run results when a condition matched.
    void Run(const Poco::JSON::Object::Ptr& runContext, const PolicyInfoPtr& policy) override;

    App::Utils::AppManager& appManager;
    App::Utils::IAppLoggerInterface& logger;
    Qel::WebServices::QelWebServices& webServices;
    QelApp::Process::IProcessMgrInterface& processMgr;
    Framework::HostProcess::IProcOpsInterface& procOps;
    Framework::HostNet::INetworkOpsInterface& networkOps;
    Framework::Crypto::ICryptoOpsInterface& cryptoOps;
    Framework::HostFile::IFileOpsInterface& fileOps;
    QelApp::FileCache::FileMetaCache& fileMetaCache;
};

std::shared_ptr<PolicyCmdletsHandler> MakePolicyCmdletsHandler(
    App::Utils::AppManager& appManager, App::Utils::IAppLoggerInterface& logger,
    Qel::WebServices::QelWebServices& webServices,
    QelApp::Process::IProcessMgrInterface& processMgr,
    Framework::HostProcess::IProcOpsInterface& procOps,
    Framework::HostNet::INetworkOpsInterface& networkOps,
    Framework::Crypto::ICryptoOpsInterface& cryptoOps,
    Framework::HostFile::IFileOpsInterface& fileOps,
    QelApp::FileCache::FileMetaCache& fileMetaCache);

// The handler's scheduled run. Throws App::Utils::AppExitRequestException when the
// agent stops during the evaluation; handles every other failure.
void RunScheduledThreatDetectionPolicy(PolicyCmdletsHandler& handler,
                                       const Poco::JSON::Object::Ptr& runContext,
                                       const PolicyInfoPtr& policy);

// Parses the command's "policyInfo", runs it and answers one command status,
// whatever the outcome. Throws App::Utils::AppExitRequestException when the agent
// stops during the evaluation.
void RunThreatDetectionPolicyOnDemand(PolicyCmdletsHandler& handler,
                                      const QelApp::CmdWatcher::ServerCommand& command,
                                      const Poco::JSON::Object::Ptr& payload);

// A meta with an empty snapshot id.
PolicyMetaPtr MakePolicyMetaInfo(std::int32_t typeCode, const std::string& typeName,
                                 const std::string& id, const std::string& versionId,
                                 std::int32_t revision);
std::unique_ptr<PolicyInfo> MakePolicyInfo(Poco::JSON::Object::Ptr json, PolicyMetaPtr meta,
                                           std::shared_ptr<PolicyConfigInterface> config);

}  // namespace Qel::Policy
