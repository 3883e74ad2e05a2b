/*
 * Turns an infix token list into postfix order with a shunting-yard pass: operands go straight to
 * the output, operators wait on a stack until a lower-precedence one arrives, and brackets only
 * group. The output holds raw pointers to tokens that infix still owns.
 */
#include "agent/fql/postfix.h"

namespace Qel::Fql {

namespace {

// Operators missing from FqlOperatorPrecedence get precedence 3.
std::int16_t Precedence(const Operator& op) {
    const auto it = FqlOperatorPrecedence.find(op.Code());
    return it == FqlOperatorPrecedence.end() ? std::int16_t{3} : it->second;
}

}  // namespace

void ConvertToPostfix(const EUList& infix, EUPostfixList& postfix) {
    postfix.clear();
    // Holds operators and opening brackets only.
    std::vector<const EUBase*> stack;
    for (const auto& owned : infix) {
        const EUBase* token = owned.get();
        if (token == nullptr) continue;
        if (token->Kind() == EUKind::Operand) {
            postfix.push_back(token);
        } else if (const auto* op = dynamic_cast<const Operator*>(token)) {
            const std::int16_t precedence = Precedence(*op);
            while (!stack.empty()) {
                const auto* top = dynamic_cast<const Operator*>(stack.back());
                // Only strictly higher precedence is popped, so equal operators stay stacked and
                // group to the right: a or b or c becomes a b c or or.
                if (top == nullptr || Precedence(*top) <= precedence) break;
                postfix.push_back(top);
                stack.pop_back();
            }
            stack.push_back(op);
        } else if (const auto* bracket = dynamic_cast<const Bracket*>(token)) {
            if (bracket->Code() == BracketCode::Open) {
                stack.push_back(bracket);
                continue;
            }
            while (!stack.empty()) {
                const EUBase* top = stack.back();
                stack.pop_back();
                // Popping stops at the nearest opening bracket, which is dropped; a closing
                // bracket with no match empties the whole stack into the output.
                if (dynamic_cast<const Bracket*>(top) != nullptr) break;
                postfix.push_back(top);
            }
        }
    }
    while (!stack.empty()) {
        const EUBase* top = stack.back();
        stack.pop_back();
        // Opening brackets left unclosed are discarded here.
        if (dynamic_cast<const Operator*>(top) != nullptr) postfix.push_back(top);
    }
}

}  // namespace Qel::Fql
