/*
 * Out-of-line behaviour of the field operands: a readable description, the run-status wildcard,
 * factories that return owned operands, and a field-name lookup that works across both operand
 * families by runtime type checks.
 */
#include "agent/fql/fieldoperand.h"

namespace Qel::Fql {

// An empty ToString result counts as no value, so field "cmd1.output" with value "5" gives
// "cmd1.output (5)" and with no value gives "cmd1.output".
std::string FieldOperand::Describe() const {
    const std::string value = ToString();
    if (value.empty()) return fieldName_;
    return fieldName_ + " (" + value + ")";
}

bool CommandOperand::MatchText(const Operator& op, const std::string& text) const {
    // The text test is exact, so "ANY" still goes through the base matching; every other field
    // also falls through to ValueOperand::MatchText.
    if (field_ == CommandField::RunStatus && text == "any") return true;
    return ValueOperand::MatchText(op, text);
}

std::unique_ptr<CommandOperand> MakeCommandOperand(CommandField field, const std::string& fieldName,
                                                   FqlDataType dataType,
                                                   const std::string& commandName) {
    return std::make_unique<CommandOperand>(field, fieldName, dataType, commandName);
}

std::unique_ptr<ProcessOperand> MakeProcessOperand(ProcessConditionField field,
                                                   const std::string& fieldName,
                                                   FqlDataType dataType,
                                                   const std::string& queryName) {
    return std::make_unique<ProcessOperand>(field, fieldName, dataType, queryName);
}

std::unique_ptr<ProcessQueryOperand> MakeProcessQueryOperand(ProcessQueryField field,
                                                             const std::string& fieldName,
                                                             FqlDataType dataType) {
    return std::make_unique<ProcessQueryOperand>(field, fieldName, dataType);
}

std::string OperandFieldName(const Operand& operand) {
    // DBOperand does not derive from FieldOperand, so both casts are needed; FieldOperand is tried
    // first.
    if (const auto* field = dynamic_cast<const FieldOperand*>(&operand)) return field->FieldName();
    if (const auto* db = dynamic_cast<const DBOperand*>(&operand)) return db->FieldName();
    return operand.ToString();
}

}  // namespace Qel::Fql
