/*
 * Lets tests write infix FQL token lists as chained calls, each appending to the one public EUList
 * and returning the builder, so an expression reads left to right in source. Take hands the
 * finished list to the caller by move.
 */
#pragma once

#include <string>

#include "agent/fql/eubase.h"
#include "agent/fql/fieldoperand.h"

namespace Qel::Fql::Testing {

// Builds infix token lists by hand: F("a") appends the three tokens of the
// filter process.name equal "a".
class TokenBuilder {
public:
    TokenBuilder& F(const std::string& name) {
        // The f, = and v prefixes put the filter's name into each token's text, so postfix output
        // such as "fA vA =A" shows which filter every token came from.
        tokens.push_back(MakeProcessQueryOperand(ProcessQueryField::ProcessName, "f" + name,
                                                 FqlDataType::String));
        tokens.push_back(MakeOperator(OperatorCode::Equal, "=" + name));
        auto value = std::make_unique<ValueOperand>(FqlDataType::String);
        value->SetText("v" + name);
        tokens.push_back(std::move(value));
        return *this;
    }
    TokenBuilder& And() { return Op(OperatorCode::And, "and"); }
    TokenBuilder& Or() { return Op(OperatorCode::Or, "or"); }
    TokenBuilder& Op(OperatorCode code, const std::string& text) {
        tokens.push_back(MakeOperator(code, text));
        return *this;
    }
    TokenBuilder& Open() {
        tokens.push_back(MakeBracket(BracketCode::Open, "("));
        return *this;
    }
    TokenBuilder& Close() {
        tokens.push_back(MakeBracket(BracketCode::Close, ")"));
        return *this;
    }
    TokenBuilder& Add(std::unique_ptr<EUBase> token) {
        tokens.push_back(std::move(token));
        return *this;
    }

    // Moves the list out, so the builder's tokens are left moved-from; build a fresh TokenBuilder
    // for the next list.
    EUList Take() { return std::move(tokens); }

    // Public so tests can check its size and token addresses while the builder still owns the
    // tokens.
    EUList tokens;
};

}  // namespace Qel::Fql::Testing
