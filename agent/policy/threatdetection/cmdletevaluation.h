#pragma once

#include <Poco/JSON/Object.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "agent/fql/commandhandler.h"
#include "agent/fql/eubase.h"
#include "agent/fql/operandhandler.h"
#include "agent/policy/policyrecords/policyinfo.h"
#include "agent/policy/threatdetection/policycmdlet.h"
#include "agent/policy/threatdetection/policycmdletshandler.h"
#include "framework_app/json/outsidejson.h"
#include "framework_app/records/responsestatus.h"

namespace Qel::Policy {

// Evaluation modes handed to the operand handlers.
constexpr int kEvaluationModeDetection = Qel::Fql::kCommandModeDetection;
constexpr int kEvaluationModeRecheck = Qel::Fql::kCommandModeRemediationRecheck;

// The operand handlers of one run, by operand source, asked in key order, and the
// policy's contexts read back for the run.
class OperandHandlers {
public:
    virtual ~OperandHandlers() = default;

    void Add(Qel::Fql::OperandSource source,
             std::unique_ptr<Qel::Fql::OperandHandlerInterface> handler);
    void ResetAll();
    void SetContexts(Framework::JSON::OutsideJsonDocument contexts) {
        contexts_ = std::move(contexts);
    }
    // PolicyCmdlet::contexts as read back, under their price; empty when it keeps none.
    const Framework::JSON::OutsideJsonDocument& Contexts() const { return contexts_; }
    // The kept object at index; throws when there is none.
    Poco::JSON::Object::Ptr Context(std::size_t index) const;
    // Null when the set has no command handler.
    Qel::Fql::CommandFQLOperandHandler* CommandHandler() const;
    const std::map<Qel::Fql::OperandSource, std::unique_ptr<Qel::Fql::OperandHandlerInterface>>&
    Handlers() const {
        return handlers_;
    }

private:
    std::map<Qel::Fql::OperandSource, std::unique_ptr<Qel::Fql::OperandHandlerInterface>> handlers_;
    Framework::JSON::OutsideJsonDocument contexts_;
};

// The command and process handlers over copies of the policy's commands and queries, with
// the policy's contexts read back (priced on the process's ledger: this waits for room,
// and throws Framework::JSON::OutsideJsonOverBudget when none comes).
std::unique_ptr<OperandHandlers> MakeOperandHandlers(PolicyCmdletsHandler& handler,
                                                     const PolicyCmdlet& policy);

// Evaluates every condition of the policy into a payload ("policyInfo"), counting the
// matched ones. The payload carries the policy's contexts: it comes under their price,
// which goes once the payload and whatever holds it are gone. Failures inside a condition
// become that condition's status; throws only when the handlers or the payload cannot be
// built.
Framework::JSON::OutsideJsonDocument EvaluatePolicyCmdlet(PolicyCmdletsHandler& handler,
                                                          const PolicyInfo& policy,
                                                          std::int32_t& matched);

void HandleDetectionResult(PolicyCmdletsHandler& handler, OperandHandlers& handlers,
                           CmdletCondition& condition, App::Utils::ResponseStatus& status,
                           Poco::JSON::Object& result, std::int32_t& matched);

// Each throws on the first problem.
void PrecheckDetectionExpression(const CmdletCondition& condition, OperandHandlers& handlers);
void PrecheckRemediation(const CmdletCondition& condition, OperandHandlers& handlers);
void PrecheckAlertFeedback(const CmdletCondition& condition, OperandHandlers& handlers);

// Evaluates an infix condition; writes "filtersInfo" into output. A true boolean
// or a non-empty text set is a match.
bool EvaluateFilterExpression(Qel::Fql::EUList& tokens, OperandHandlers& handlers, int mode,
                              App::Utils::IAppLoggerInterface& logger, Poco::JSON::Object& output);

void RunRemediation(PolicyCmdletsHandler& handler, CmdletCondition& condition,
                    OperandHandlers& handlers, App::Utils::ResponseStatus& status,
                    Poco::JSON::Object& remediation);

void RunAlertFeedback(PolicyCmdletsHandler& handler, const CmdletCondition& condition,
                      OperandHandlers& handlers, Poco::JSON::Object& output);

// Whether the remediation's actions run: it has at least one and is not switched off.
bool RemediationRuns(const CmdletCondition& condition);

}  // namespace Qel::Policy
