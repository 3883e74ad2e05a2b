/*
 * Tests ValidateJsonAgainstSchema on schemas built from object, array and value nodes. Failure
 * parses a text into a Poco object, validates it and returns either the runtime_error message or
 * "accepted". The schema errors checked here are runtime_errors. A value of the wrong kind instead
 * raises a Poco exception that Failure does not catch, so those cases call the validator directly.
 */
#include "framework_app/json/jsonschema.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

using namespace Framework::JSON;

namespace {

// extract throws Poco::BadCastException if the text is not a JSON object.
Poco::JSON::Object::Ptr Parse(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Poco's exceptions derive from std::exception, not std::runtime_error, so they pass through this
// catch.
std::string Failure(const std::string& json, const JsonObject& schema) {
    try {
        ValidateJsonAgainstSchema(Parse(json), schema);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "accepted";
}

// {"name": value, "options": {"a": value}, "list": [ {"x": value} | value ]}
std::unique_ptr<JsonObject> CommandSchema(bool valueAlternative) {
    auto root = MakeJsonObjectSchema();
    root->AddSchemaKey("name", MakeJsonValueSchema(1), 1);
    auto options = MakeJsonObjectSchema();
    options->AddSchemaKey("a", MakeAnyJsonValueSchema(), 0);
    root->AddSchemaKey("options", std::move(options), 0);
    auto list = MakeJsonArraySchema();
    auto element = MakeJsonObjectSchema();
    element->AddSchemaKey("x", MakeJsonValueSchema(4), 1);
    list->AddAlternative(std::move(element));
    if (valueAlternative) list->AddAlternative(MakeJsonValueSchema(5));
    root->AddSchemaKey("list", std::move(list), 0);
    return root;
}

TEST(JsonSchema, UnknownKeysAreReportedFirstInKeyOrder) {
    const auto schema = CommandSchema(false);
    // "zeta" and "beta" are both unknown, and "beta" is reported although "zeta" comes first in
    // the text, so keys are checked in sorted order.
    EXPECT_EQ(Failure(R"({"zeta": 1, "beta": 2, "name": "n"})", *schema), "Found unknown key in the JSON. Key: beta");
    EXPECT_EQ(Failure(R"({"options": {"b": 1}})", *schema), "Found unknown key in the JSON. Key: b");
    // Inside an array an unknown key makes the element match no alternative, so the array error is
    // reported instead.
    EXPECT_EQ(Failure(R"({"list": [{"x": 1}, {"y": 2}]})", *schema),
              "Could not find matching schema for one of the array value. Key: list");
}

TEST(JsonSchema, MissingKeysAndEmptyObjectsPass) {
    const auto schema = CommandSchema(false);
    EXPECT_EQ(Failure("{}", *schema), "accepted");
    EXPECT_EQ(Failure(R"({"list": []})", *schema), "accepted");
    // A value schema accepts an object of any depth, and an empty object passes for "options".
    EXPECT_EQ(Failure(R"({"name": {"deep": [1, {"any": true}]}, "options": {}})", *schema), "accepted");
}

TEST(JsonSchema, ObjectSchemaWithoutKeysAcceptsAnything) {
    auto root = MakeJsonObjectSchema();
    EXPECT_EQ(Failure(R"({"a": {"b": [1, {"c": null}]}, "z": "q"})", *root), "accepted");
    auto outer = MakeJsonObjectSchema();
    // An object schema with no keys also accepts any nested object as a member.
    outer->AddSchemaKey("free", MakeJsonObjectSchema(), 0);
    EXPECT_EQ(Failure(R"({"free": {"x": [1, 2], "y": {"z": 1}}})", *outer), "accepted");
}

TEST(JsonSchema, ArrayAlternatives) {
    const auto objectsOnly = CommandSchema(false);
    const auto withValue = CommandSchema(true);
    const std::string numbers = R"({"list": [{"x": 1}, 5]})";
    EXPECT_EQ(Failure(numbers, *objectsOnly), "Could not find matching schema for one of the array value. Key: list");
    EXPECT_EQ(Failure(numbers, *withValue), "accepted");
    EXPECT_EQ(Failure(R"({"list": ["text", true, [1]]})", *withValue), "accepted");

    // An object element is never taken by a value alternative.
    auto valuesOnly = MakeJsonObjectSchema();
    auto list = MakeJsonArraySchema();
    list->AddAlternative(MakeAnyJsonValueSchema());
    valuesOnly->AddSchemaKey("list", std::move(list), 0);
    EXPECT_EQ(Failure(R"({"list": [1, {"x": 1}]})", *valuesOnly),
              "Could not find matching schema for one of the array value. Key: list");

    // No alternatives: only the empty array.
    auto none = MakeJsonObjectSchema();
    none->AddSchemaKey("list", MakeJsonArraySchema(), 0);
    EXPECT_EQ(Failure(R"({"list": []})", *none), "accepted");
    EXPECT_EQ(Failure(R"({"list": [1]})", *none), "Could not find matching schema for one of the array value. Key: list");
}

// An element with both keys matches neither alternative, since each rejects the other's key as
// unknown; alternatives are not merged.
TEST(JsonSchema, SecondObjectAlternativeMatchesWhenTheFirstFails) {
    auto root = MakeJsonObjectSchema();
    auto list = MakeJsonArraySchema();
    auto first = MakeJsonObjectSchema();
    first->AddSchemaKey("a", MakeAnyJsonValueSchema(), 0);
    auto second = MakeJsonObjectSchema();
    second->AddSchemaKey("b", MakeAnyJsonValueSchema(), 0);
    list->AddAlternative(std::move(first));
    list->AddAlternative(std::move(second));
    root->AddSchemaKey("l", std::move(list), 0);
    EXPECT_EQ(Failure(R"({"l": [{"a": 1}, {"b": 2}]})", *root), "accepted");
    EXPECT_EQ(Failure(R"({"l": [{"a": 1, "b": 2}]})", *root),
              "Could not find matching schema for one of the array value. Key: l");
}

// null gives InvalidAccessException, a number where an object or array is expected gives
// BadCastException, and a null root gives NullPointerException.
TEST(JsonSchema, WrongKindsSurfaceTheLibraryExceptions) {
    const auto schema = CommandSchema(true);
    EXPECT_THROW(ValidateJsonAgainstSchema(Parse(R"({"options": 5})"), *schema), Poco::BadCastException);
    EXPECT_THROW(ValidateJsonAgainstSchema(Parse(R"({"list": {"x": 1}})"), *schema), Poco::BadCastException);
    EXPECT_THROW(ValidateJsonAgainstSchema(Parse(R"({"options": null})"), *schema), Poco::InvalidAccessException);
    EXPECT_THROW(ValidateJsonAgainstSchema(Parse(R"({"list": [null]})"), *schema), Poco::InvalidAccessException);
    EXPECT_THROW(ValidateJsonAgainstSchema(Poco::JSON::Object::Ptr(), *schema), Poco::NullPointerException);
}

// Adding a key again replaces both its schema and its flag. "k" then accepts an object as a plain
// value.
TEST(JsonSchema, AddSchemaKeyReplacesAndKindsReadAsText) {
    auto root = MakeJsonObjectSchema();
    root->AddSchemaKey("k", MakeJsonObjectSchema(), 0);
    root->AddSchemaKey("k", MakeAnyJsonValueSchema(), 1);
    EXPECT_EQ(root->Keys().at("k")->Kind(), JsonBase::kValue);
    EXPECT_EQ(root->Flags().at("k"), 1);
    EXPECT_EQ(root->KindText(), "0");
    EXPECT_EQ(MakeJsonArraySchema()->KindText(), "1");
    EXPECT_EQ(MakeAnyJsonValueSchema()->KindText(), "2");
    EXPECT_EQ(Failure(R"({"k": {"anything": 1}})", *root), "accepted");
}

}  // namespace
