/*
 * Builds schema trees of objects, arrays and values, and checks a parsed Poco JSON object against
 * one. ValidateJsonAgainstSchema walks the object's member names in sorted order, refuses any name
 * the schema lacks and recurses into object members. Array members go element by element to
 * ElementMatches, which tries each object alternative in turn and takes any value alternative for
 * a non-object element. Errors are thrown, so a caller learns only of the first mismatch.
 */
#include "framework_app/json/jsonschema.h"

#include <algorithm>
#include <stdexcept>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

namespace Framework::JSON {

// The flag is stored beside the schema, but nothing in validation reads it.
void JsonObject::AddSchemaKey(const std::string& key, std::unique_ptr<JsonBase> schema, int flag) {
    keys_[key] = std::move(schema);
    flags_[key] = flag;
}

std::unique_ptr<JsonObject> MakeJsonObjectSchema() { return std::make_unique<JsonObject>(); }
std::unique_ptr<JsonArray> MakeJsonArraySchema() { return std::make_unique<JsonArray>(); }
std::unique_ptr<JsonValue> MakeJsonValueSchema(int valueKind) {
    return std::make_unique<JsonValue>(std::vector<int>{valueKind});
}
std::unique_ptr<JsonValue> MakeAnyJsonValueSchema() { return std::make_unique<JsonValue>(); }

namespace {

// True when some alternative accepts the element. An object element needs an object alternative
// that validates without throwing. Any other element, nested arrays included, matches as soon as
// any value alternative exists, and its contents are not examined.
bool ElementMatches(const Poco::Dynamic::Var& element, const JsonArray& schema) {
    if (element.isEmpty()) {
        throw Poco::InvalidAccessException("Can not extract empty value.");
    }
    if (element.type() == typeid(Poco::JSON::Object::Ptr)) {
        const auto object = element.extract<Poco::JSON::Object::Ptr>();
        for (const auto& alternative : schema.Alternatives()) {
            if (alternative->Kind() != JsonBase::kObject) continue;
            try {
                // The cast rests on Kind() having been checked as kObject just above.
                ValidateJsonAgainstSchema(object, static_cast<const JsonObject&>(*alternative));
                return true;
            } catch (...) {
                // A failing alternative only means the next one is tried.
            }
        }
        return false;
    }
    for (const auto& alternative : schema.Alternatives()) {
        if (alternative->Kind() == JsonBase::kValue) return true;
    }
    return false;
}

}  // namespace

void ValidateJsonAgainstSchema(const Poco::JSON::Object::Ptr& json, const JsonObject& schema) {
    if (json.isNull()) {
        throw Poco::NullPointerException();
    }
    // A schema with no keys accepts the whole object, its members unchecked.
    if (schema.Keys().empty()) {
        return;
    }
    // Poco's default objects iterate in key order; sort explicitly for preserved-order ones.
    std::vector<std::string> names;
    json->getNames(names);
    // Sorting makes the first unknown key reported the same whatever order the object keeps its
    // members in.
    std::sort(names.begin(), names.end());
    for (const auto& key : names) {
        auto it = schema.Keys().find(key);
        if (it == schema.Keys().end()) {
            throw std::runtime_error("Found unknown key in the JSON. Key: " + key);
        }
        const JsonBase& child = *it->second;
        const Poco::Dynamic::Var value = json->get(key);
        switch (child.Kind()) {
            case JsonBase::kObject:
                // extract throws a Poco exception when the member holds another type, for example
                // a string where an object schema stands.
                ValidateJsonAgainstSchema(value.extract<Poco::JSON::Object::Ptr>(),
                                          static_cast<const JsonObject&>(child));
                break;
            case JsonBase::kArray: {
                const auto array = value.extract<Poco::JSON::Array::Ptr>();
                const auto& arraySchema = static_cast<const JsonArray&>(child);
                for (std::size_t i = 0; i < array->size(); ++i) {
                    if (!ElementMatches(array->get(static_cast<unsigned>(i)), arraySchema)) {
                        throw std::runtime_error(
                            "Could not find matching schema for one of the array value. Key: " + key);
                    }
                }
                break;
            }
            // Value schemas accept anything, so there is nothing to check.
            default:
                break;
        }
    }
}

}  // namespace Framework::JSON
