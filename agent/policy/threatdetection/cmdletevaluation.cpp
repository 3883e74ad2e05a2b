/*
 * Runs a threat detection policy's conditions and builds the JSON report of what each one found
 * and did. EvaluatePolicyCmdlet locks the policy, builds one OperandHandlers set for the whole
 * run, and for each condition resets the handlers and calls HandleDetectionResult. That function
 * runs the three prechecks and evaluates the detection tokens with EvaluateFilterExpression. Only
 * on a match does it go on to RunRemediation and then RunAlertFeedback. Field operands take their
 * values from the handlers in OperandSource key order, and the JSON parts refer to the policy's
 * contexts by index through OperandHandlers::Context.
 */
#include "agent/policy/threatdetection/cmdletevaluation.h"

#include <Poco/JSON/Array.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/commands/customcmd/customcommand.h"
#include "agent/fql/fieldoperand.h"
#include "agent/fql/postfix.h"
#include "agent/fql/processhandler.h"
#include "agent/fql/valueoperand.h"
#include "framework_app/records/exceptiontext.h"
#include "framework_app/webservices/appwebservices.h"

namespace Qel::Policy {

using App::WebServices::QuoteServerText;

using App::Utils::AppExitRequestException;
using App::Utils::ExceptionText;
using App::Utils::ResponseStatus;
using Framework::HostProcess::CommandExecutionResult;
using Qel::Fql::FieldOperand;
using Qel::Fql::FqlDataType;
using Qel::Fql::ValueOperand;

namespace {

constexpr const char* kTag = "THREAT_DETECTION_POLICY";

// Each call adds one error message and marks the status failed. Nothing in this file sets a failed
// status back, so a later step that succeeds cannot clear an earlier failure.
void Fail(ResponseStatus& status, const std::string& message, const std::string& reason = {}) {
    App::Utils::AddStatusMessage(status, App::Utils::kMessageTypeError, message, reason, "");
    status.status = App::Utils::kRunStatusFailed;
}

// Whole seconds since the system clock's epoch; this is the start time recorded with each alert
// feedback command's result.
std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Nesting two calls gives, for example, Holder("actionsInfo", Holder("actions", x)) ->
// {"actionsInfo": {"actions": x}}.
Poco::JSON::Object::Ptr Holder(const std::string& key, const Poco::Dynamic::Var& value) {
    Poco::JSON::Object::Ptr holder = new Poco::JSON::Object;
    holder->set(key, value);
    return holder;
}

// Asks the handlers, in key order, to validate every field operand of the tokens.
void ValidateFieldOperands(const Qel::Fql::EUList& tokens, OperandHandlers& handlers) {
    for (const auto& token : tokens) {
        // Value operands and operators are skipped; only field operands are offered to the
        // handlers.
        auto* field = dynamic_cast<FieldOperand*>(token.get());
        if (field == nullptr) continue;
        for (const auto& [source, operandHandler] : handlers.Handlers()) {
            // The first handler whose Validate returns true ends the search. A field that no
            // handler accepts passes without an error here, so only an exception thrown by
            // Validate fails the precheck.
            if (operandHandler->Validate(*field)) break;
        }
    }
}

// The command handler's entry for a command action; throws when either is missing.
std::shared_ptr<Qel::Fql::CustomCommand> ActionCommand(OperandHandlers& handlers,
                                                       const CmdletAction& action) {
    // Throws when there is no command handler, when the name has no entry, or when the entry
    // carries no command.
    auto* commands = handlers.CommandHandler();
    if (commands == nullptr) throw std::runtime_error("No command handler found.");
    auto entry = Qel::Fql::FindQueryEntry(commands->Commands(), action.command);
    if (!entry || !entry->command) {
        throw std::runtime_error("Command not found in the list. Name: " +
                                 QuoteServerText(action.command));
    }
    return entry;
}

void CheckCommandActions(const std::vector<CmdletAction>& actions, OperandHandlers& handlers) {
    for (const auto& action : actions) {
        // Only command-type actions are looked up. Other action types need no handler and are
        // never checked.
        if (action.type != kCmdletActionCommand) continue;
        auto* commands = handlers.CommandHandler();
        if (commands == nullptr) throw std::runtime_error("No command handler found.");
        commands->FindRemediationCommand(action.command);
    }
}

bool HasAlertFeedback(const CmdletCondition& condition) {
    // A feedback object with no actions counts as absent, so it is neither prechecked nor run.
    return condition.alertFeedback && !condition.alertFeedback->actions.empty();
}

bool Captured(const Framework::HostProcess::CustomCommandSpec& spec,
              const CommandExecutionResult& result) {
    // Output is logged only when the command spec asked for capture and the run actually produced
    // output.
    return spec.options.captureOutput && result.output.has_value();
}

}  // namespace

void OperandHandlers::Add(Qel::Fql::OperandSource source,
                          std::unique_ptr<Qel::Fql::OperandHandlerInterface> handler) {
    // Each source holds a single handler, so adding a second handler for the same source replaces
    // the first.
    handlers_[source] = std::move(handler);
}

void OperandHandlers::ResetAll() {
    for (const auto& [source, handler] : handlers_) handler->Reset();
}

Poco::JSON::Object::Ptr OperandHandlers::Context(std::size_t index) const {
    // Indexes come from conditions, filters and actions. A missing one throws here, and the
    // exception goes wherever the caller lets it go.
    auto context = Framework::JSON::OutsideJsonParts::Part(contexts_, index);
    if (context.isNull()) throw std::runtime_error("The policy's context was not read back.");
    return context;
}

Qel::Fql::CommandFQLOperandHandler* OperandHandlers::CommandHandler() const {
    const auto it = handlers_.find(Qel::Fql::OperandSource::Command);
    if (it == handlers_.end()) return nullptr;
    // Returns null when no handler is registered under Command, and also when the handler stored
    // there is of another type.
    return dynamic_cast<Qel::Fql::CommandFQLOperandHandler*>(it->second.get());
}

std::unique_ptr<OperandHandlers> MakeOperandHandlers(PolicyCmdletsHandler& handler,
                                                     const PolicyCmdlet& policy) {
    auto handlers = std::make_unique<OperandHandlers>();
    // The command handler is registered under Command and the process handler under Process. Their
    // relative map order decides which one is asked first for a field.
    handlers->Add(Qel::Fql::OperandSource::Command,
                  std::make_unique<Qel::Fql::CommandFQLOperandHandler>(
                      policy.commands, handler.logger, handler.procOps));
    auto processes = std::make_unique<Qel::Fql::ProcessFQLOperandHandler>(
        handler.appManager, handler.logger, handler.procOps, handler.networkOps, handler.processMgr,
        handler.fileOps, handler.cryptoOps, handler.fileMetaCache);
    processes->Queries() = policy.processes;
    handlers->Add(Qel::Fql::OperandSource::Process, std::move(processes));
    // The contexts are read once per run and then shared by every condition in it.
    handlers->SetContexts(policy.contexts.Read());
    return handlers;
}

bool RemediationRuns(const CmdletCondition& condition) {
    return condition.remediation && condition.remediation->enabled &&
           !condition.remediation->actions.empty();
}

Framework::JSON::OutsideJsonDocument EvaluatePolicyCmdlet(PolicyCmdletsHandler& handler,
                                                          const PolicyInfo& policy,
                                                          std::int32_t& matched) {
    // The meta is required because its typeName goes into the payload. A config of any other type
    // is refused before any handler is built.
    auto* cmdlet = dynamic_cast<PolicyCmdlet*>(policy.config.get());
    if (cmdlet == nullptr || !policy.meta) {
        throw std::runtime_error("The policy is not a threat detection policy.");
    }
    // Evaluation writes values into the field operands inside the condition tokens, which belong
    // to the shared policy. The lock stops two runs of the same policy from overwriting each
    // other's values.
    std::lock_guard<std::mutex> lock(cmdlet->evaluationMutex);
    const auto handlers = MakeOperandHandlers(handler, *cmdlet);

    Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
    for (auto& condition : cmdlet->conditions) {
        // Handlers are reset before every condition, so state left by one condition does not carry
        // into the next.
        handlers->ResetAll();
        ResponseStatus status;
        App::Utils::InitResponseStatus(status);
        Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
        // These two lookups sit outside HandleDetectionResult's catch blocks. A missing context
        // therefore ends the whole evaluation instead of failing only this condition.
        result->set("context", handlers->Context(condition.context));
        result->set("alertInfo", handlers->Context(condition.alertInfo));
        // matched is shared across all conditions and is raised once for each condition whose
        // detection expression is true.
        HandleDetectionResult(handler, *handlers, condition, status, *result, matched);
        // The status is written after handling finishes, so the failure of any stage shows up in
        // this condition's own entry.
        App::Utils::StatusToJson(status, *result);
        values->add(result);
    }

    Poco::JSON::Object::Ptr conditions = new Poco::JSON::Object;
    conditions->set("count", static_cast<Poco::UInt32>(cmdlet->conditions.size()));
    conditions->set("values", values);
    Poco::JSON::Object::Ptr info = new Poco::JSON::Object;
    info->set("type", policy.meta->typeName);
    // The result has the shape {"type": name, "configuration": {"conditionsInfo": {"conditions":
    // {"count": n, "values": [...]}}}}.
    info->set("configuration", Holder("conditionsInfo", Holder("conditions", conditions)));
    Poco::JSON::Object::Ptr payload = new Poco::JSON::Object;
    payload->set("policyInfo", info);
    return handlers->Contexts().Part(payload);
}

void HandleDetectionResult(PolicyCmdletsHandler& handler, OperandHandlers& handlers,
                           CmdletCondition& condition, ResponseStatus& status,
                           Poco::JSON::Object& result, std::int32_t& matched) {
    // All three prechecks run before any query or command does. A failure in any of them leaves
    // the result without a "matched" key and runs nothing.
    try {
        PrecheckDetectionExpression(condition, handlers);
        PrecheckRemediation(condition, handlers);
        PrecheckAlertFeedback(condition, handlers);
    } catch (const std::exception& e) {
        Fail(status, "Prechecks failed.", ExceptionText(e));
        return;
    }

    bool detected = false;
    try {
        detected = EvaluateFilterExpression(condition.detectionTokens, handlers,
                                            kEvaluationModeDetection, handler.logger, result);
        // Only a true detection raises the counter. A detection that throws neither raises it nor
        // sets "matched".
        if (detected) ++matched;
        result.set("matched", detected);
        if (handler.logger.IsDebug()) {
            handler.logger.Debug(kTag, std::string("Detection query match status: ") +
                                           (detected ? "true" : "false"));
        }
    } catch (const AppExitRequestException&) {
        // Exit requests are caught before std::exception, so they are passed on instead of being
        // recorded as a condition failure.
        throw;
    } catch (const std::exception& e) {
        Fail(status, "Failed to handle the detection condition.", ExceptionText(e));
        return;
    }
    // Without a match, neither remediation nor alert feedback runs.
    if (!detected) return;

    if (RemediationRuns(condition)) {
        try {
            // The remediation keeps its own status inside the "remediation" object. Failed
            // commands or rechecks therefore do not fail the condition's status; only exceptions
            // that escape RunRemediation do.
            ResponseStatus remediationStatus;
            App::Utils::InitResponseStatus(remediationStatus);
            Poco::JSON::Object::Ptr remediation = new Poco::JSON::Object;
            RunRemediation(handler, condition, handlers, remediationStatus, *remediation);
            App::Utils::StatusToJson(remediationStatus, *remediation);
            result.set("remediation", remediation);
        } catch (const AppExitRequestException&) {
            throw;
        } catch (const std::exception& e) {
            Fail(status, "Failed to handle the remediation.", ExceptionText(e));
            // Returning here also skips the alert feedback, while a remediation that only reported
            // failures in its own status still lets the feedback run.
            return;
        }
    }

    if (HasAlertFeedback(condition)) {
        try {
            Poco::JSON::Object::Ptr actions = new Poco::JSON::Object;
            RunAlertFeedback(handler, condition, handlers, *actions);
            result.set("alertFeedback", Holder("actionsInfo", Holder("actions", actions)));
        } catch (const AppExitRequestException&) {
            throw;
        } catch (const std::exception& e) {
            // Nothing follows this step, so no return is needed after the failure.
            Fail(status, "Failed to handle the alert feedback.", ExceptionText(e));
        }
    }
}

void PrecheckDetectionExpression(const CmdletCondition& condition, OperandHandlers& handlers) {
    try {
        ValidateFieldOperands(condition.detectionTokens, handlers);
    } catch (const std::exception& e) {
        // Wraps the handler's message so the failing stage can be told apart in the status text.
        throw std::runtime_error("Precheck on detection expression failed. " + ExceptionText(e));
    }
}

void PrecheckRemediation(const CmdletCondition& condition, OperandHandlers& handlers) {
    // A remediation switched off runs nothing, so nothing of it needs to exist.
    if (!RemediationRuns(condition)) return;
    // Command actions are checked even when the status check type is not custom.
    CheckCommandActions(condition.remediation->actions, handlers);
    // Only a custom status check has its own query, so the reuse check needs no further validation
    // here.
    if (condition.remediation->statusCheckType != kStatusCheckCustom) return;
    try {
        ValidateFieldOperands(condition.remediation->customQueryTokens, handlers);
    } catch (const std::exception& e) {
        throw std::runtime_error(
            "Failed to derive the remediation status check commands to be run. " +
            ExceptionText(e));
    }
}

void PrecheckAlertFeedback(const CmdletCondition& condition, OperandHandlers& handlers) {
    if (!HasAlertFeedback(condition)) return;
    // Only the commands are checked; the feedback has no expression to validate.
    CheckCommandActions(condition.alertFeedback->actions, handlers);
}

bool EvaluateFilterExpression(Qel::Fql::EUList& tokens, OperandHandlers& handlers, int mode,
                              App::Utils::IAppLoggerInterface& logger, Poco::JSON::Object& output) {
    Qel::Fql::EUPostfixList postfix;
    // The infix tokens become postfix. For example, a = 1 AND b = 2 becomes a 1 = b 2 = AND. Every
    // operator here takes exactly two operands.
    Qel::Fql::ConvertToPostfix(tokens, postfix);

    // The stack holds raw pointers to two kinds of operands: the caller's tokens and intermediate
    // results. The results are owned by results, which keeps them alive until the function
    // returns.
    std::vector<ValueOperand*> stack;
    std::vector<std::unique_ptr<ValueOperand>> results;
    Poco::JSON::Array::Ptr filters = new Poco::JSON::Array;
    const bool debug = logger.IsDebug();

    for (const Qel::Fql::EUBase* entry : postfix) {
        if (entry->Kind() == Qel::Fql::EUKind::Operand) {
            // The tokens are the caller's own; postfix only views them as const.
            auto* operand = dynamic_cast<ValueOperand*>(const_cast<Qel::Fql::EUBase*>(entry));
            if (operand == nullptr) {
                throw std::runtime_error("Invalid operand found in the expression.");
            }
            stack.push_back(operand);
            continue;
        }
        const auto* op = dynamic_cast<const Qel::Fql::Operator*>(entry);
        // Postfix entries that are neither operands nor Operator objects are skipped.
        if (op == nullptr) continue;
        // A malformed list such as a = (operator before two operands) fails here instead of
        // popping an empty stack.
        if (stack.size() < 2) {
            throw std::runtime_error(
                "Stack does not have required number of operands to execute operation.");
        }
        // The right operand is popped first, because postfix pushes the left operand before the
        // right one.
        ValueOperand* right = stack.back();
        stack.pop_back();
        ValueOperand* left = stack.back();
        stack.pop_back();
        // Both operands are type-checked against the operator before any field value is fetched,
        // so a mismatch runs no query.
        if (!Qel::Fql::OperatorSupportsDataType(*op, *left) ||
            !Qel::Fql::OperatorSupportsDataType(*op, *right)) {
            throw std::runtime_error("Invalid expression. Data types does not match.");
        }

        if (auto* field = dynamic_cast<FieldOperand*>(left)) {
            // The value is cleared first, so a value from an earlier evaluation, such as the
            // detection before a recheck, is never reused.
            field->ResetValue();
            bool given = false;
            for (const auto& [source, handler] : handlers.Handlers()) {
                // The first handler, in key order, that supplies the value for this mode wins; a
                // field no handler can supply throws.
                if (handler->GetValue(*field, mode)) {
                    given = true;
                    break;
                }
            }
            if (!given) {
                throw std::runtime_error("No operand handler found for the field operand." +
                                         QuoteServerText(field->Describe()));
            }
            if (debug)
                logger.Debug(
                    kTag, "Printing field operand result. " + QuoteServerText(field->Describe()));
        }

        auto result = left->Evaluate(*right, *op);
        if (debug) {
            logger.Debug(kTag, "Result of the expression (" + QuoteServerText(left->ToString()) +
                                   " " + op->ToString() + " " + QuoteServerText(right->ToString()) +
                                   ") is " + result->ToString());
        }
        // A filter entry is written only for a comparison whose left side carries a context index
        // and whose result is boolean.
        if (left->ContextPart() && result->DataType() == FqlDataType::Bool) {
            Poco::JSON::Object::Ptr filter = new Poco::JSON::Object;
            filter->set("context", handlers.Context(*left->ContextPart()));
            filter->set("matched", result->GetBool());
            filters->add(filter);
        }
        stack.push_back(result.get());
        // The raw pointer is taken before the move. The unique_ptr keeps the same object, so the
        // pointer on the stack stays valid.
        results.push_back(std::move(result));
    }

    // Exactly one value must remain. An empty token list leaves none and "a b" leaves two, and
    // both throw.
    if (stack.size() != 1) {
        throw std::runtime_error(
            "Invalid expression provided. More than one entry in the stack after completing "
            "evaluation.");
    }
    const ValueOperand& last = *stack.back();
    bool value = false;
    switch (last.DataType()) {
        case FqlDataType::Bool:
            value = last.GetBool();
            break;
        case FqlDataType::StringSet:
            // A text set counts as a match when it has at least one member; an empty set is no
            // match.
            value = !last.GetStringSet().empty();
            break;
        default:
            throw std::runtime_error("Invalid final result type for the expression.");
    }
    // filtersInfo is written only when evaluation succeeds; a throw leaves output without it.
    output.set("filtersInfo", Holder("filters", filters));
    return value;
}

void RunRemediation(PolicyCmdletsHandler& handler, CmdletCondition& condition,
                    OperandHandlers& handlers, ResponseStatus& status,
                    Poco::JSON::Object& remediation) {
    const CmdletRemediation& settings = *condition.remediation;
    for (const auto& action : settings.actions) {
        // Non-command actions are skipped. The recheck still runs even when no command ran.
        if (action.type != kCmdletActionCommand) continue;
        // A missing command throws out of RunRemediation. HandleDetectionResult then fails the
        // condition and records no remediation object.
        const auto entry = ActionCommand(handlers, action);
        const auto& spec = *entry->command;
        CommandExecutionResult result;
        try {
            handler.procOps.RunCommand(
                spec, {"qel_cmd_policy_remediation", "qel_cmd_policy_remediation_script"}, result);
        } catch (const AppExitRequestException&) {
            throw;
        } catch (const std::exception& e) {
            Fail(status, "Failed to run the remediation command: " + action.command,
                 ExceptionText(e));
            // A command that throws stops the remaining actions and the recheck, so no
            // "redetection" is written.
            return;
        }
        if (Captured(spec, result) && handler.logger.IsDebug()) {
            handler.logger.Debug(kTag, "Remediation command '" + QuoteServerText(action.command) +
                                           "' output is: " + *result.output);
        }
        // A command killed at its time-out did not finish its work.
        if (result.timedOut) {
            Fail(status, "Remediation command " + action.command +
                             " was terminated as it did not complete within its time-out of " +
                             std::to_string(spec.options.timeout) + " seconds.");
        }
    }

    // Handlers are reset so the recheck fetches fresh values instead of those gathered at
    // detection.
    handlers.ResetAll();
    Poco::JSON::Object::Ptr query = new Poco::JSON::Object;
    bool rematched = false;
    // With reuse, success means the detection expression is now false. With custom, success means
    // the custom query is now true. Any other type runs no recheck: rematched stays false and the
    // status is not failed.
    if (settings.statusCheckType == kStatusCheckReuse) {
        try {
            rematched = EvaluateFilterExpression(condition.detectionTokens, handlers,
                                                 kEvaluationModeRecheck, handler.logger, *query);
            if (rematched) {
                Fail(status,
                     "Remediation failed as retesting conditions did not return false for "
                     "remediation status check.");
            }
        } catch (const AppExitRequestException&) {
            throw;
        } catch (const std::exception& e) {
            Fail(status, "Failed to retest the detection conditions for remediation status check.",
                 ExceptionText(e));
            // After an error the recheck is reported as not matched, whichever check type was
            // used.
            rematched = false;
        }
    } else if (settings.statusCheckType == kStatusCheckCustom) {
        try {
            rematched = EvaluateFilterExpression(condition.remediation->customQueryTokens, handlers,
                                                 kEvaluationModeRecheck, handler.logger, *query);
            if (!rematched) {
                Fail(status,
                     "Remediation failed as the remediation status check custom conditions did "
                     "not return true.");
            }
        } catch (const AppExitRequestException&) {
            throw;
        } catch (const std::exception& e) {
            Fail(status, "Failed to test the remediation status check custom detection conditions.",
                 ExceptionText(e));
            rematched = false;
        }
    }
    if (handler.logger.IsDebug()) {
        handler.logger.Debug(kTag, std::string("Remediation detection query match status: ") +
                                       (rematched ? "1" : "0"));
    }

    Poco::JSON::Object::Ptr redetection = new Poco::JSON::Object;
    redetection->set("type", StatusCheckTypeToName(settings.statusCheckType));
    redetection->set("query", query);
    redetection->set("matched", rematched);
    // The redetection object records the check type, the filters of the recheck query (empty when
    // no recheck ran) and its outcome.
    remediation.set("redetection", redetection);
}

void RunAlertFeedback(PolicyCmdletsHandler& handler, const CmdletCondition& condition,
                      OperandHandlers& handlers, Poco::JSON::Object& output) {
    const auto& actions = condition.alertFeedback->actions;
    // The count includes non-command actions, which still get an entry with an empty payload.
    output.set("count", static_cast<Poco::UInt32>(actions.size()));
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
    for (const auto& action : actions) {
        ResponseStatus status;
        App::Utils::InitResponseStatus(status);
        Poco::JSON::Object::Ptr payload = new Poco::JSON::Object;
        if (action.type == kCmdletActionCommand) {
            // This lookup sits outside the try. A missing command throws out of RunAlertFeedback,
            // the remaining actions are abandoned, and the result gets no "alertFeedback".
            const auto entry = ActionCommand(handlers, action);
            const auto& spec = *entry->command;
            try {
                // The start time is taken before the command runs and is stored with its result.
                const std::int64_t startTime = NowSeconds();
                CommandExecutionResult result;
                handler.procOps.RunCommand(
                    spec, {"qel_cmd_policy_alert_feedback", "qel_cmd_policy_alert_feedback_script"},
                    result);
                Qel::CustomCmd::CommandExecutionResultToJson(spec, handler.cryptoOps, startTime,
                                                             result, *payload);
                if (Captured(spec, result) && handler.logger.IsDebug()) {
                    handler.logger.Debug(kTag, "Feedback command '" +
                                                   QuoteServerText(action.command) +
                                                   "' output is: " + *result.output);
                }
            } catch (const AppExitRequestException&) {
                throw;
            } catch (const std::exception& e) {
                Fail(status, "Failed to run the alert feedback command: " + action.command,
                     ExceptionText(e));
                // The payload is replaced with an empty one, so a half-filled payload from before
                // the throw is never reported.
                payload = new Poco::JSON::Object;
            }
        }
        Poco::JSON::Object::Ptr value = new Poco::JSON::Object;
        value->set("payload", payload);
        // Each action names its own context index. A missing one throws and ends the alert
        // feedback step.
        value->set("context", handlers.Context(action.context));
        Poco::JSON::Object::Ptr opStatus = new Poco::JSON::Object;
        App::Utils::StatusToJson(status, *opStatus);
        value->set("opStatus", opStatus);
        values->add(value);
    }
    output.set("values", values);
}

}  // namespace Qel::Policy
