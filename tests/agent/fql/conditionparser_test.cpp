/*
 * Exercises ParseConditionFilters, which turns the JSON "filters" array of a condition into a flat
 * infix list of tokens for later evaluation. Each test builds a FilterParserContext from three
 * things: the field parsers to ask in order, the crypto operations used to decode base64 values,
 * and the store that keeps a filter's "context" object aside. Strings in the array become brackets
 * or and/or operators. Each object becomes three tokens: the field operand from the first parser
 * that accepts its key, the operator, and a value operand shaped by that field's data type. The
 * tests cover value forms, exact error texts, library exceptions for malformed JSON, integer range
 * limits and parser order.
 */
#include "agent/fql/conditionparser.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/fql/fieldoperand.h"

namespace Qel::Fql {
namespace {

// Decodes Base64 as the crypto operations do; nothing else is used by the parser.
class FakeCrypto : public Framework::Crypto::ICryptoOpsInterface {
public:
    void DecryptFile(const Framework::Crypto::CipherSettings&, const std::filesystem::path&,
                     const std::filesystem::path&, int) override {}
    std::string DecryptString(const Framework::Crypto::CipherSettings&, const std::string&,
                              int) override {
        return {};
    }
    void EncryptFile(const Framework::Crypto::CipherSettings&, const std::filesystem::path&,
                     const std::filesystem::path&, int) override {}
    std::string EncryptString(const Framework::Crypto::CipherSettings&, const std::string&,
                              int) override {
        return {};
    }
    Framework::Crypto::Fingerprint GetFileMd5(const std::string&, int) override { return {}; }
    std::optional<Framework::Crypto::Fingerprint> GetFileMd5UpTo(const std::string&, int,
                                                                 std::uint64_t) override {
        return Framework::Crypto::Fingerprint{};
    }
    Framework::Crypto::Fingerprint GetStringMd5(const std::string&, int) override { return {}; }
    std::string GenerateUuid() override { return {}; }
    std::string EncodeText(int, const std::string&) override { return {}; }
    // Records the encoding code the parser asked for, then decodes the text as Base64 whatever
    // that code is; the istreambuf_iterator pair drains the decoder stream to its end, which is
    // how the ValueFormsByDataType test gets "paint.exe" back.
    std::string DecodeText(int encoding, const std::string& text) override {
        lastEncoding = encoding;
        std::istringstream in(text);
        Poco::Base64Decoder decoder(in);
        return std::string(std::istreambuf_iterator<char>(decoder), {});
    }
    // Stays -1 until DecodeText is first called, so a test that reads 1 knows the base64 path
    // reached the crypto operations with that encoding code.
    int lastEncoding = -1;
};

// Accepts filters whose "key" starts with "test." as a field of a fixed data type.
class FixedTypeParser : public ConditionParser {
public:
    explicit FixedTypeParser(FqlDataType type) : type_(type) {}
    // Claims only keys that begin with "test." (rfind at position 0 is a prefix check) and returns
    // false otherwise, so the next parser in the context is asked. The operand takes its data type
    // from the constructor, which lets a test drive value parsing for Int64, Bool or StringSet
    // without a real field table.
    bool Parse(const Poco::JSON::Object::Ptr& filter, std::unique_ptr<Operand>& out) override {
        const std::string key = filter->getValue<std::string>("key");
        if (key.rfind("test.", 0) != 0) return false;
        out = std::make_unique<FieldOperand>(OperandSource::Command, key, type_);
        return true;
    }

private:
    FqlDataType type_;
};

// The text must have an object at its top level, since the parsed result is extracted as an object
// pointer; every test input is written that way.
Poco::JSON::Object::Ptr Json(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

class FqlConditionParser : public ::testing::Test {
protected:
    // Builds a fresh token list for each call; any exception from ParseConditionFilters reaches
    // the test unchanged.
    EUList Parse(const std::string& json) {
        EUList tokens;
        ParseConditionFilters(context_, Json(json), tokens);
        return tokens;
    }

    // Catches only std::runtime_error, so exceptions of other types escape instead of being turned
    // into text. A parse that succeeds gives "<no failure>", which never equals an expected
    // message.
    std::string FailureOf(const std::string& json) {
        try {
            Parse(json);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "<no failure>";
    }

    // Wraps each token's ToString in brackets so boundaries stay visible; for example, a range
    // value reads as "[8080 - 8090]" instead of running into its neighbours.
    static std::string Texts(const EUList& tokens) {
        std::string text;
        for (const auto& token : tokens) text += "[" + token->ToString() + "]";
        return text;
    }

    FakeCrypto crypto_;
    ProcessQueryOperandParser processParser_;
    Framework::JSON::OutsideJsonParts kept_;
    // The three members above are declared before context_, so they exist when its pointers are
    // taken. Tests replace context_.parsers or context_.cryptoOps to change which collaborators
    // the parse sees.
    FilterParserContext context_{{&processParser_}, &crypto_, &kept_};
};

TEST_F(FqlConditionParser, EmptyFiltersGiveNoTokens) {
    EXPECT_TRUE(Parse(R"({"filters": []})").empty());
}

TEST_F(FqlConditionParser, FiltersAndBracketsBecomeInfixTokens) {
    const EUList tokens = Parse(R"J({"filters": [
        "(",
        {"key": "process.name", "condition": "equal", "value": "cmd.exe"},
        "or",
        {"key": "process.parent.name", "condition": "startswith", "value": "power"},
        ")",
        "and",
        {"key": "process.network.serverport", "condition": "csequal", "value": "8080-8090"}
    ]})J");
    // Thirteen tokens: two brackets, three filters of three tokens each and two logical operators,
    // in array order with no reordering by precedence.
    ASSERT_EQ(tokens.size(), 13u);
    // "8080-8090" comes back as "8080 - 8090", so port values are parsed into a range and printed
    // from it, not kept as the input text.
    EXPECT_EQ(Texts(tokens),
              "[(][process.name][equal][cmd.exe][or][process.parent.name][startswith][power][)]"
              "[and][process.network.serverport][csequal][8080 - 8090]");
    const std::vector<EUKind> kinds = {
        EUKind::Bracket, EUKind::Operand,  EUKind::Operator, EUKind::Operand, EUKind::Operator,
        EUKind::Operand, EUKind::Operator, EUKind::Operand,  EUKind::Bracket, EUKind::Operator,
        EUKind::Operand, EUKind::Operator, EUKind::Operand};
    // Streaming i into the message names the position that mismatched.
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(tokens[i]->Kind(), kinds[i]) << i;

    const auto& open = dynamic_cast<const Bracket&>(*tokens[0]);
    EXPECT_EQ(open.Code(), BracketCode::Open);
    EXPECT_EQ(dynamic_cast<const Bracket&>(*tokens[8]).Code(), BracketCode::Close);
    EXPECT_EQ(dynamic_cast<const Operator&>(*tokens[4]).Code(), OperatorCode::Or);
    EXPECT_EQ(dynamic_cast<const Operator&>(*tokens[9]).Code(), OperatorCode::And);
    EXPECT_EQ(dynamic_cast<const Operator&>(*tokens[2]).Code(), OperatorCode::Equal);

    // Token 5 is the left side of the second filter: process.parent.name resolves to ParentName
    // with String type, and because that filter has no "context" object, ContextPart is empty.
    const auto& field = dynamic_cast<const ProcessQueryOperand&>(*tokens[5]);
    EXPECT_EQ(field.Field(), ProcessQueryField::ParentName);
    EXPECT_EQ(field.DataType(), FqlDataType::String);
    EXPECT_FALSE(field.ContextPart());
}

TEST_F(FqlConditionParser, ValueFormsByDataType) {
    const EUList tokens = Parse(R"({"filters": [
        {"key": "process.name", "condition": "csequal", "value": "cGFpbnQuZXhl", "format": "base64",
         "context": {"ruleId": 7}},
        {"key": "process.path", "condition": "contains", "value": "Temp", "format": "plain"},
        {"key": "process.commandline", "condition": "isempty"},
        {"key": "process.user", "condition": "isnotempty", "value": "ignored"},
        {"key": "process.file.size", "condition": "greaterthan", "value": 1048576},
        {"key": "process.createdon", "condition": "lessthan", "value": "1700000000"},
        {"key": "process.network.serverport", "condition": "equal", "value": "*"},
        {"key": "process.network.serverip", "condition": "equal", "value": "10.0.0.0/8"},
        {"key": "process.network.clientip", "condition": "notequal", "value": "2001:db8::1/64"}
    ]})");
    // Nine filters of three tokens each; the helper picks the value at index filter*3+2, so filter
    // 4 reads token 14.
    ASSERT_EQ(tokens.size(), 27u);
    auto value = [&](std::size_t filter) -> const ValueOperand& {
        return dynamic_cast<const ValueOperand&>(*tokens[filter * 3 + 2]);
    };
    EXPECT_EQ(value(0).GetString(), "paint.exe");
    // The "base64" format routes the value through DecodeText with encoding code 1.
    EXPECT_EQ(crypto_.lastEncoding, 1);
    const auto& field = dynamic_cast<const Operand&>(*tokens[0]);
    // The "context" object is stored once in kept_, and the field operand keeps only a handle to
    // it; Part resolves that handle against the stored parts and gives back ruleId 7.
    ASSERT_TRUE(field.ContextPart());
    EXPECT_EQ(kept_.Size(), 1u);
    const auto kept = kept_.Read();
    EXPECT_EQ(Framework::JSON::OutsideJsonParts::Part(kept, *field.ContextPart())
                  ->getValue<int>("ruleId"),
              7);
    EXPECT_EQ(value(1).GetString(), "Temp");
    // isempty without a value still yields a value operand, and it holds an empty string.
    EXPECT_TRUE(value(2).HasValue());
    EXPECT_EQ(value(2).GetString(), "");
    // isnotempty keeps a supplied value instead of dropping it.
    EXPECT_EQ(value(3).GetString(), "ignored");
    EXPECT_EQ(value(4).GetUInt64(), 1048576u);
    // A UInt64 field accepts a numeric string as well as a JSON number.
    EXPECT_EQ(value(5).GetUInt64(), 1700000000u);
    // "*" for a port means the full range 1 to 65535.
    EXPECT_EQ(value(6).GetPortRange().start, 1u);
    EXPECT_EQ(value(6).GetPortRange().end, 65535u);
    EXPECT_EQ(value(7).ToString(), "10.0.0.0 - 10.255.255.255");
    EXPECT_EQ(value(8).ToString(), "2001:db8:: - 2001:db8::ffff:ffff:ffff:ffff");
}

