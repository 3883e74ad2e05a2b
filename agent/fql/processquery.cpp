/*
 * Evaluates a tokenized process query against a snapshot of processes and yields the ids of the
 * processes that satisfy it. The tokens are converted to postfix and run on an operand stack. A
 * field operand paired with a value is resolved by MatchProcessQueryField into a process-id set.
 * Any other pair of values is combined by ValueOperand::Evaluate. Intermediate results are owned
 * by a side vector, so the stack can hold raw pointers. The single-process entry point builds a
 * one-entry snapshot and evaluates it with singleProcess set.
 */
#include "agent/fql/processquery.h"

#include <stdexcept>
#include <vector>

#include "agent/fql/postfix.h"
#include "framework_app/webservices/appwebservices.h"

namespace Qel::Fql {

using App::WebServices::QuoteServerText;

namespace {

const char* const kTag = "PROCESS_FQL";
const char* const kAccessError = "Invalid access request for value from the value operand.";
const char* const kTypeMismatch = "Invalid expression. Data types does not match.";

}  // namespace

void EvaluateProcessQuery(ProcessQueryContext& context, const ProcessSnapshot& snapshot,
                          const EUList& tokens, bool singleProcess,
                          std::set<std::int64_t>& result) {
    EUPostfixList postfix;
    ConvertToPostfix(tokens, postfix);

    App::Utils::IAppLoggerInterface& logger = context.Logger();
    // Holds non-owning pointers: operands point into the postfix tokens, and computed results
    // point into results.
    std::vector<const Operand*> stack;
    // Keeps every intermediate outcome alive until the function returns, because stack may still
    // point at it.
    std::vector<std::unique_ptr<ValueOperand>> results;

    for (const EUBase* token : postfix) {
        if (token->Kind() == EUKind::Operand) {
            const auto* operand = dynamic_cast<const Operand*>(token);
            if (operand == nullptr) throw std::runtime_error(kAccessError);
            stack.push_back(operand);
            continue;
        }
        // Every non-operand token is treated as a binary operator, so it needs two operands on the
        // stack.
        if (stack.size() < 2) {
            throw std::runtime_error(
                "Stack does not have required number of operands to execute operation.");
        }
        // Postfix puts the right operand on top, so it is popped first; swapping these two pops
        // would reverse every comparison.
        const Operand* right = stack.back();
        stack.pop_back();
        const Operand* left = stack.back();
        stack.pop_back();

        const auto* op = dynamic_cast<const Operator*>(token);
        if (op == nullptr || !OperatorSupportsDataType(*op, *left) ||
            !OperatorSupportsDataType(*op, *right)) {
            throw std::runtime_error(kTypeMismatch);
        }

        std::unique_ptr<ValueOperand> outcome;
        // A field may appear only on the left; its right side must be a literal value, and the
        // match yields the ids that satisfy field op value.
        if (left->IsField()) {
            const auto* field = dynamic_cast<const ProcessQueryOperand*>(left);
            if (field == nullptr) throw std::runtime_error(kTypeMismatch);
            const auto* value = dynamic_cast<const ValueOperand*>(right);
            if (value == nullptr) throw std::runtime_error(kAccessError);
            std::set<std::int64_t> ids;
            MatchProcessQueryField(context, snapshot, *field, *op, *value, singleProcess, ids);
            outcome = std::make_unique<ValueOperand>(FqlDataType::ProcessSet);
            outcome->SetProcessSet(std::move(ids));
            if (logger.IsDebug()) {
                logger.Debug(kTag, "Total matching count for the process query field " +
                                       field->FieldName() + " (" + op->Text() + " " +
                                       QuoteServerText(right->ToString()) + ") is " +
                                       outcome->ToString());
            }
        } else {
            const auto* leftValue = dynamic_cast<const ValueOperand*>(left);
            const auto* rightValue = dynamic_cast<const ValueOperand*>(right);
            if (leftValue == nullptr || rightValue == nullptr) {
                throw std::runtime_error(kAccessError);
            }
            // Both sides are plain values here, for example two process sets joined by AND or OR.
            outcome = leftValue->Evaluate(*rightValue, *op);
            if (logger.IsDebug()) {
                logger.Debug(kTag, "Result of the expression ( " +
                                       QuoteServerText(left->ToString()) + " " + op->Text() + " " +
                                       QuoteServerText(right->ToString()) + " ) is " +
                                       outcome->ToString());
            }
        }
        // The raw pointer is taken before the move; moving the unique_ptr into results does not
        // relocate the object, so the pointer stays valid.
        stack.push_back(outcome.get());
        results.push_back(std::move(outcome));
    }

    // An empty token list also fails here, since the stack is then empty.
    if (stack.size() != 1) {
        throw std::runtime_error(
            "Invalid expression provided. More than one entry in the stack after completing "
            "evaluation.");
    }
    const auto* final = dynamic_cast<const ValueOperand*>(stack.back());
    if (final == nullptr) throw std::runtime_error(kAccessError);
    // Result is written only here, so a throw anywhere above leaves it untouched; GetProcessSet
    // throws if the final value is not a process set, for example a bare literal.
    result = final->GetProcessSet();
}

void EvaluateProcessQueryForProcess(ProcessQueryContext& context,
                                    const QelApp::Process::ProcessStaticInfoPtr& process,
                                    const EUList& tokens, std::set<std::int64_t>& result) {
    ProcessSnapshot snapshot;
    // A null process leaves the snapshot empty; the query is still evaluated.
    if (process) snapshot.emplace(process->pid, process);
    EvaluateProcessQuery(context, snapshot, tokens, true, result);
}

}  // namespace Qel::Fql
