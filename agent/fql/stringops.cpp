/*
 * Implements the text comparisons, number comparisons and AND/OR set combinations that value
 * operands evaluate. CompareStringOperator sends each operator code either to a case-sensitive
 * helper or to its case-insensitive twin. The case-insensitive twins upper-case through an
 * UpperText built once per call. Signed and unsigned 64-bit comparisons share one template, and
 * the three set combiners share another. An unsupported operator code throws std::runtime_error.
 */
#include "agent/fql/stringops.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <locale>
#include <stdexcept>
#include <string_view>

namespace Qel::Fql {

namespace {

// Works on sorted std::set ranges, so both algorithms run in linear time over the two sizes; for
// example, {1,2,3} AND {2,3,4} gives {2,3}, and OR gives {1,2,3,4}.
template <typename T>
void CombineSets(const std::set<T>& left, OperatorCode code, const std::set<T>& right,
                 std::set<T>& result) {
    // Building into a local set and moving it in at the end lets result be the same object as left
    // or right.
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

// The case-insensitive forms compare after upper-casing both sides with the character
// classification of the default locale. Each side is upper-cased once, in one pass, so a form
// costs at most a linear pass more than its case-sensitive twin.
class UpperText {
public:
    // Only a reference to the facet is kept, so the locale passed in must outlive this object.
    explicit UpperText(const std::locale& locale)
        : ctype_(std::use_facet<std::ctype<char>>(locale)) {}

    std::string operator()(std::string_view text) const {
        std::string upper(text);
        // Upper-cases byte by byte in place, so the length never changes; multi-byte characters
        // are not folded as units.
        ctype_.toupper(upper.data(), upper.data() + upper.size());
        return upper;
    }

private:
    const std::ctype<char>& ctype_;
};

// Linear in both lengths whatever the texts hold (memmem searches two-way).
bool Contains(std::string_view text, std::string_view value) {
    // An empty value is found in any text, including an empty one.
    if (value.empty()) return true;
    return ::memmem(text.data(), text.size(), value.data(), value.size()) != nullptr;
}

bool StartsWith(std::string_view text, std::string_view value) {
    // The size check keeps a longer value from matching a shorter text.
    return text.size() >= value.size() && text.substr(0, value.size()) == value;
}

bool EndsWith(std::string_view text, std::string_view value) {
    // The size check is needed here: without it text.size() - value.size() would wrap around, and
    // substr would throw std::out_of_range.
    return text.size() >= value.size() && text.substr(text.size() - value.size()) == value;
}

// The same tests on upper-cased text (bytes that are equal as they are need no upper-casing);
// only the part of the text that the value can meet is upper-cased.
bool IEqual(const UpperText& upper, std::string_view text, std::string_view value) {
    // Texts of different lengths can never be equal, so they are rejected before any upper-casing.
    if (text.size() != value.size()) return false;
    return text == value || upper(text) == upper(value);
}

bool IContains(const UpperText& upper, std::string_view text, std::string_view value) {
    // A value longer than the text cannot occur in it, so the check skips the upper-casing in that
    // case.
    return text.size() >= value.size() && Contains(upper(text), upper(value));
}

bool IStartsWith(const UpperText& upper, std::string_view text, std::string_view value) {
    // Only the prefix of the value's length is compared; for example, text "C:\Windows\app"
    // StartsWith "c:\windows" compares the first 10 bytes upper-cased.
    return text.size() >= value.size() && IEqual(upper, text.substr(0, value.size()), value);
}

bool IEndsWith(const UpperText& upper, std::string_view text, std::string_view value) {
    return text.size() >= value.size() &&
           IEqual(upper, text.substr(text.size() - value.size()), value);
}

}  // namespace

bool CompareStringOperator(const std::string& text, OperatorCode code, const std::string& value) {
    // A default-constructed std::locale copies the global locale at the time of the call; it is
    // declared before upper because upper holds a reference into its facet.
    const std::locale locale;
    const UpperText upper(locale);
    // Codes without a Cs prefix are case-insensitive; IsEmpty and IsNotEmpty look only at text and
    // ignore value.
    switch (code) {
        case OperatorCode::CsEqual:
            return text == value;
        case OperatorCode::Equal:
            return IEqual(upper, text, value);
        case OperatorCode::CsNotEqual:
            return text != value;
        case OperatorCode::NotEqual:
            return !IEqual(upper, text, value);
        case OperatorCode::CsContains:
            return Contains(text, value);
        case OperatorCode::Contains:
            return IContains(upper, text, value);
        case OperatorCode::CsNotContains:
            return !Contains(text, value);
        case OperatorCode::NotContains:
            return !IContains(upper, text, value);
        case OperatorCode::CsStartsWith:
            return StartsWith(text, value);
        case OperatorCode::StartsWith:
            return IStartsWith(upper, text, value);
        case OperatorCode::CsNotStartsWith:
            return !StartsWith(text, value);
        case OperatorCode::NotStartsWith:
            return !IStartsWith(upper, text, value);
        case OperatorCode::CsEndsWith:
            return EndsWith(text, value);
        case OperatorCode::EndsWith:
            return IEndsWith(upper, text, value);
        case OperatorCode::CsNotEndsWith:
            return !EndsWith(text, value);
        case OperatorCode::NotEndsWith:
            return !IEndsWith(upper, text, value);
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
    // Case-sensitive and case-insensitive equality codes mean the same for numbers; comparisons
    // use T, so unsigned values compare as unsigned.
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