TEST_F(FqlConditionParser, FailuresWithTheirTexts) {
    // Each pair is an input and its exact runtime_error text. They show several rules: operator
    // names are case-sensitive, a leading space on and/or is rejected, and process.count has no
    // parser here. A String field refuses "and", and format must be lowercase "plain" or "base64".
    // A missing value is reported before an unknown format, and a misspelled "Condition" key fails
    // the schema match.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"filters": ["AND"]})",
         "Invalid filter string encountered in the condition. Value: AND"},
        {R"({"filters": [" and"]})",
         "Invalid filter string encountered in the condition. Value:  and"},
        {R"({"filters": [{"key": "process.count", "condition": "equal", "value": 1}]})",
         "No parser found for the field."},
        {R"({"filters": [{"key": "process.memory.privatebytes", "condition": "equal", "value": 1}]})",
         "No parser found for the field."},
        {R"({"filters": [{"key": "process.name", "condition": "EQUAL", "value": "a"}]})",
         "Invalid operator. Value: EQUAL"},
        {R"({"filters": [{"key": "process.name", "condition": "and", "value": "a"}]})",
         "Invalid operator provided for the field. Field: process.name Operator: and"},
        {R"({"filters": [{"key": "process.file.size", "condition": "contains", "value": 1}]})",
         "Invalid operator provided for the field. Field: process.file.size Operator: contains"},
        {R"({"filters": [{"key": "process.network.serverport", "condition": "greaterthan",
            "value": "80"}]})",
         "Invalid operator provided for the field. Field: process.network.serverport Operator: "
         "greaterthan"},
        {R"({"filters": [{"key": "process.name", "condition": "equal", "value": "a", "format": "hex"}]})",
         "Invalid encoding format for the value. Field: process.name"},
        {R"({"filters": [{"key": "process.name", "condition": "equal", "value": "YQ==",
            "format": "Base64"}]})",
         "Invalid encoding format for the value. Field: process.name"},
        {R"({"filters": [{"key": "process.name", "condition": "equal"}]})",
         "Value is not provided for the operator. Operator: equal"},
        {R"({"filters": [{"key": "process.name", "condition": "equal", "format": "hex"}]})",
         "Value is not provided for the operator. Operator: equal"},
        {R"({"filters": [{"key": "process.network.serverport", "condition": "equal",
            "value": "4294967376"}]})",
         "Invalid port number provided in network port range. Port: 4294967376"},
        {R"({"filters": [{"key": "process.network.serverport", "condition": "equal",
            "value": "9000-0"}]})",
         "Invalid end port number provided in network port range. Port number must be in between "
         "1 and 65535. Port: 9000-0"},
        {R"({"filters": [{"key": "process.network.serverip", "condition": "equal",
            "value": "10.0.0.0/33"}]})",
         "Invalid IPv4 subnet value provided in network address range. IP address: 10.0.0.0/33"},
        {R"({"filters": [{"key": "process.network.clientip", "condition": "equal",
            "value": "not-an-ip"}]})",
         "Invalid IP address provided in network address range. IP address: not-an-ip"},
        {R"({"filters": [], "extra": 1})", "Found unknown key in the JSON. Key: extra"},
        {R"({"filters": [{"key": "process.name", "Condition": "equal", "value": "a"}]})",
         "Could not find matching schema for one of the array value. Key: filters"},
    };
    for (const auto& [json, message] : cases) EXPECT_EQ(FailureOf(json), message) << json;
}

