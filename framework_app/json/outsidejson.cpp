#include "framework_app/json/outsidejson.h"

#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <stdexcept>

namespace Framework::JSON {

namespace {

constexpr std::string_view kUInt64Max = "18446744073709551615";
constexpr std::string_view kInt64MinMagnitude = "9223372036854775808";
constexpr std::size_t kShownDigits = 40;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// digits holds no sign and no leading zero (but may be "0").
bool WithinRange(std::string_view digits, bool negative) {
    const std::string_view limit = negative ? kInt64MinMagnitude : kUInt64Max;
    if (digits.size() != limit.size()) return digits.size() < limit.size();
    return digits <= limit;
}

[[noreturn]] void Refuse(std::string_view literal) {
    std::string shown(literal.substr(0, kShownDigits));
    if (literal.size() > kShownDigits) shown += "...";
    throw std::runtime_error("Integer out of the 64-bit range in the JSON. Value: " + shown);
}

}  // namespace

std::uint64_t OutsideJsonPrice::Bytes() const {
    return containers * kPricePerContainer + values * kPricePerValue +
           stringBytes * kPricePerStringByte;
}

OutsideJsonTooCostly::OutsideJsonTooCostly(const OutsideJsonPrice& price)
    : std::runtime_error("JSON text too costly to parse: " + std::to_string(price.textBytes) +
                         " bytes holding " + std::to_string(price.containers) + " containers, " +
                         std::to_string(price.values) + " values and " +
                         std::to_string(price.stringBytes) + " string bytes, priced at " +
                         std::to_string(price.Bytes()) + " bytes over the budget of " +
                         std::to_string(kOutsideJsonBudget) + ".") {}

OutsideJsonPrice PriceOutsideJson(std::string_view text) {
    OutsideJsonPrice price;
    price.textBytes = text.size();
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            // Escapes are counted as written, never less than they decode to; an
            // unterminated string is the parser's to refuse.
            const std::size_t start = ++i;
            for (; i < n && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            price.stringBytes += std::min(i, n) - start;
            ++price.values;
            ++i;
            continue;
        }
        if (c == '{' || c == '[') {
            ++price.containers;
            ++i;
            continue;
        }
        if (c == 't' || c == 'f' || c == 'n') {
            ++price.values;
            while (i < n && text[i] >= 'a' && text[i] <= 'z') ++i;
            continue;
        }
        if (c != '-' && !IsDigit(c)) {
            ++i;
            continue;
        }
        ++price.values;
        const std::size_t start = i;
        const bool negative = c == '-';
        if (negative) ++i;
        const std::size_t digitsStart = i;
        while (i < n && IsDigit(text[i])) ++i;
        const bool fraction = i < n && (text[i] == '.' || text[i] == 'e' || text[i] == 'E');
        if (fraction) {
            // A number with a fraction or an exponent is a double; skip the rest of it.
            while (i < n && (IsDigit(text[i]) || text[i] == '.' || text[i] == 'e' ||
                             text[i] == 'E' || text[i] == '+' || text[i] == '-')) {
                ++i;
            }
            continue;
        }
        std::string_view digits = text.substr(digitsStart, i - digitsStart);
        const std::size_t significant = digits.find_first_not_of('0');
        digits = significant == std::string_view::npos ? std::string_view("0")
                                                       : digits.substr(significant);
        if (!WithinRange(digits, negative)) Refuse(text.substr(start, i - start));
    }
    return price;
}

void CheckOutsideJson(std::string_view text) {
    const OutsideJsonPrice price = PriceOutsideJson(text);
    if (price.Bytes() > kOutsideJsonBudget) throw OutsideJsonTooCostly(price);
}

Poco::Dynamic::Var ParseOutsideJson(const std::string& text) {
    CheckOutsideJson(text);
    Poco::JSON::Parser parser;
    return parser.parse(text);
}

Poco::JSON::Object::Ptr ParseOutsideJsonObject(const std::string& text) {
    const Poco::Dynamic::Var value = ParseOutsideJson(text);
    if (value.type() != typeid(Poco::JSON::Object::Ptr)) {
        throw std::runtime_error("The JSON text is not an object.");
    }
    auto object = value.extract<Poco::JSON::Object::Ptr>();
    if (object.isNull()) throw std::runtime_error("The JSON text is not an object.");
    return object;
}

}  // namespace Framework::JSON
