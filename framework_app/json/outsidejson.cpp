#include "framework_app/json/outsidejson.h"

#include <Poco/JSON/Parser.h>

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

void CheckJsonIntegerRanges(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            // Skip the string, escapes included; an unterminated one is the parser's to refuse.
            for (++i; i < n && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            ++i;
            continue;
        }
        if (c != '-' && !IsDigit(c)) {
            ++i;
            continue;
        }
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
}

Poco::Dynamic::Var ParseOutsideJson(const std::string& text) {
    CheckJsonIntegerRanges(text);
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