TEST_F(FqlConditionParser, MissingOrMistypedJsonSurfacesLibraryExceptions) {
    // These structural problems surface as Poco exceptions from the JSON library or a null check,
    // not as the runtime_error texts above: no "filters", a non-array, a non-object element, a
    // missing key or condition, a non-numeric or negative number, and a null object pointer.
    EXPECT_THROW(Parse(R"({})"), Poco::InvalidAccessException);
    EXPECT_THROW(Parse(R"({"filters": {"key": "process.name"}})"), Poco::Exception);
    EXPECT_THROW(Parse(R"({"filters": [5]})"), Poco::BadCastException);
    EXPECT_THROW(Parse(R"({"filters": [null]})"), Poco::Exception);
    EXPECT_THROW(Parse(R"({"filters": [{"condition": "equal", "value": "a"}]})"),
                 Poco::InvalidAccessException);
    EXPECT_THROW(Parse(R"({"filters": [{"key": "process.name", "value": "a"}]})"),
                 Poco::InvalidAccessException);
    EXPECT_THROW(
        Parse(
            R"({"filters": [{"key": "process.file.size", "condition": "equal", "value": "abc"}]})"),
        Poco::SyntaxException);
    EXPECT_THROW(
        Parse(R"({"filters": [{"key": "process.file.size", "condition": "equal", "value": -1}]})"),
        Poco::Exception);
    EXPECT_THROW(Parse(R"({"filters": [{"key": "process.name", "condition": "equal", "value": "a",
                          "context": 5}]})"),
                 std::exception);
    EUList tokens;
    EXPECT_THROW(ParseConditionFilters(context_, Poco::JSON::Object::Ptr(), tokens),
                 Poco::NullPointerException);
}

