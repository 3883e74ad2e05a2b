/*
 * Tests the parser for JSON text from outside and the pricing pass that comes before it.
 * ParseOutsideJson refuses integers outside the 64-bit range by quoting their literal.
 * PriceOutsideJson counts the bytes, containers, values and string bytes of a text. Walk counts
 * the same things on the document the library builds, so the two counts can be compared. The
 * budget test checks that a text priced over kOutsideJsonBudget is refused with barely any growth
 * in peak memory.
 */
#include "framework_app/json/outsidejson.h"

#include <Poco/JSON/Array.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using Framework::JSON::kOutsideJsonBudget;
using Framework::JSON::kPricePerContainer;
using Framework::JSON::OutsideJsonTooCostly;
using Framework::JSON::ParseOutsideJson;
using Framework::JSON::ParseOutsideJsonObject;
using Framework::JSON::PriceOutsideJson;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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
    // Each literal is one past a range edge or further. The message quotes it as written, leading
    // zeros included.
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
    // The 100,000 digits are cut to their first 40, followed by "...".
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
    // When an object is required, a top-level array fails as a runtime_error, and null may fail
    // with any std::exception.
    EXPECT_THROW(ParseOutsideJsonObject("[1]"), std::runtime_error);
    EXPECT_THROW(ParseOutsideJsonObject("null"), std::exception);
    EXPECT_ANY_THROW(ParseOutsideJson(R"({"a": )"));
    EXPECT_ANY_THROW(ParseOutsideJson(R"({"a": "unterminated)"));
}

// What the pricing pass must find in a text, counted on the document the library built.
struct Walked {
    std::size_t containers = 0;
    std::size_t values = 0;
    std::size_t stringBytes = 0;
};

// Each object and array counts as one container. Each object member counts one value plus its
// key's bytes, and each scalar counts one more value. For example, {"b": {"c": "xy z"}} gives 2
// containers, 3 values (members b and c plus the string) and 6 string bytes.
void Walk(const Poco::Dynamic::Var& value, Walked& walked) {
    if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
        ++walked.containers;
        for (const auto& [key, member] : *value.extract<Poco::JSON::Object::Ptr>()) {
            ++walked.values;
            walked.stringBytes += key.size();
            Walk(member, walked);
        }
    } else if (value.type() == typeid(Poco::JSON::Array::Ptr)) {
        ++walked.containers;
        for (const auto& element : *value.extract<Poco::JSON::Array::Ptr>()) Walk(element, walked);
    } else {
        ++walked.values;
        if (value.isString()) walked.stringBytes += value.extract<std::string>().size();
    }
}

TEST(OutsideJsonPrice, CountsWhatTheLibraryBuilds) {
    const std::string cases[] = {
        R"({"a": [1, -2.5e3, true, false, null], "b": {"c": "xy z"}})",
        R"([{}, [], [[]], {"k": {}}, [{"l": []}]])",
        // Brackets, digits and literals inside strings are text.
        R"({"{[": "]} true 12", "n": [0, -0, 18446744073709551615, 1E+2]})",
        "{\n \"pretty\": [\n  1,\n  {\n   \"x\": null\n  }\n ]\n}",
        "[]",
        // Escapes are counted as written, never below what they decode to.
        R"({"esc": "q\"uote \\ back \u00e9 \n", "\"": "\\"})",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        Walked walked;
        Walk(ParseOutsideJson(text), walked);
        const auto price = PriceOutsideJson(text);
        EXPECT_EQ(price.textBytes, text.size());
        EXPECT_EQ(price.containers, walked.containers);
        EXPECT_EQ(price.values, walked.values);
        // With backslashes the price counts escapes as written, so its string bytes exceed the
        // decoded length.
        if (text.find('\\') == std::string::npos) {
            EXPECT_EQ(price.stringBytes, walked.stringBytes);
        } else {
            EXPECT_GT(price.stringBytes, walked.stringBytes);
        }
    }
    // Broken text is priced as far as it goes.
    EXPECT_EQ(PriceOutsideJson(R"(["abc\)").stringBytes, 4u);
    EXPECT_EQ(PriceOutsideJson("").Bytes(), 0u);
}

long PeakResidentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // VmHWM is the peak resident size in kB. stol skips the spaces after the colon and stops
        // at " kB". The function returns -1 when the line is absent.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(OutsideJsonPrice, ATextPricedOverTheBudgetIsRefusedBeforeAnythingIsBuilt) {
    // An array of empty objects, one container more than the budget pays for: built, about
    // half a gigabyte.
    const std::size_t count = kOutsideJsonBudget / kPricePerContainer + 1;
    std::string text = "[{}";
    for (std::size_t i = 2; i < count; ++i) text += ",{}";
    text += "]";
    // The peak from here on.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Writing 5 to clear_refs resets the peak, so VmHWM afterwards reflects only what the refused
    // parses allocate.
    const long before = PeakResidentKb();
    ASSERT_GT(before, 0);
    for (const bool object : {false, true}) {
        try {
            if (object) {
                ParseOutsideJsonObject(text);
            } else {
                ParseOutsideJson(text);
            }
            ADD_FAILURE() << "accepted";
        } catch (const OutsideJsonTooCostly& e) {
            EXPECT_THAT(e.what(),
                        StartsWith("JSON text too costly to parse: " + std::to_string(text.size()) +
                                   " bytes holding " + std::to_string(count) +
                                   " containers, 0 values and 0 string bytes, "
                                   "priced at "));
            // 536,870,912 bytes is 512 MiB.
            EXPECT_THAT(e.what(), HasSubstr(" bytes over the budget of 536870912."));
        }
    }
    // 16 * 1024 kB is 16 MiB. Growth below that shows that nothing near the built document's size
    // was allocated.
    EXPECT_LT(PeakResidentKb() - before, 16 * 1024);
    // One fewer is within the budget.
    text.resize(text.size() - 4);
    // Dropping the last ",{}" and the "]" and closing again leaves count - 1 containers, which
    // must price within the budget.
    text += "]";
    EXPECT_LE(PriceOutsideJson(text).Bytes(), kOutsideJsonBudget);
}

}  // namespace
