#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "agent/fql/eubase.h"
#include "agent/fql/fieldoperand.h"
#include "agent/fql/valueoperand.h"
#include "framework_app/logger/iapploggerinterface.h"

namespace QelApp::Process {
struct ProcessStaticInfo;
}

namespace Qel::Fql {

// Processes by id, as copied from the process tree; records are shared, not owned.
using ProcessSnapshot = std::map<std::int64_t, std::shared_ptr<QelApp::Process::ProcessStaticInfo>>;

// Evaluation context of process queries. The implementation that reads
// processes, files and connections (with its per-evaluation caches) derives
// from it; the stack machine below needs only the logger and the field match.
class ProcessQueryContext {
public:
    virtual ~ProcessQueryContext() = default;
    virtual App::Utils::IAppLoggerInterface& Logger() = 0;
    // Adds to ids the processes of the snapshot that satisfy field <op> value.
    virtual void MatchField(const ProcessSnapshot& snapshot, const ProcessQueryOperand& field,
                            const Operator& op, const ValueOperand& value, bool singleProcess,
                            std::set<std::int64_t>& ids) = 0;
};

// One field comparison of a process query, answered by the context.
void MatchProcessQueryField(ProcessQueryContext& context, const ProcessSnapshot& snapshot,
                            const ProcessQueryOperand& field, const Operator& op,
                            const ValueOperand& value, bool singleProcess,
                            std::set<std::int64_t>& ids);

// Evaluates a parsed process query (infix tokens) against the snapshot and
// replaces result with the ids that satisfy it. Throws std::runtime_error on a
// malformed expression or a failing field match; result is then unchanged.
void EvaluateProcessQuery(ProcessQueryContext& context, const ProcessSnapshot& snapshot,
                          const EUList& tokens, bool singleProcess, std::set<std::int64_t>& result);

}  // namespace Qel::Fql