TEST_F(FqlConditionParser, UnsignedValuesNeverWrap) {
    // A JSON number just past the limit is already wrapped by the JSON parser
    // before the condition is seen; texts are checked here.
    for (const char* value :
         {"-1", R"("-1")", R"("18446744073709551616")", R"("18446744073709551619")",
          R"("4294967376x")", R"("1e30")", "1e30", "1.8446744073709552e19"}) {
        // Each candidate is negative, beyond the largest uint64, or carries trailing text, and
        // must be rejected instead of wrapped.
        const std::string json =
            std::string(
                R"({"filters": [{"key": "process.file.size", "condition": "equal", "value": )") +
            value + "}]}";
        EXPECT_THROW(Parse(json), Poco::Exception) << value;
    }
    // The largest uint64 is accepted from text, and the JSON double 1e19 converts exactly to
    // 10000000000000000000, so exponent notation works while it stays in range.
    const EUList tokens = Parse(
        R"({"filters": [{"key": "process.file.size", "condition": "equal", "value": "18446744073709551615"}]})");
    EXPECT_EQ(dynamic_cast<const ValueOperand&>(*tokens[2]).GetUInt64(), 18446744073709551615ull);
    const EUList exponent = Parse(
        R"({"filters": [{"key": "process.file.size", "condition": "equal", "value": 1e19}]})");
    EXPECT_EQ(dynamic_cast<const ValueOperand&>(*exponent[2]).GetUInt64(), 10000000000000000000ull);

    // The Int64 FixedTypeParser replaces the process parser so that "test.n" parses as a signed
    // field. The rejected values are one past each end of int64, the uint64 maximum, and doubles
    // at or above 2^63.
    FixedTypeParser signedNumbers(FqlDataType::Int64);
    context_.parsers = {&signedNumbers};
    for (const char* value : {R"("9223372036854775808")", R"("-9223372036854775809")",
                              R"("18446744073709551615")", "9.223372036854775808e18", "1e19"}) {
        EXPECT_THROW(Parse(std::string(R"({"filters": [{"key": "test.n", "condition": "equal",
                                          "value": )") +
                           value + "}]}"),
                     Poco::Exception)
            << value;
    }
    // The lower bound is inclusive: the int64 minimum is accepted both as text and as the double
    // -2^63, which is exactly representable.
    const EUList lowest = Parse(
        R"({"filters": [{"key": "test.n", "condition": "equal", "value": "-9223372036854775808"}]})");
    EXPECT_EQ(dynamic_cast<const ValueOperand&>(*lowest[2]).GetInt64(),
              std::numeric_limits<std::int64_t>::min());
    const EUList lowestDouble = Parse(
        R"({"filters": [{"key": "test.n", "condition": "equal", "value": -9.223372036854775808e18}]})");
    EXPECT_EQ(dynamic_cast<const ValueOperand&>(*lowestDouble[2]).GetInt64(),
              std::numeric_limits<std::int64_t>::min());
}

