#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

namespace Framework::JSON {

// Schema of allowed JSON keys. Kinds: 0 object, 1 array, 2 value.
class JsonBase {
public:
    static constexpr int kObject = 0;
    static constexpr int kArray = 1;
    static constexpr int kValue = 2;

    explicit JsonBase(int kind) : kind_(kind) {}
    virtual ~JsonBase() = default;
    virtual std::string KindText() const { return std::to_string(kind_); }
    int Kind() const { return kind_; }

private:
    int kind_;
};

// Allowed keys with the schema of each value; no keys allows any object.
class JsonObject : public JsonBase {
public:
    JsonObject() : JsonBase(kObject) {}
    // Replaces a schema already stored under the key.
    void AddSchemaKey(const std::string& key, std::unique_ptr<JsonBase> schema, int flag);
    const std::map<std::string, std::unique_ptr<JsonBase>>& Keys() const { return keys_; }
    const std::map<std::string, int>& Flags() const { return flags_; }

private:
    std::map<std::string, std::unique_ptr<JsonBase>> keys_;
    std::map<std::string, int> flags_;
};

// Alternative schemas of the elements of an array.
class JsonArray : public JsonBase {
public:
    JsonArray() : JsonBase(kArray) {}
    void AddAlternative(std::unique_ptr<JsonBase> schema) { alternatives_.push_back(std::move(schema)); }
    const std::vector<std::unique_ptr<JsonBase>>& Alternatives() const { return alternatives_; }

private:
    std::vector<std::unique_ptr<JsonBase>> alternatives_;
};

// Accepts any value; the kinds are recorded but not checked.
class JsonValue : public JsonBase {
public:
    explicit JsonValue(std::vector<int> valueKinds = {})
        : JsonBase(kValue), valueKinds_(std::move(valueKinds)) {}
    const std::vector<int>& ValueKinds() const { return valueKinds_; }

private:
    std::vector<int> valueKinds_;
};

std::unique_ptr<JsonObject> MakeJsonObjectSchema();
std::unique_ptr<JsonArray> MakeJsonArraySchema();
std::unique_ptr<JsonValue> MakeJsonValueSchema(int valueKind);
std::unique_ptr<JsonValue> MakeAnyJsonValueSchema();

// Throws "Found unknown key in the JSON. Key: <key>" or
// "Could not find matching schema for one of the array value. Key: <key>";
// JSON access failures surface as Poco's exceptions. Missing keys are not reported.
void ValidateJsonAgainstSchema(const Poco::JSON::Object::Ptr& json, const JsonObject& schema);

}  // namespace Framework::JSON
