#include "agent/fql/stringops.h"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <iterator>
#include <stdexcept>

namespace Qel::Fql {

namespace {

template <typename T>
void CombineSets(const std::set<T>& left, OperatorCode code, const std::set<T>& right,
                 std::set<T>& result) {
    std::set<T> combined;
    if (code == OperatorCode::And) {
        std::set_intersection(left.begin(), left.end(), right.begin(), right.end(),
                              std::inserter(combined, combined.end()));
    } else if (code == OperatorCode::Or) {
        std::set_union(left.begin(), left.end(), right.begin(), right.end(),
                       std::inserter(combined, combined.end()));
    } else {
        throw std::runtime_error(
            "Invalid operator found process query operands. Must be AND or OR.");
    }
    result = std::move(combined);
}

}  // namespace

bool CompareStringOperator(const std::string& text, OperatorCode code, const std::string& value) {
    namespace ba = boost::algorithm;
    switch (code) {
        case OperatorCode::CsEqual:
            return text == value;
        case OperatorCode::Equal:
            return ba::iequals(text, value);
        case OperatorCode::CsNotEqual:
            return text != value;
        case OperatorCode::NotEqual:
            return !ba::iequals(text, value);
        case OperatorCode::CsContains:
            return ba::contains(text, value);
        case OperatorCode::Contains:
            return ba::icontains(text, value);
        case OperatorCode::CsNotContains:
            return !ba::contains(text, value);
        case OperatorCode::NotContains:
            return !ba::icontains(text, value);
        case OperatorCode::CsStartsWith:
            return ba::starts_with(text, value);
        case OperatorCode::StartsWith:
            return ba::istarts_with(text, value);
        case OperatorCode::CsNotStartsWith:
            return !ba::starts_with(text, value);
        case OperatorCode::NotStartsWith:
            return !ba::istarts_with(text, value);
        case OperatorCode::CsEndsWith:
            return ba::ends_with(text, value);
        case OperatorCode::EndsWith:
            return ba::iends_with(text, value);
        case OperatorCode::CsNotEndsWith:
            return !ba::ends_with(text, value);
        case OperatorCode::NotEndsWith:
            return !ba::iends_with(text, value);
        case OperatorCode::IsEmpty:
            return text.empty();
        case OperatorCode::IsNotEmpty:
            return !text.empty();
        default:
            throw std::runtime_error("Invalid operator found for the expression.");
    }
}

void CombineStringSets(const std::set<std::string>& left, OperatorCode code,
                       const std::set<std::string>& right, std::set<std::string>& result) {
    CombineSets(left, code, right, result);
}

void CombineProcessIdSets(const std::set<std::int64_t>& left, OperatorCode code,
                          const std::set<std::int64_t>& right, std::set<std::int64_t>& result) {
    CombineSets(left, code, right, result);
}

void CombineIntegerSets(const std::set<std::uint64_t>& left, OperatorCode code,
                        const std::set<std::uint64_t>& right, std::set<std::uint64_t>& result) {
    CombineSets(left, code, right, result);
}

}  // namespace Qel::Fql

namespace Qel::Fql {

namespace {

template <typename T>
bool CompareNumbers(T left, OperatorCode code, T right) {
    switch (code) {
        case OperatorCode::CsEqual:
        case OperatorCode::Equal:
            return left == right;
        case OperatorCode::CsNotEqual:
        case OperatorCode::NotEqual:
            return left != right;
        case OperatorCode::GreaterThan:
            return left > right;
        case OperatorCode::GreaterThanEqual:
            return left >= right;
        case OperatorCode::LessThan:
            return left < right;
        case OperatorCode::LessThanEqual:
            return left <= right;
        default:
            throw std::runtime_error("Invalid operator for integer type expression.");
    }
}

}  // namespace

bool CompareInt64Operator(std::int64_t left, OperatorCode code, std::int64_t right) {
    return CompareNumbers(left, code, right);
}

bool CompareUInt64Operator(std::uint64_t left, OperatorCode code, std::uint64_t right) {
    return CompareNumbers(left, code, right);
}

}  // namespace Qel::Fql
