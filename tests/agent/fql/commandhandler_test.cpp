/*
 * Tests CommandFQLOperandHandler, which serves FQL operands for a command's output, output length
 * and run status. It runs the command through mocked process operations, trims the output, and
 * reuses one run until Reset. Validate, the error messages, remediation lookups and debug lines
 * are also checked. The fixture's fake answers each run by its command text, so each named command
 * exercises a single outcome.
 */
#include "agent/fql/commandhandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/agent/fql/fqlfakes.h"
#include "tests/support/loggers/testloggers.h"

namespace Qel::Fql {
namespace {

using ::testing::_;
using ::testing::Field;
using ::testing::NiceMock;
using ::testing::Return;
using Framework::HostProcess::CommandExecutionResult;
using Framework::HostProcess::CustomCommandSpec;
using Framework::HostProcess::ScriptIdentifiers;

// Builds a named command entry whose spec holds the text and the captureOutput option, with
// capture on by default.
std::shared_ptr<CustomCommand> Command(const std::string& name, const std::string& text,
                                       bool captureOutput = true) {
    auto entry = MakeCustomCommandEntry();
    entry->name = name;
    entry->command = Framework::HostProcess::MakeCustomCommandSpec();
    entry->command->command = text;
    entry->command->options.captureOutput = captureOutput;
    return entry;
}

// Names the operand "<command>.output", ".length" or ".status". Only OutputLength is typed UInt64;
// the other two are String.
std::unique_ptr<CommandOperand> Operand(CommandField field, const std::string& command) {
    const char* suffix = field == CommandField::Output         ? ".output"
                         : field == CommandField::OutputLength ? ".length"
                                                               : ".status";
    return MakeCommandOperand(field, command + suffix,
                              field == CommandField::OutputLength ? FqlDataType::UInt64
                                                                  : FqlDataType::String,
                              command);
}

// Runs answer by command text: output "<text> out", "<text>" "fail" throws, "quiet" captures nothing.
void Outputs(Testing::MockProcOps& procOps, std::map<std::string, std::string> outputs) {
    // "throws" raises an exception and "refused" reports failure with an error text. Texts listed
    // in outputs get that output. Any other text returns with the result untouched, which the
    // handler treats as a successful run with no output.
    ON_CALL(procOps, RunCommand(_, _, _))
        .WillByDefault([outputs](const CustomCommandSpec& spec, const ScriptIdentifiers&,
                                 CommandExecutionResult& result) {
            if (spec.command == "throws") throw std::runtime_error("Failed to create the process.");
            if (spec.command == "refused") {
                result.success = false;
                result.errorText = "Unknown execution type for Windows.";
                return;
            }
            const auto it = outputs.find(spec.command);
            if (it == outputs.end()) return;
            result.output = it->second;
            result.outputAvailable = true;
        });
}

class FqlCommandHandler : public ::testing::Test {
protected:
    // "empty" maps to a null entry, so a known name without a command can be told apart from a
    // name that is not in the list.
    FqlCommandHandler()
        : handler_({{"a", Command("a", "cmd-a")},
                    {"b", Command("b", "cmd-b")},
                    {"quiet", Command("quiet", "cmd-q")},
                    {"nocap", Command("nocap", "cmd-n", false)},
                    {"throws", Command("throws", "throws")},
                    {"refused", Command("refused", "refused")},
                    {"empty", nullptr}},
                   logger_, procOps_) {
        // cmd-a's output is padded with whitespace and control characters on both sides; trimming
        // leaves "hello world", 11 characters.
        Outputs(procOps_, {{"cmd-a", "\t \r\n hello world \x07\x0b\x0c\r\n "}, {"cmd-b", "x"}});
    }

