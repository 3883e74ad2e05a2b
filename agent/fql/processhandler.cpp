/*
 * Answers process-count operands by evaluating the named process query over a copy of the process
 * manager's map and reporting how many PIDs it selects. Validate checks that the query name
 * exists. On first use GetValue loads the snapshot, then evaluates each query name once and keeps
 * its PID set in results_. Reset clears the snapshot and the results, so the next condition starts
 * from a fresh copy. The queries and the context stay in place across Reset.
 */
#include "agent/fql/processhandler.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "framework_app/appmanager/appmanager.h"
#include "framework_app/webservices/appwebservices.h"

namespace Qel::Fql {

using App::WebServices::QuoteServerText;

ProcessFQLOperandHandler::ProcessFQLOperandHandler(
    App::Utils::AppManager& appManager, App::Utils::IAppLoggerInterface& logger,
    Framework::HostProcess::IProcOpsInterface& procOps,
    Framework::HostNet::INetworkOpsInterface& networkOps,
    QelApp::Process::IProcessMgrInterface& processMgr,
    Framework::HostFile::IFileOpsInterface& fileOps,
    Framework::Crypto::ICryptoOpsInterface& cryptoOps,
    QelApp::FileCache::FileMetaCache& fileMetaCache)
    : appManager_(appManager),
      logger_(logger),
      context_(MakeProcessQueryContext(appManager, logger, procOps, networkOps, fileOps, cryptoOps,
                                       fileMetaCache)),
      processMgr_(processMgr) {}

void ProcessFQLOperandHandler::Reset() {
    snapshot_.clear();
    snapshotLoaded_ = false;
    results_.clear();
}

void ProcessFQLOperandHandler::LoadProcessSnapshot() {
    snapshot_.clear();
    // Polls once a second until the manager's first collection is finished, so the copy below is
    // taken from a completed map.
    while (!processMgr_.IsInitialCollectionDone()) {
        // The stop check comes before each sleep, so a stop request ends the wait within about a
        // second.
        if (appManager_.IsStopRequested()) throw App::Utils::AppExitRequestException();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    processMgr_.CopyProcessMap(snapshot_);
    snapshotLoaded_ = true;
}

bool ProcessFQLOperandHandler::GetValue(FieldOperand& operand, int /*mode*/) {
    auto* process = dynamic_cast<ProcessOperand*>(&operand);
    if (process == nullptr) return false;
    const std::string& name = process->QueryName();

    // Only the first operand that names a query evaluates it; later operands with the same name
    // reuse the stored set.
    if (results_.find(name) == results_.end()) {
        const auto query = FindQueryEntry(queries_, name);
        if (!query)
            throw std::runtime_error("Process not found in the list. Name: " +
                                     QuoteServerText(name));
        // The snapshot is shared by every query evaluated until Reset, so all of them see the same
        // processes.
        if (!snapshotLoaded_) LoadProcessSnapshot();
        auto ids = std::make_unique<std::set<std::int64_t>>();
        EvaluateProcessQuery(*context_, snapshot_, query->tokens, false, *ids);
        results_.emplace(name, std::move(ids));
    }
    // The set is stored before the field is checked, so the query is not evaluated again even when
    // this check throws.
    if (process->Field() != ProcessConditionField::ProcessCount) {
        throw std::runtime_error("Unknown process condition field. Name: " +
                                 QuoteServerText(process->FieldName()));
    }
    const auto stored = results_.find(name);
    if (stored == results_.end() || !stored->second) {
        throw std::runtime_error("Unknown process query filed name. Name: " +
                                 QuoteServerText(name));
    }
    // The count is the size of the set, so a PID is counted once however many conditions selected
    // it: PIDs {4, 812} give 2.
    process->SetUInt64(stored->second->size());
    return true;
}

bool ProcessFQLOperandHandler::Validate(FieldOperand& operand) {
    auto* process = dynamic_cast<ProcessOperand*>(&operand);
    // Operands of other types are answered with false rather than an exception.
    if (process == nullptr) return false;
    if (queries_.find(process->QueryName()) == queries_.end()) {
        throw std::runtime_error("Process " + QuoteServerText(process->QueryName()) +
                                 " is not present in the commands list.");
    }
    return true;
}

}  // namespace Qel::Fql
