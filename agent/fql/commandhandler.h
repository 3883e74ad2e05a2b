#pragma once

#include <map>
#include <memory>
#include <string>

#include "agent/fql/operandhandler.h"
#include "agent/fql/policyparsers.h"
#include "framework/process/iprocopsinterface.h"
#include "framework_app/logger/iapploggerinterface.h"

namespace Qel::Fql {

// Evaluation modes of a policy condition: they name the run's temporary files.
constexpr int kCommandModeDetection = 0;
constexpr int kCommandModeRemediationRecheck = 1;

// Runs each named command of a policy at most once between two Reset calls and
// gives "command.output", "command.output.length" and "command.runstatus" operands
// their values.
class CommandFQLOperandHandler : public OperandHandlerInterface {
public:
    CommandFQLOperandHandler(CustomCommandMap commands, App::Utils::IAppLoggerInterface& logger,
                             Framework::HostProcess::IProcOpsInterface& procOps);

    void Reset() override;
    bool GetValue(FieldOperand& operand, int mode) override;
    bool Validate(FieldOperand& operand) override;

    // Throws when the policy defines no command of that name.
    void FindRemediationCommand(const std::string& name) const;
    const CustomCommandMap& Commands() const { return commands_; }

private:
    CustomCommandMap commands_;
    std::map<std::string, std::unique_ptr<Framework::HostProcess::CommandExecutionResult>> results_;
    App::Utils::IAppLoggerInterface& logger_;
    Framework::HostProcess::IProcOpsInterface& procOps_;
};

// The temporary-file identifiers of a run in the given mode.
Framework::HostProcess::ScriptIdentifiers CommandModeIdentifiers(int mode);

}  // namespace Qel::Fql
