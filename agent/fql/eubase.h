#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/fql/fqldefs.h"

namespace Qel::Fql {

// One token of a condition: an operator, a bracket or an operand.
class EUBase {
public:
    explicit EUBase(EUKind kind) : kind_(kind) {}
    virtual std::string ToString() const = 0;
    virtual ~EUBase() = default;

    EUKind Kind() const { return kind_; }

private:
    EUKind kind_;
};

// A condition's tokens in infix order, owning them.
using EUList = std::vector<std::unique_ptr<EUBase>>;
// Tokens of an EUList in postfix order; the EUList must outlive it.
using EUPostfixList = std::vector<const EUBase*>;

class Operator : public EUBase {
public:
    Operator(OperatorCode code, std::string text)
        : EUBase(EUKind::Operator), code_(code), text_(std::move(text)) {}
    std::string ToString() const override { return text_; }

    OperatorCode Code() const { return code_; }
    const std::string& Text() const { return text_; }

private:
    OperatorCode code_;
    std::string text_;
};

class Bracket : public EUBase {
public:
    Bracket(BracketCode code, std::string text)
        : EUBase(EUKind::Bracket), code_(code), text_(std::move(text)) {}
    std::string ToString() const override { return text_; }

    BracketCode Code() const { return code_; }

private:
    BracketCode code_;
    std::string text_;
};

std::unique_ptr<Operator> MakeOperator(OperatorCode code, const std::string& text);
std::unique_ptr<Bracket> MakeBracket(BracketCode code, const std::string& text);

}  // namespace Qel::Fql
