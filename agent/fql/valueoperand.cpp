/*
 * Implements a typed value cell used as an operand and as a result during query evaluation. Each
 * operand has a fixed data type. Setters check only that type, getters also require that a value
 * was set, and both throw the access error otherwise. Strings, port ranges and address ranges are
 * held on the heap and released by ResetValue, while scalars and sets are held inline. Evaluate
 * combines this left operand with a right one of the same type through the string and number
 * helpers. Comparisons produce a Bool, and set operands produce a set of the same kind.
 */
#include "agent/fql/valueoperand.h"

#include <stdexcept>

#include "agent/fql/stringops.h"

namespace Qel::Fql {

namespace {

const char* const kAccessError = "Invalid access request for value from the value operand.";

// Prints the count first, then the members in set order; for example, {3, 7} gives "2 (3, 7 )" and
// an empty set gives "0".
template <typename Set>
std::string JoinNumbers(const Set& values) {
    std::string text = std::to_string(values.size());
    if (values.empty()) return text;
    text += " (";
    bool first = true;
    for (const auto& value : values) {
        if (!first) text += ", ";
        text += std::to_string(value);
        first = false;
    }
    text += " )";
    return text;
}

}  // namespace

std::string ValueOperand::ToString() const {
    // An operand whose value was never set prints as empty text, whatever its type.
    if (!hasValue_) return {};
    switch (DataType()) {
        case FqlDataType::Bool:
            return boolValue_ ? "true" : "false";
        case FqlDataType::String:
            return text_ ? *text_ : std::string();
        // String sets print only their members joined by ", ", with no count, unlike the number
        // sets.
        case FqlDataType::StringSet: {
            std::string text;
            bool first = true;
            for (const auto& value : stringSet_) {
                if (!first) text += ", ";
                text += value;
                first = false;
            }
            return text;
        }
        case FqlDataType::Int64:
            return std::to_string(int64Value_);
        case FqlDataType::UInt64:
            return std::to_string(uint64Value_);
        case FqlDataType::ProcessSet:
            return JoinNumbers(processSet_);
        case FqlDataType::IntegerSet:
            return JoinNumbers(integerSet_);
        case FqlDataType::PortRange:
            if (!portRange_) return {};
            return std::to_string(portRange_->start) + " - " + std::to_string(portRange_->end);
        case FqlDataType::AddressRange:
            if (!addressRange_) return {};
            return addressRange_->first.toString() + " - " + addressRange_->last.toString();
    }
    return {};
}

std::unique_ptr<ValueOperand> ValueOperand::Evaluate(const ValueOperand& right,
                                                     const Operator& op) const {
    const OperatorCode code = op.Code();
    switch (DataType()) {
        case FqlDataType::Bool: {
            // A Bool operand comes from earlier comparisons or combinations, so only AND and OR
            // can join two of them.
            if (code != OperatorCode::And && code != OperatorCode::Or) {
                throw std::runtime_error("Invalid operator found for the boolean expression.");
            }
            auto result = std::make_unique<ValueOperand>(FqlDataType::Bool);
            // The right operand is read first, so a right side that is not Bool throws before the
            // left is read; both sides are already evaluated, so nothing is short-circuited.
            const bool rightValue = right.GetBool();
            if (code == OperatorCode::And) {
                // AND: a false right gives false, otherwise the left value; for example, left true
                // and right false gives false.
                result->SetBool(rightValue ? GetBool() : false);
            } else {
                // OR: a true right gives true, otherwise the left value.
                result->SetBool(rightValue ? true : GetBool());
            }
            return result;
        }
        case FqlDataType::String: {
            const std::string& value = right.GetString();
            auto result = std::make_unique<ValueOperand>(FqlDataType::Bool);
            // This operand's text is the left side and the right string is the value; for example,
            // "notepad.exe" Contains "PAD" gives true after upper-casing.
            result->SetBool(MatchText(op, value));
            return result;
        }
        // The set cases read the right operand through its getter, so a right side of another type
        // throws the access error.
        case FqlDataType::StringSet: {
            const auto& rightSet = right.GetStringSet();
            std::set<std::string> combined;
            CombineStringSets(GetStringSet(), code, rightSet, combined);
            auto result = std::make_unique<ValueOperand>(FqlDataType::StringSet);
            result->SetStringSet(std::move(combined));
            return result;
        }
        case FqlDataType::ProcessSet: {
            const auto& rightSet = right.GetProcessSet();
            std::set<std::int64_t> combined;
            CombineProcessIdSets(GetProcessSet(), code, rightSet, combined);
            auto result = std::make_unique<ValueOperand>(FqlDataType::ProcessSet);
            result->SetProcessSet(std::move(combined));
            return result;
        }
        case FqlDataType::IntegerSet: {
            const auto& rightSet = right.GetIntegerSet();
            std::set<std::uint64_t> combined;
            CombineIntegerSets(GetIntegerSet(), code, rightSet, combined);
            auto result = std::make_unique<ValueOperand>(FqlDataType::IntegerSet);
            result->SetIntegerSet(std::move(combined));
            return result;
        }
        case FqlDataType::Int64: {
            const std::int64_t rightValue = right.GetInt64();
            auto result = std::make_unique<ValueOperand>(FqlDataType::Bool);
            result->SetBool(CompareInt64Operator(GetInt64(), code, rightValue));
            return result;
        }
        case FqlDataType::UInt64: {
            const std::uint64_t rightValue = right.GetUInt64();
            auto result = std::make_unique<ValueOperand>(FqlDataType::Bool);
            result->SetBool(CompareUInt64Operator(GetUInt64(), code, rightValue));
            return result;
        }
        // PortRange and AddressRange have no binary evaluation and fall through to the throw.
        default:
            break;
    }
    throw std::runtime_error("Invalid datatype found in the expression.");
}

bool ValueOperand::MatchText(const Operator& op, const std::string& text) const {
    return CompareStringOperator(GetString(), op.Code(), text);
}

// Getters use this check: the value must be set and of this type.
void ValueOperand::Require(FqlDataType dataType) const {
    if (!hasValue_ || DataType() != dataType) throw std::runtime_error(kAccessError);
}

// Setters use this check: only the type must match, since they are what set the value.
void ValueOperand::RequireType(FqlDataType dataType) const {
    if (DataType() != dataType) throw std::runtime_error(kAccessError);
}

bool ValueOperand::GetBool() const {
    Require(FqlDataType::Bool);
    return boolValue_;
}

const std::string& ValueOperand::GetString() const {
    Require(FqlDataType::String);
    if (!text_) throw std::runtime_error(kAccessError);
    return *text_;
}

const std::set<std::string>& ValueOperand::GetStringSet() const {
    Require(FqlDataType::StringSet);
    return stringSet_;
}

std::int64_t ValueOperand::GetInt64() const {
    Require(FqlDataType::Int64);
    return int64Value_;
}

std::uint64_t ValueOperand::GetUInt64() const {
    Require(FqlDataType::UInt64);
    return uint64Value_;
}

const std::set<std::int64_t>& ValueOperand::GetProcessSet() const {
    Require(FqlDataType::ProcessSet);
    return processSet_;
}

const std::set<std::uint64_t>& ValueOperand::GetIntegerSet() const {
    Require(FqlDataType::IntegerSet);
    return integerSet_;
}

const NetworkPortRange& ValueOperand::GetPortRange() const {
    Require(FqlDataType::PortRange);
    if (!portRange_) throw std::runtime_error(kAccessError);
    return *portRange_;
}

const NetworkAddressRange& ValueOperand::GetAddressRange() const {
    Require(FqlDataType::AddressRange);
    if (!addressRange_) throw std::runtime_error(kAccessError);
    return *addressRange_;
}

void ValueOperand::ResetValue() {
    // Only the heap-held members are released; scalar and set members keep their old contents, and
    // hasValue_ keeps them from being read.
    if (!hasValue_) return;
    text_.reset();
    portRange_.reset();
    addressRange_.reset();
    hasValue_ = false;
}

void ValueOperand::SetText(const std::string& text) {
    RequireType(FqlDataType::String);
    ResetValue();
    // The string is copied onto the heap; a later setter or ResetValue frees it.
    text_ = std::make_unique<std::string>(text);
    hasValue_ = true;
}

void ValueOperand::SetBool(bool value) {
    RequireType(FqlDataType::Bool);
    ResetValue();
    boolValue_ = value;
    hasValue_ = true;
}

void ValueOperand::SetInt64(std::int64_t value) {
    RequireType(FqlDataType::Int64);
    ResetValue();
    int64Value_ = value;
    hasValue_ = true;
}

void ValueOperand::SetUInt64(std::uint64_t value) {
    RequireType(FqlDataType::UInt64);
    ResetValue();
    uint64Value_ = value;
    hasValue_ = true;
}

void ValueOperand::SetPortRange(const NetworkPortRange& range) {
    RequireType(FqlDataType::PortRange);
    ResetValue();
    portRange_ = std::make_unique<NetworkPortRange>(range);
    hasValue_ = true;
}

void ValueOperand::SetAddressRange(const NetworkAddressRange& range) {
    RequireType(FqlDataType::AddressRange);
    ResetValue();
    addressRange_ = std::make_unique<NetworkAddressRange>(range);
    hasValue_ = true;
}

// The set setters replace the set directly and do not call ResetValue, since a set is held inline.
void ValueOperand::SetStringSet(std::set<std::string> values) {
    RequireType(FqlDataType::StringSet);
    stringSet_ = std::move(values);
    hasValue_ = true;
}

void ValueOperand::SetProcessSet(std::set<std::int64_t> values) {
    RequireType(FqlDataType::ProcessSet);
    processSet_ = std::move(values);
    hasValue_ = true;
}

void ValueOperand::SetIntegerSet(std::set<std::uint64_t> values) {
    RequireType(FqlDataType::IntegerSet);
    integerSet_ = std::move(values);
    hasValue_ = true;
}

// Checks against the operand's declared data type, even when the operand holds no value yet.
bool OperatorSupportsDataType(const Operator& op, const Operand& operand) {
    return OperatorSupportsDataType(op.Code(), operand.DataType());
}

}  // namespace Qel::Fql
