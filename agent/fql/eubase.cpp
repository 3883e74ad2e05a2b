/*
 * Factory helpers that build operator and bracket tokens on the heap and return them as
 * unique_ptr, ready to be moved into an EUList.
 */
#include "agent/fql/eubase.h"

namespace Qel::Fql {

std::unique_ptr<Operator> MakeOperator(OperatorCode code, const std::string& text) {
    return std::make_unique<Operator>(code, text);
}

std::unique_ptr<Bracket> MakeBracket(BracketCode code, const std::string& text) {
    return std::make_unique<Bracket>(code, text);
}

}  // namespace Qel::Fql
