#pragma once

#include <Poco/JSON/Object.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "agent/fql/eubase.h"
#include "agent/fql/networkrange.h"

namespace Qel::Fql {

// A token that stands for a value: a literal, a result or a field.
class Operand : public EUBase {
public:
    explicit Operand(FqlDataType dataType) : EUBase(EUKind::Operand), dataType_(dataType) {}
    virtual bool IsField() const = 0;

    FqlDataType DataType() const { return dataType_; }
    // Where the filter's "context" object is kept among its policy's parts
    // (FilterParserContext::contexts); none unless the filter carried one and its policy
    // keeps them.
    std::optional<std::size_t> ContextPart() const { return contextPart_; }
    void SetContextPart(std::size_t index) { contextPart_ = index; }

private:
    std::optional<std::size_t> contextPart_;
    FqlDataType dataType_;
};

// A typed value. Only the member that belongs to the data type is used, and
// every access checks the type and the has-value flag.
class ValueOperand : public Operand {
public:
    explicit ValueOperand(FqlDataType dataType) : Operand(dataType) {}

    std::string ToString() const override;
    bool IsField() const override { return false; }
    // Combines this (left) operand with the right one under the operator.
    virtual std::unique_ptr<ValueOperand> Evaluate(const ValueOperand& right,
                                                   const Operator& op) const;
    // Applies a string operator with this operand's text on the tested side.
    virtual bool MatchText(const Operator& op, const std::string& text) const;

    bool HasValue() const { return hasValue_; }

    bool GetBool() const;
    const std::string& GetString() const;
    const std::set<std::string>& GetStringSet() const;
    std::int64_t GetInt64() const;
    std::uint64_t GetUInt64() const;
    const std::set<std::int64_t>& GetProcessSet() const;
    const std::set<std::uint64_t>& GetIntegerSet() const;
    const NetworkPortRange& GetPortRange() const;
    const NetworkAddressRange& GetAddressRange() const;

    void ResetValue();
    // Setters require the operand's own data type; the data type never changes.
    void SetText(const std::string& text);
    void SetBool(bool value);
    void SetInt64(std::int64_t value);
    void SetUInt64(std::uint64_t value);
    void SetPortRange(const NetworkPortRange& range);
    void SetAddressRange(const NetworkAddressRange& range);
    void SetStringSet(std::set<std::string> values);
    void SetProcessSet(std::set<std::int64_t> values);
    void SetIntegerSet(std::set<std::uint64_t> values);

private:
    void Require(FqlDataType dataType) const;
    void RequireType(FqlDataType dataType) const;

    bool hasValue_ = false;
    bool boolValue_ = false;
    std::int64_t int64Value_ = 0;
    std::uint64_t uint64Value_ = 0;
    std::set<std::string> stringSet_;
    std::set<std::int64_t> processSet_;
    std::set<std::uint64_t> integerSet_;
    std::unique_ptr<std::string> text_;
    std::unique_ptr<NetworkPortRange> portRange_;
    std::unique_ptr<NetworkAddressRange> addressRange_;
};

// True when the operator admits the operand's data type.
bool OperatorSupportsDataType(const Operator& op, const Operand& operand);

}  // namespace Qel::Fql
