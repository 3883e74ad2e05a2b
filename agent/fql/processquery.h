#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "agent/fql/eubase.h"
#include "agent/fql/fieldoperand.h"
#include "agent/fql/processquerycontext.h"
#include "agent/fql/valueoperand.h"
#include "agent/process/processinfo/processstaticinfo.h"

namespace Qel::Fql {

// Processes by id, as copied from the process tree; records are shared, not owned.
using ProcessSnapshot = QelApp::Process::ProcessStaticInfoMap;

// Adds to ids the processes of the snapshot that satisfy field <op> value.
// Without singleProcess a process counts only while it still runs.
void MatchProcessQueryField(ProcessQueryContext& context, const ProcessSnapshot& snapshot,
                            const ProcessQueryOperand& field, const Operator& op,
                            const ValueOperand& value, bool singleProcess,
                            std::set<std::int64_t>& ids);

// Evaluates a parsed process query (infix tokens) against the snapshot and
// replaces result with the ids that satisfy it. Throws std::runtime_error on a
// malformed expression or a failing field match; result is then unchanged.
void EvaluateProcessQuery(ProcessQueryContext& context, const ProcessSnapshot& snapshot,
                          const EUList& tokens, bool singleProcess, std::set<std::int64_t>& result);

// Evaluates the query for one process (process control): result holds the
// process's id when it matches.
void EvaluateProcessQueryForProcess(ProcessQueryContext& context,
                                    const QelApp::Process::ProcessStaticInfoPtr& process,
                                    const EUList& tokens, std::set<std::int64_t>& result);

// The FileFact bits that the file fields of a query read (none without such a field).
unsigned FileFactsReadBy(const EUList& tokens);

// The per-group matchers; each throws for a field id outside its group.
using ProcessRecord = QelApp::Process::ProcessStaticInfo;
bool MatchProcessField(ProcessQueryContext& context, const ProcessRecord& process,
                       ProcessQueryField field, const Operator& op, const ValueOperand& value);
bool MatchAnyParentField(ProcessQueryContext& context, const ProcessRecord& process,
                         ProcessQueryField field, const Operator& op, const ValueOperand& value);
bool MatchProcessFileField(ProcessQueryContext& context, const ProcessRecord& process,
                           ProcessQueryField field, const Operator& op, const ValueOperand& value);
bool MatchFileTimeField(ProcessQueryContext& context, const ProcessRecord& process,
                        ProcessQueryField field, const Operator& op, const ValueOperand& value);
bool MatchFileVersionField(ProcessQueryContext& context, const ProcessRecord& process,
                           ProcessQueryField field, const Operator& op, const ValueOperand& value);
bool MatchProcessNetworkField(ProcessQueryContext& context, const ProcessRecord& process,
                              ProcessQueryField field, const Operator& op,
                              const ValueOperand& value);

}  // namespace Qel::Fql
