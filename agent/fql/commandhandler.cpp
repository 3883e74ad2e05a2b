/*
 * Resolves policy operands that refer to custom commands by running the command through procOps_
 * and caching the outcome per command name in results_. GetValue runs a command on first use,
 * trims its output, records a thrown exception as a failed result, and serves every later operand
 * of that name from the cache until Reset clears it. Validate checks before evaluation that each
 * referenced command exists and captures output whenever the operand needs it. Operands of other
 * kinds make both methods return false so another handler can take them.
 */
#include "agent/fql/commandhandler.h"

#include <stdexcept>

#include "framework_app/webservices/appwebservices.h"
namespace Qel::Fql {

using App::WebServices::QuoteServerText;

namespace {

using Framework::HostProcess::CommandExecutionResult;

// Log tag for the debug lines written in GetValue.
const char* const kTag = "COMMAND_FQL";

// Space and the control bytes 0x07 through 0x0D count as trimmable.
bool IsTrimmed(char c) { return c == ' ' || (c >= 0x07 && c <= 0x0D); }

// Strips trimmable characters from both ends; an all-trimmable string becomes empty. For example,
// "  ok\r\n" becomes "ok".
void TrimOutput(std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && IsTrimmed(text[end - 1])) --end;
    std::size_t begin = 0;
    while (begin < end && IsTrimmed(text[begin])) ++begin;
    text = text.substr(begin, end - begin);
}

}  // namespace

Framework::HostProcess::ScriptIdentifiers CommandModeIdentifiers(int mode) {
    switch (mode) {
        case kCommandModeDetection:
            return {"qel_cmd_policy_detection", "qel_cmd_policy_detection_script"};
        case kCommandModeRemediationRecheck:
            return {"qel_cmd_policy_remediation_recheck",
                    "qel_cmd_policy_remediation_recheck_script"};
        // Any other mode yields default-constructed identifiers.
        default:
            return {};
    }
}

CommandFQLOperandHandler::CommandFQLOperandHandler(CustomCommandMap commands,
                                                   App::Utils::IAppLoggerInterface& logger,
                                                   Framework::HostProcess::IProcOpsInterface& procOps)
    : commands_(std::move(commands)), logger_(logger), procOps_(procOps) {}

// After this, the next GetValue for each command runs it again.
void CommandFQLOperandHandler::Reset() { results_.clear(); }

bool CommandFQLOperandHandler::GetValue(FieldOperand& operand, int mode) {
    auto* command = dynamic_cast<CommandOperand*>(&operand);
    if (command == nullptr) return false;
    const std::string& name = command->CommandName();

    auto stored = results_.find(name);
    if (stored == results_.end()) {
        const auto entry = FindQueryEntry(commands_, name);
        if (!entry || !entry->command) {
            throw std::runtime_error("Command not found in the list. Name: " +
                                     QuoteServerText(name));
        }
        // success starts true and is set false here only when RunCommand throws; RunCommand
        // receives the result and may set it itself.
        auto result = std::make_unique<CommandExecutionResult>();
        result->success = true;
        try {
            procOps_.RunCommand(*entry->command, CommandModeIdentifiers(mode), *result);
            if (result->output) TrimOutput(*result->output);
        } catch (const std::exception& e) {
            result->success = false;
            result->errorText = e.what();
        }
        // Failed runs are cached as well, so a failing command is not retried before Reset.
        stored = results_.emplace(name, std::move(result)).first;
    }
    const CommandExecutionResult& result = *stored->second;

    const CommandField field = command->Field();
    const bool hasOutput = result.outputAvailable && result.output.has_value();
    // Only fields that read output need a successful run with output; RunStatus reports "failed"
    // instead of throwing.
    if (field == CommandField::Output || field == CommandField::OutputLength) {
        if (!result.success) {
            throw std::runtime_error("Command " + QuoteServerText(name) + " failed execution. " +
                                     result.errorText);
        }
        if (!hasOutput) {
            throw std::runtime_error("Output for the command " + QuoteServerText(name) +
                                     " is not available to evaluate the expression.");
        }
    }
    if (logger_.IsDebug()) {
        logger_.Debug(kTag, "Result of the command " + QuoteServerText(name) + " is: ");
        logger_.Debug(kTag, hasOutput ? *result.output : std::string("Output is not available."));
    }
    switch (field) {
        case CommandField::Output:
            command->SetText(*result.output);
            break;
        case CommandField::OutputLength:
            // Size of the trimmed output in bytes, e.g. 2 for "ok".
            command->SetUInt64(result.output->size());
            break;
        case CommandField::RunStatus:
            command->SetText(result.success ? "successful" : "failed");
            break;
    }
    return true;
}

// Unlike GetValue, looks the name up directly in commands_ and requires an entry that holds a
// command. A command that does not capture output can serve only RunStatus operands; any other
// field throws.
bool CommandFQLOperandHandler::Validate(FieldOperand& operand) {
    auto* command = dynamic_cast<CommandOperand*>(&operand);
    if (command == nullptr) return false;
    const std::string& name = command->CommandName();
    const auto entry = commands_.find(name);
    if (entry == commands_.end() || !entry->second || !entry->second->command) {
        throw std::runtime_error("Command " + QuoteServerText(name) +
                                 " is not present in the commands list.");
    }
    if (entry->second->command->options.captureOutput || command->Field() == CommandField::RunStatus) {
        return true;
    }
    throw std::runtime_error(
        "Command " + QuoteServerText(name) +
        " is configured not to capture output. However, an operand needs output to evalaute.");
}

// Only checks that the name is a key; an entry that holds no command still passes.
void CommandFQLOperandHandler::FindRemediationCommand(const std::string& name) const {
    if (commands_.find(name) == commands_.end()) {
        throw std::runtime_error("Remediation command " + QuoteServerText(name) +
                                 " is not present in the commands list.");
    }
}

}  // namespace Qel::Fql