TEST_F(FqlConditionParser, TokensBeforeAFailingFilterStay) {
    // The token list is filled in place, so a throw partway through leaves what was already
    // appended: the first filter's three tokens plus "and", four in all.
    EUList tokens;
    EXPECT_THROW(ParseConditionFilters(context_, Json(R"({"filters": [
        {"key": "process.name", "condition": "equal", "value": "a"}, "and",
        {"key": "process.name", "condition": "bogus", "value": "b"}]})"),
                                       tokens),
                 std::runtime_error);
    EXPECT_EQ(tokens.size(), 4u);
}

TEST_F(FqlConditionParser, ParsersAreAskedInOrderAndTheirTypeDecidesTheValue) {
    FixedTypeParser stringSets(FqlDataType::StringSet);
    FixedTypeParser numbers(FqlDataType::Int64);
    FixedTypeParser flags(FqlDataType::Bool);

    // Parsers are tried in list order and the first that returns true wins. The process parser
    // rejects "test.x", numbers accepts it and stringSets is never asked, so -7 becomes an Int64
    // value.
    context_.parsers = {&processParser_, &numbers, &stringSets};
    const EUList tokens =
        Parse(R"({"filters": [{"key": "test.x", "condition": "lessthan", "value": -7}]})");
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(dynamic_cast<const ValueOperand&>(*tokens[2]).GetInt64(), -7);

    // A Bool field admits "or" and takes a JSON true as its value.
    context_.parsers = {&flags};
    const EUList flagTokens =
        Parse(R"({"filters": [{"key": "test.x", "condition": "or", "value": true}]})");
    EXPECT_TRUE(dynamic_cast<const ValueOperand&>(*flagTokens[2]).GetBool());

    // A StringSet field admits "and" but has no value form, so parsing the right side fails with
    // the data type text.
    context_.parsers = {&stringSets};
    EXPECT_EQ(FailureOf(R"({"filters": [{"key": "test.x", "condition": "and", "value": "a"}]})"),
              "Invalid data type found in the expression while parsing right value.");

    // With no parsers, even a known process field finds none.
    context_.parsers = {};
    EXPECT_EQ(FailureOf(R"({"filters": [{"key": "process.name", "condition": "equal",
                           "value": "a"}]})"),
              "No parser found for the field.");
}

TEST_F(FqlConditionParser, Base64WithoutCryptoOperationsFailsCleanly) {
    // Without crypto operations, a base64 value throws a Poco null pointer exception, not a
    // runtime_error.
    context_.cryptoOps = nullptr;
    EXPECT_THROW(Parse(R"({"filters": [{"key": "process.name", "condition": "equal",
                         "value": "YQ==", "format": "base64"}]})"),
                 Poco::NullPointerException);
}

}  // namespace
}  // namespace Qel::Fql
