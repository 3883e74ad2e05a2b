/*
 * Operand types for the fields a condition can name. FieldOperand subclasses are tagged with an
 * OperandSource and receive a value before evaluation, while DBOperand subclasses stay names. Each
 * concrete class adds the enum id of its field. Command and process operands also carry the name
 * of the command or query that supplies them, which the parsers cut from the filter key. Factories
 * build each one as an owned pointer for the token lists.
 */
#pragma once

#include <memory>
#include <string>

#include "agent/fql/valueoperand.h"

namespace Qel::Fql {

// A field whose value an operand handler supplies before evaluation.
class FieldOperand : public ValueOperand {
public:
    // The source tag is fixed by each subclass constructor, so code can tell command operands from
    // process operands without a cast.
    FieldOperand(OperandSource source, std::string fieldName, FqlDataType dataType)
        : ValueOperand(dataType), source_(source), fieldName_(std::move(fieldName)) {}

    bool IsField() const override { return true; }
    // The field name, followed by " (value)" once a value is set.
    virtual std::string Describe() const;

    OperandSource Source() const { return source_; }
    const std::string& FieldName() const { return fieldName_; }

private:
    OperandSource source_;
    // Holds the whole filter key, such as "cmd1.output", not only the part before the dot.
    std::string fieldName_;
};

class CommandOperand : public FieldOperand {
public:
    // fieldName is the full filter key and commandName is its text before the first dot; for key
    // "cmd1.output" the parser passes "cmd1".
    CommandOperand(CommandField field, std::string fieldName, FqlDataType dataType,
                   std::string commandName)
        : FieldOperand(OperandSource::Command, std::move(fieldName), dataType),
          field_(field),
          commandName_(std::move(commandName)) {}

    // A run status compared with "any" matches whatever the operator.
    bool MatchText(const Operator& op, const std::string& text) const override;

    CommandField Field() const { return field_; }
    const std::string& CommandName() const { return commandName_; }

private:
    // Which command field this is; MatchText checks it for RunStatus.
    CommandField field_;
    std::string commandName_;
};

class ProcessOperand : public FieldOperand {
public:
    // queryName is the key's text before the first dot; for key "q1.count" the parser passes "q1".
    ProcessOperand(ProcessConditionField field, std::string fieldName, FqlDataType dataType,
                   std::string queryName)
        : FieldOperand(OperandSource::Process, std::move(fieldName), dataType),
          field_(field),
          queryName_(std::move(queryName)) {}

    ProcessConditionField Field() const { return field_; }
    const std::string& QueryName() const { return queryName_; }

private:
    ProcessConditionField field_;
    std::string queryName_;
};

// A field matched against records rather than given a value.
class DBOperand : public Operand {
public:
    // Returns the name, so ToString and OperandFieldName give the same text for this family.
    std::string ToString() const override { return fieldName_; }
    bool IsField() const override { return true; }

    const std::string& FieldName() const { return fieldName_; }

protected:
    // Protected, so only subclasses such as ProcessQueryOperand create one, each adding its own
    // field id.
    DBOperand(std::string fieldName, FqlDataType dataType)
        : Operand(dataType), fieldName_(std::move(fieldName)) {}

private:
    std::string fieldName_;
};

class ProcessQueryOperand : public DBOperand {
public:
    // Unlike the FieldOperand family, this takes no source tag and no query name; the field id
    // alone says what is tested.
    ProcessQueryOperand(ProcessQueryField field, std::string fieldName, FqlDataType dataType)
        : DBOperand(std::move(fieldName), dataType), field_(field) {}

    ProcessQueryField Field() const { return field_; }

private:
    ProcessQueryField field_;
};

// The parsers call these after finding the field's data type in the matching types table.
std::unique_ptr<CommandOperand> MakeCommandOperand(CommandField field, const std::string& fieldName,
                                                   FqlDataType dataType,
                                                   const std::string& commandName);
std::unique_ptr<ProcessOperand> MakeProcessOperand(ProcessConditionField field,
                                                   const std::string& fieldName,
                                                   FqlDataType dataType,
                                                   const std::string& queryName);
std::unique_ptr<ProcessQueryOperand> MakeProcessQueryOperand(ProcessQueryField field,
                                                             const std::string& fieldName,
                                                             FqlDataType dataType);

// The field name of a FieldOperand or DBOperand; ToString of any other operand.
std::string OperandFieldName(const Operand& operand);

}  // namespace Qel::Fql
