#include "framework_app/json/outsidejson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using Framework::JSON::ParseOutsideJson;
using Framework::JSON::ParseOutsideJsonObject;

std::string Refusal(const std::string& text) {
    try {
        ParseOutsideJson(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "accepted";
}

TEST(OutsideJson, IntegersAtTheEdgesOfTheRangePassWithTheirValues) {
    const auto object = ParseOutsideJsonObject(
        R"({"max": 18446744073709551615, "min": -9223372036854775808, "zero": -0, "f": 1.5e300})");
    EXPECT_EQ(object->getValue<std::uint64_t>("max"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(object->getValue<std::int64_t>("min"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(object->getValue<std::int64_t>("zero"), 0);
    EXPECT_DOUBLE_EQ(object->getValue<double>("f"), 1.5e300);
}

TEST(OutsideJson, IntegersJustOutsideTheRangeAreRefusedByName) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"threshold": 18446744073709551616})", "18446744073709551616"},
        {R"([-9223372036854775809])", "-9223372036854775809"},
        {R"({"a": {"b": [1, 99999999999999999999999]}})", "99999999999999999999999"},
        {"[0018446744073709551616]", "0018446744073709551616"},
    };
    for (const auto& [text, literal] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Refusal(text), "Integer out of the 64-bit range in the JSON. Value: " + literal);
    }
    // A huge literal is named by its beginning only.
    const std::string huge = "[" + std::string(100000, '7') + "]";
    EXPECT_EQ(Refusal(huge), "Integer out of the 64-bit range in the JSON. Value: " +
                                 std::string(40, '7') + "...");
}

TEST(OutsideJson, DigitsInsideStringsAreText) {
    const auto object = ParseOutsideJsonObject(
        R"({"18446744073709551616": "99999999999999999999 \" 18446744073709551616"})");
    EXPECT_EQ(object->getValue<std::string>("18446744073709551616"),
              "99999999999999999999 \" 18446744073709551616");
}

TEST(OutsideJson, NonObjectsAndBrokenTextFail) {
    EXPECT_THROW(ParseOutsideJsonObject("[1]"), std::runtime_error);
    EXPECT_THROW(ParseOutsideJsonObject("null"), std::exception);
    EXPECT_ANY_THROW(ParseOutsideJson(R"({"a": )"));
    EXPECT_ANY_THROW(ParseOutsideJson(R"({"a": "unterminated)"));
}

}  // namespace