    std::string FailureOf(CommandField field, const std::string& command, bool validate = false) {
        auto operand = Operand(field, command);
        try {
            if (validate) {
                handler_.Validate(*operand);
            } else {
                handler_.GetValue(*operand, kCommandModeDetection);
            }
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "<none>";
    }

    NiceMock<::Testing::MockLogger> logger_;
    NiceMock<Testing::MockProcOps> procOps_;
    CommandFQLOperandHandler handler_;
};

// The expectation allows one run. All three fields, read under three different modes including 7,
// share it, and the run is named by the first call's detection mode.
TEST_F(FqlCommandHandler, RunsEachCommandOncePerResetAndTrimsItsOutput) {
    EXPECT_CALL(procOps_, RunCommand(Field(&CustomCommandSpec::command, "cmd-a"),
                                     Field(&ScriptIdentifiers::outputIdentifier,
                                           "qel_cmd_policy_detection"),
                                     _));
    auto output = Operand(CommandField::Output, "a");
    auto length = Operand(CommandField::OutputLength, "a");
    auto status = Operand(CommandField::RunStatus, "a");
    EXPECT_TRUE(handler_.GetValue(*output, kCommandModeDetection));
    // Served from the run already made in detection mode; the mode passed here does not start a
    // second run.
    EXPECT_TRUE(handler_.GetValue(*length, kCommandModeRemediationRecheck));
    EXPECT_TRUE(handler_.GetValue(*status, 7));
    EXPECT_EQ(output->GetString(), "hello world");
    EXPECT_EQ(length->GetUInt64(), 11u);
    EXPECT_EQ(status->GetString(), "successful");
    // Describe shows the operand name followed by its current value in parentheses.
    EXPECT_EQ(output->Describe(), "a.output (hello world)");
    ::testing::Mock::VerifyAndClearExpectations(&procOps_);

    // After a reset the next call runs it again, named by that call's mode.
    handler_.Reset();
    EXPECT_CALL(procOps_,
                RunCommand(_,
                           AllOf(Field(&ScriptIdentifiers::outputIdentifier,
                                       "qel_cmd_policy_remediation_recheck"),
                                 Field(&ScriptIdentifiers::scriptIdentifier,
                                       "qel_cmd_policy_remediation_recheck_script")),
                           _));
    // After Reset the first call runs the command again, and the output and script identifiers
    // both come from this call's remediation-recheck mode.
    EXPECT_TRUE(handler_.GetValue(*output, kCommandModeRemediationRecheck));
    // A second run here would exceed the single expected call, so this value must come from the
    // cached result.
    EXPECT_TRUE(handler_.GetValue(*output, kCommandModeDetection));
}

// A thrown error and a refused run both read as "failed". A run that produced no output still
// reads as "successful".
TEST_F(FqlCommandHandler, FailedRunsAndMissingOutput) {
    auto status = Operand(CommandField::RunStatus, "throws");
    EXPECT_TRUE(handler_.GetValue(*status, kCommandModeDetection));
    EXPECT_EQ(status->GetString(), "failed");
    auto refusedStatus = Operand(CommandField::RunStatus, "refused");
    EXPECT_TRUE(handler_.GetValue(*refusedStatus, kCommandModeDetection));
    EXPECT_EQ(refusedStatus->GetString(), "failed");
    auto quietStatus = Operand(CommandField::RunStatus, "quiet");
    EXPECT_TRUE(handler_.GetValue(*quietStatus, kCommandModeDetection));
    EXPECT_EQ(quietStatus->GetString(), "successful");

    struct Case {
        CommandField field;
        const char* command;
        std::string failure;
    };
    // Asking for Output or OutputLength after a failed run throws that run's error text. A run
    // without output, an unknown name and a null entry each have their own message; the one for an
    // unknown name ends in a space.
    const std::vector<Case> cases{
        {CommandField::Output, "throws",
         "Command throws failed execution. Failed to create the process."},
        {CommandField::OutputLength, "refused",
         "Command refused failed execution. Unknown execution type for Windows."},
        {CommandField::Output, "quiet",
         "Output for the command quiet is not available to evaluate the expression."},
        {CommandField::RunStatus, "missing",
         "Entry missing not found in the query collection list. "},
        {CommandField::Output, "empty", "Command not found in the list. Name: empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(FailureOf(c.field, c.command), c.failure) << c.command;
}

TEST_F(FqlCommandHandler, ValidateAndRemediationLookups) {
    // Validate rejects output-needing fields on a command that does not capture output.
    // OutputLength gets the same message as Output.
    EXPECT_EQ(FailureOf(CommandField::Output, "nocap", true),
              "Command nocap is configured not to capture output. However, an operand needs "
              "output to evalaute.");
    EXPECT_EQ(FailureOf(CommandField::OutputLength, "nocap", true),
              FailureOf(CommandField::Output, "nocap", true));
    // RunStatus needs no output, so it passes Validate on the same command.
    EXPECT_EQ(FailureOf(CommandField::RunStatus, "nocap", true), "<none>");
    EXPECT_EQ(FailureOf(CommandField::Output, "a", true), "<none>");
    EXPECT_EQ(FailureOf(CommandField::Output, "zzz", true),
              "Command zzz is not present in the commands list.");

    // Operands of other handlers are not served.
    auto process = MakeProcessOperand(ProcessConditionField::ProcessCount, "q.count",
                                      FqlDataType::UInt64, "q");
    // Both calls return false rather than throwing for an operand the handler does not serve.
    EXPECT_FALSE(handler_.Validate(*process));
    EXPECT_FALSE(handler_.GetValue(*process, kCommandModeDetection));

    // Remediation lookups use the same command list and throw their own message for an unknown
    // name.
    EXPECT_NO_THROW(handler_.FindRemediationCommand("b"));
    try {
        handler_.FindRemediationCommand("fix");
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Remediation command fix is not present in the commands list.");
    }
    EXPECT_EQ(FindQueryEntry(handler_.Commands(), "b")->command->command, "cmd-b");
}

TEST_F(FqlCommandHandler, DebugLinesShowTheOutput) {
    // With debug on, each value read logs a header line and then either the trimmed output or
    // "Output is not available."; InSequence makes the order part of the check.
    ON_CALL(logger_, IsDebug()).WillByDefault(Return(true));
    ::testing::InSequence order;
    EXPECT_CALL(logger_, Debug("COMMAND_FQL", "Result of the command a is: "));
    EXPECT_CALL(logger_, Debug("COMMAND_FQL", "hello world"));
    EXPECT_CALL(logger_, Debug("COMMAND_FQL", "Result of the command quiet is: "));
    EXPECT_CALL(logger_, Debug("COMMAND_FQL", "Output is not available."));
    auto output = Operand(CommandField::Output, "a");
    handler_.GetValue(*output, kCommandModeDetection);
    auto status = Operand(CommandField::RunStatus, "quiet");
    handler_.GetValue(*status, kCommandModeDetection);
}

}  // namespace
}  // namespace Qel::Fql
