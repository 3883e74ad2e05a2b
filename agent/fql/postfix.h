#pragma once

#include "agent/fql/eubase.h"

namespace Qel::Fql {

// Reorders an infix token list into postfix order: operands as they come,
// operators by precedence ("and" over "or", equal precedence grouping to the
// right), brackets dropped. postfix is emptied first and points into infix.
void ConvertToPostfix(const EUList& infix, EUPostfixList& postfix);

}  // namespace Qel::Fql
