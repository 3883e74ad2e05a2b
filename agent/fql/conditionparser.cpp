/*
 * Parses a policy condition's JSON "filters" array into a flat token list. ParseConditionFilters
 * first validates the whole condition against a schema built once, then walks the array in order:
 * the strings "and", "or", "(" and ")" become operator and bracket tokens, and each object becomes
 * three tokens, a field operand, an operator and a value operand. A filter object is offered to
 * the context's parsers until one accepts it; the operator must support the field's data type, and
 * the value is then read according to that type, with range checks for 64-bit integers. Invalid
 * input throws.
 */
#include "agent/fql/conditionparser.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <stdexcept>
#include <typeinfo>

#include "agent/fql/fieldoperand.h"
#include "framework_app/json/jsonschema.h"
#include "framework_app/webservices/appwebservices.h"

namespace Qel::Fql {

using App::WebServices::QuoteServerText;

namespace {

// Kind code passed to MakeJsonValueSchema for the text-valued keys below.
constexpr int kTextValueKind = 4;

std::unique_ptr<Framework::JSON::JsonObject> MakeConditionSchema() {
    using namespace Framework::JSON;
    auto filter = MakeJsonObjectSchema();
    filter->AddSchemaKey("condition", MakeJsonValueSchema(kTextValueKind), 0);
    filter->AddSchemaKey("context", MakeJsonObjectSchema(), 0);
    filter->AddSchemaKey("type", MakeJsonValueSchema(kTextValueKind), 1);
    filter->AddSchemaKey("key", MakeJsonValueSchema(kTextValueKind), 0);
    filter->AddSchemaKey("value", MakeAnyJsonValueSchema(), 0);
    filter->AddSchemaKey("format", MakeJsonValueSchema(kTextValueKind), 1);

    // Each element of "filters" may be either a filter object or a bare string such as "and" or
    // ")".
    auto filters = MakeJsonArraySchema();
    filters->AddAlternative(std::move(filter));
    filters->AddAlternative(MakeJsonValueSchema(kTextValueKind));

    auto condition = MakeJsonObjectSchema();
    condition->AddSchemaKey("filters", std::move(filters), 0);
    return condition;
}

// Matching is exact and case-sensitive, so "AND" or " and" throws.
std::unique_ptr<EUBase> ParseFilterString(const std::string& text) {
    if (text == "and") return MakeOperator(OperatorCode::And, text);
    if (text == "or") return MakeOperator(OperatorCode::Or, text);
    if (text == "(") return MakeBracket(BracketCode::Open, text);
    if (text == ")") return MakeBracket(BracketCode::Close, text);
    throw std::runtime_error("Invalid filter string encountered in the condition. Value: " +
                             QuoteServerText(text));
}

std::string ReadStringValue(const FilterParserContext& context,
                            const Poco::JSON::Object::Ptr& filter, const Operator& op,
                            const std::string& fieldName) {
    // Only IsEmpty and IsNotEmpty may omit the value; they get an empty string.
    if (!filter->has("value")) {
        if (op.Code() != OperatorCode::IsEmpty && op.Code() != OperatorCode::IsNotEmpty) {
            throw std::runtime_error("Value is not provided for the operator. Operator: " +
                                     QuoteServerText(op.Text()));
        }
        return {};
    }
    std::string text = filter->getValue<std::string>("value");
    // Without "format", or with "plain", the text is used as is; "base64" decodes it through
    // cryptoOps, and any other format throws naming the field.
    if (!filter->has("format")) return text;
    const std::string format = filter->getValue<std::string>("format");
    if (format == "plain") return text;
    if (format == "base64") {
        if (context.cryptoOps == nullptr) {
            throw Poco::NullPointerException("No crypto operations to decode the value.");
        }
        return context.cryptoOps->DecodeText(Framework::Crypto::kTextEncodingBase64, text);
    }
    throw std::runtime_error("Invalid encoding format for the value. Field: " +
                             QuoteServerText(fieldName));
}

// Poco's text-to-integer conversion wraps values just past the type's limit
// (e.g. "18446744073709551616" reads as 0). A text it accepted holds only the
// number's own digits, so they must spell the value it produced.
void CheckConvertedDigits(const Poco::Dynamic::Var& value, std::uint64_t magnitude, bool negative) {
    // Values that arrived as JSON numbers skip this check; only text values are compared digit by
    // digit.
    if (!value.isString()) return;
    const std::string& text = value.extract<std::string>();
    const bool minus = text.find('-') != std::string::npos;
    // A sign that disagrees with the result means the conversion wrapped; magnitude 0 is exempt so
    // that "-0" passes.
    if (negative != minus && magnitude != 0) {
        throw Poco::RangeException("Value too large.");
    }
    std::string digits;
    // Collects every digit of the text, dropping only leading zeros: "0042" gives "42" and "100"
    // stays "100". An all-zero text gives nothing, hence the fallback to "0".
    for (char c : text) {
        if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits.push_back(c);
    }
    if (digits.empty()) digits = "0";
    if (digits != std::to_string(magnitude)) throw Poco::RangeException("Value too large.");
}

// A JSON number with a fraction or an exponent arrives as a double, which the
// library casts without checking the top of the range (2^63 reads as the lowest
// Int64, 2^64 as 0).
void CheckFloatingLimit(const Poco::Dynamic::Var& value, double limit) {
    if (value.type() != typeid(double) && value.type() != typeid(float)) return;
    // Written as !(x < limit) so that NaN is rejected too; only the upper end of the range is
    // checked.
    if (!(value.convert<double>() < limit)) throw Poco::RangeException("Value too large.");
}

std::int64_t ReadInt64(const Poco::JSON::Object::Ptr& filter) {
    const Poco::Dynamic::Var value = filter->get("value");
    // 2^63, the first value past Int64's maximum.
    CheckFloatingLimit(value, 9223372036854775808.0);
    const auto number = value.convert<Poco::Int64>();
    // The magnitude is taken in unsigned arithmetic so the lowest Int64 does not overflow:
    // -9223372036854775808 gives 9223372036854775808, and -3 gives 3.
    const auto magnitude =
        number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
    CheckConvertedDigits(value, magnitude, number < 0);
    return number;
}

std::uint64_t ReadUInt64(const Poco::JSON::Object::Ptr& filter) {
    const Poco::Dynamic::Var value = filter->get("value");
    // 2^64, the first value past UInt64's maximum.
    CheckFloatingLimit(value, 18446744073709551616.0);
    const auto number = value.convert<Poco::UInt64>();
    CheckConvertedDigits(value, number, false);
    return number;
}

std::unique_ptr<ValueOperand> ReadValue(const FilterParserContext& context,
                                        const Poco::JSON::Object::Ptr& filter, const Operand& field,
                                        const Operator& op) {
    // The value operand takes the field's data type, so the same "value" key is read differently
    // per field.
    auto value = std::make_unique<ValueOperand>(field.DataType());
    switch (field.DataType()) {
        case FqlDataType::Bool:
            value->SetBool(filter->getValue<bool>("value"));
            break;
        case FqlDataType::Int64:
            value->SetInt64(ReadInt64(filter));
            break;
        case FqlDataType::UInt64:
            value->SetUInt64(ReadUInt64(filter));
            break;
        case FqlDataType::String:
            value->SetText(ReadStringValue(context, filter, op, OperandFieldName(field)));
            break;
        case FqlDataType::PortRange:
            // Port and address ranges arrive as text and are parsed into range values here.
            value->SetPortRange(ParsePortRange(filter->getValue<std::string>("value")));
            break;
        case FqlDataType::AddressRange:
            value->SetAddressRange(
                ParseNetworkAddressRange(filter->getValue<std::string>("value")));
            break;
        default:
            throw std::runtime_error(
                "Invalid data type found in the expression while parsing right value.");
    }
    return value;
}

void ParseFilterObject(const FilterParserContext& context, const Poco::JSON::Object::Ptr& filter,
                       EUList& tokens) {
    // The first non-null parser that returns true supplies the field; a parser that accepts
    // without filling field still ends in the error below.
    std::unique_ptr<Operand> field;
    bool accepted = false;
    for (ConditionParser* parser : context.parsers) {
        if (parser != nullptr && parser->Parse(filter, field)) {
            accepted = true;
            break;
        }
    }
    if (!accepted || !field) throw std::runtime_error("No parser found for the field.");

    // A "context" object is kept only when the context has a store and the object is non-null;
    // otherwise it is ignored without error.
    if (filter->has("context")) {
        const auto kept = filter->get("context").extract<Poco::JSON::Object::Ptr>();
        if (context.contexts != nullptr && !kept.isNull()) {
            field->SetContextPart(context.contexts->Keep(*kept));
        }
    }

    const std::string name = filter->getValue<std::string>("condition");
    const auto code = FqlOperatorNames.find(name);
    if (code == FqlOperatorNames.end()) {
        throw std::runtime_error("Invalid operator. Value: " + QuoteServerText(name));
    }
    auto op = MakeOperator(code->second, name);
    // The operator is checked against the field type before the value is read, so no value is
    // parsed for an unsupported pairing.
    if (!OperatorSupportsDataType(*op, *field)) {
        throw std::runtime_error("Invalid operator provided for the field. Field: " +
                                 QuoteServerText(OperandFieldName(*field)) +
                                 " Operator: " + QuoteServerText(name));
    }
    auto value = ReadValue(context, filter, *field, *op);

    // All three tokens are pushed only after each was built, so a throw above leaves no partial
    // triple in the list.
    tokens.push_back(std::move(field));
    tokens.push_back(std::move(op));
    tokens.push_back(std::move(value));
}

}  // namespace

bool ProcessQueryOperandParser::ParseProcessQueryOperand(const Poco::JSON::Object::Ptr& filter,
                                                         std::unique_ptr<Operand>& out) {
    const std::string key = filter->getValue<std::string>("key");
    const auto id = ProcessQueryFieldNames.find(key);
    // An unknown key returns false so the next parser can try it; a known key without a data type
    // throws instead.
    if (id == ProcessQueryFieldNames.end()) return false;
    const auto type = ProcessQueryFieldTypes.find(id->second);
    if (type == ProcessQueryFieldTypes.end()) {
        throw std::runtime_error("No data type found for the field type. Field Type: " +
                                 QuoteServerText(key));
    }
    out = MakeProcessQueryOperand(id->second, key, type->second);
    return true;
}

void ValidateConditionJson(const Poco::JSON::Object::Ptr& condition) {
    // Built on the first call and reused for every later condition.
    static const std::unique_ptr<Framework::JSON::JsonObject> schema = MakeConditionSchema();
    if (condition.isNull()) throw Poco::NullPointerException();
    Framework::JSON::ValidateJsonAgainstSchema(condition, *schema);
}

void ParseConditionFilters(const FilterParserContext& context,
                           const Poco::JSON::Object::Ptr& condition, EUList& tokens) {
    // Validation runs first, so each element below is either a string or an object matching the
    // filter schema.
    ValidateConditionJson(condition);
    const auto filters = condition->get("filters").extract<Poco::JSON::Array::Ptr>();
    if (filters.isNull()) throw Poco::NullPointerException();
    // Tokens are appended to whatever the caller's list already holds; it is not cleared.
    for (std::size_t i = 0; i < filters->size(); ++i) {
        const Poco::Dynamic::Var element = filters->get(static_cast<unsigned int>(i));
        if (element.isString()) {
            tokens.push_back(ParseFilterString(element.extract<std::string>()));
            continue;
        }
        const auto filter = element.extract<Poco::JSON::Object::Ptr>();
        if (filter.isNull()) throw Poco::NullPointerException();
        ParseFilterObject(context, filter, tokens);
    }
}

}  // namespace Qel::Fql
