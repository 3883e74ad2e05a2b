#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "agent/fql/operandhandler.h"
#include "agent/fql/policyparsers.h"
#include "agent/fql/processquery.h"
#include "agent/process/processinfo/iprocessmgrinterface.h"

namespace Qel::Fql {

// Gives "process.count" operands the number of running processes that the
// named process query selects. The snapshot is taken once per condition and
// each query evaluated at most once against it; the context's file and
// connection caches outlive Reset.
class ProcessFQLOperandHandler : public OperandHandlerInterface {
public:
    ProcessFQLOperandHandler(App::Utils::AppManager& appManager,
                             App::Utils::IAppLoggerInterface& logger,
                             Framework::HostProcess::IProcOpsInterface& procOps,
                             Framework::HostNet::INetworkOpsInterface& networkOps,
                             QelApp::Process::IProcessMgrInterface& processMgr,
                             Framework::HostFile::IFileOpsInterface& fileOps,
                             Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                             QelApp::FileCache::FileMetaCache& fileMetaCache);

    void Reset() override;
    bool GetValue(FieldOperand& operand, int mode) override;
    bool Validate(FieldOperand& operand) override;

    // Waits for the process manager's initial collection and copies its map.
    // Throws App::Utils::AppExitRequestException when the agent stops meanwhile.
    void LoadProcessSnapshot();

    // The policy's process queries, filled by the policy runner.
    ProcessQueryMap& Queries() { return queries_; }

private:
    App::Utils::AppManager& appManager_;
    App::Utils::IAppLoggerInterface& logger_;
    std::unique_ptr<ProcessQueryContext> context_;
    QelApp::Process::IProcessMgrInterface& processMgr_;
    ProcessSnapshot snapshot_;
    bool snapshotLoaded_ = false;
    ProcessQueryMap queries_;
    std::map<std::string, std::unique_ptr<std::set<std::int64_t>>> results_;
};

}  // namespace Qel::Fql
