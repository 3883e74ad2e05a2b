#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "agent/fql/fqldefs.h"

namespace Qel::Fql {

// One string operator (codes 2..19) with text on the left and value on the right.
bool CompareStringOperator(const std::string& text, OperatorCode code, const std::string& value);

// Fills result with the intersection ("and") or union ("or") of the two sets.
void CombineStringSets(const std::set<std::string>& left, OperatorCode code,
                       const std::set<std::string>& right, std::set<std::string>& result);
void CombineProcessIdSets(const std::set<std::int64_t>& left, OperatorCode code,
                          const std::set<std::int64_t>& right, std::set<std::int64_t>& result);
void CombineIntegerSets(const std::set<std::uint64_t>& left, OperatorCode code,
                        const std::set<std::uint64_t>& right, std::set<std::uint64_t>& result);

}  // namespace Qel::Fql

namespace Qel::Fql {

// Number comparison (codes 2..5, 20..23), field on the left; other codes throw
// "Invalid operator for integer type expression.".
bool CompareInt64Operator(std::int64_t left, OperatorCode code, std::int64_t right);
bool CompareUInt64Operator(std::uint64_t left, OperatorCode code, std::uint64_t right);

}  // namespace Qel::Fql
