/*
 * Checks a threat-detection policy configuration against a fixed JSON layout and then builds a
 * PolicyCmdlet from it. ParsePolicyCmdlet first validates the layout. It then lets the command and
 * process parsers fill the policy's query maps. Finally it walks "conditionsInfo"."conditions" and
 * turns each entry into a CmdletCondition with detection tokens, an optional remediation and an
 * optional alert feedback. Context objects found along the way are stored in the policy's contexts
 * and referred to by the position Keep returns. This works through a copy of the parser's
 * FilterParserContext that points at that store. Type names become codes through exact-match
 * tables, and their lookups throw on names the tables lack.
 */
#include "agent/policy/threatdetection/policycmdlet.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <stdexcept>

namespace Qel::Policy {

using Framework::JSON::JsonObject;
using Framework::JSON::MakeJsonArraySchema;
using Framework::JSON::MakeJsonObjectSchema;
using Framework::JSON::MakeJsonValueSchema;

// Only "command" is listed, so any other action type name makes RemediationActionTypeFromName
// throw while the policy is being parsed.
const std::map<std::string, std::int32_t> RemediationActionTypeNames = {
    {"command", kCmdletActionCommand},
};

const std::map<std::string, std::int32_t> AlertFeedbackActionTypeNames = {
    {"command", kCmdletActionCommand},
};

// Each code appears under a single name, so the reverse search in StatusCheckTypeToName has only
// one possible answer for a listed code.
const std::map<std::string, std::int32_t> StatusCheckTypeNames = {
    {"ignore", kStatusCheckIgnore},
    {"reuse", kStatusCheckReuse},
    {"custom", kStatusCheckCustom},
};

namespace {

// Value kinds passed to MakeJsonValueSchema: kTextValue is used for the "type", "command" and
// "name" strings, and kBoolValue only for "enabled".
constexpr int kTextValue = 4;
constexpr int kBoolValue = 5;
// Passed as the third argument of AddSchemaKey to tell keys the layout requires from keys it only
// allows.
constexpr int kRequired = 1;
constexpr int kOptional = 0;

// Exact, case-sensitive search of the map, with failure as the error text. For example, "Command"
// throws because only "command" is listed.
std::int32_t Lookup(const std::map<std::string, std::int32_t>& table, const std::string& name,
                    const char* failure) {
    const auto it = table.find(name);
    if (it == table.end()) throw std::runtime_error(failure);
    return it->second;
}

// An array schema with element as its single alternative, so entries are matched against that one
// object layout.
std::unique_ptr<Framework::JSON::JsonArray> ArrayOf(std::unique_ptr<JsonObject> element) {
    auto array = MakeJsonArraySchema();
    array->AddAlternative(std::move(element));
    return array;
}

// {key: {arrayKey: [element]}}
std::unique_ptr<JsonObject> ListHolder(const std::string& arrayKey,
                                       std::unique_ptr<JsonObject> element) {
    // Wraps the array in an object under the required arrayKey, giving the "xxxInfo": {"xxx":
    // [...]} nesting that the parse functions below read.
    auto holder = MakeJsonObjectSchema();
    holder->AddSchemaKey(arrayKey, ArrayOf(std::move(element)), kRequired);
    return holder;
}

// "command" is optional here because ParseActions reads it only for a command-type action.
std::unique_ptr<JsonObject> ActionLayout() {
    auto action = MakeJsonObjectSchema();
    action->AddSchemaKey("context", MakeJsonObjectSchema(), kRequired);
    action->AddSchemaKey("type", MakeJsonValueSchema(kTextValue), kRequired);
    action->AddSchemaKey("command", MakeJsonValueSchema(kTextValue), kOptional);
    return action;
}

// The nesting runs condition → remediation → redetection → customQuery → filtersInfo. Remediation
// and alert feedback share ActionLayout under "actionsInfo"."actions".
std::unique_ptr<JsonObject> ConditionLayout() {
    auto redetection = MakeJsonObjectSchema();
    redetection->AddSchemaKey("type", MakeJsonValueSchema(kTextValue), kRequired);
    auto customQuery = MakeJsonObjectSchema();
    customQuery->AddSchemaKey("filtersInfo", MakeJsonObjectSchema(), kRequired);
    redetection->AddSchemaKey("customQuery", std::move(customQuery), kOptional);

    auto remediation = MakeJsonObjectSchema();
    remediation->AddSchemaKey("actionsInfo", ListHolder("actions", ActionLayout()), kRequired);
    remediation->AddSchemaKey("redetection", std::move(redetection), kOptional);
    remediation->AddSchemaKey("enabled", MakeJsonValueSchema(kBoolValue), kOptional);

    auto alertFeedback = MakeJsonObjectSchema();
    alertFeedback->AddSchemaKey("actionsInfo", ListHolder("actions", ActionLayout()), kRequired);

    auto condition = MakeJsonObjectSchema();
    condition->AddSchemaKey("context", MakeJsonObjectSchema(), kRequired);
    condition->AddSchemaKey("alertInfo", MakeJsonObjectSchema(), kRequired);
    condition->AddSchemaKey("filtersInfo", MakeJsonObjectSchema(), kRequired);
    condition->AddSchemaKey("remediation", std::move(remediation), kOptional);
    condition->AddSchemaKey("alertFeedback", std::move(alertFeedback), kOptional);
    return condition;
}

// At the root, "commandsInfo" and "conditionsInfo" are required and "processInfo" is optional.
// Each process entry must carry a text "name" and a "filtersInfo" object.
std::unique_ptr<JsonObject> PolicyCmdletLayout() {
    auto process = MakeJsonObjectSchema();
    process->AddSchemaKey("name", MakeJsonValueSchema(kTextValue), kRequired);
    process->AddSchemaKey("filtersInfo", MakeJsonObjectSchema(), kRequired);
    process->AddSchemaKey("context", MakeJsonObjectSchema(), kOptional);

    auto root = MakeJsonObjectSchema();
    // Command entries are checked by the custom-command parser.
    root->AddSchemaKey("commandsInfo", ListHolder("commands", MakeJsonObjectSchema()), kRequired);
    root->AddSchemaKey("processInfo", ListHolder("processes", std::move(process)), kOptional);
    root->AddSchemaKey("conditionsInfo", ListHolder("conditions", ConditionLayout()), kRequired);
    return root;
}

// Reads parent[key] as an object. A null value throws NullPointerException carrying the key, so
// the message names the field that was null.
Poco::JSON::Object::Ptr RequiredObject(const Poco::JSON::Object::Ptr& parent,
                                       const std::string& key) {
    const auto object = parent->get(key).extract<Poco::JSON::Object::Ptr>();
    if (object.isNull()) throw Poco::NullPointerException(key);
    return object;
}

Poco::JSON::Array::Ptr RequiredArray(const Poco::JSON::Object::Ptr& parent,
                                     const std::string& key) {
    const auto array = parent->get(key).extract<Poco::JSON::Array::Ptr>();
    if (array.isNull()) throw Poco::NullPointerException(key);
    return array;
}

// Same as RequiredObject but for the array entry at index. The exception carries no key.
Poco::JSON::Object::Ptr ElementObject(const Poco::JSON::Array::Ptr& array, std::size_t index) {
    const auto object = array->get(static_cast<unsigned>(index)).extract<Poco::JSON::Object::Ptr>();
    if (object.isNull()) throw Poco::NullPointerException();
    return object;
}

// "actionsInfo"."actions" of a remediation or alert feedback.
std::vector<CmdletAction> ParseActions(const Poco::JSON::Object::Ptr& holder,
                                       std::int32_t (*typeFromName)(const std::string&),
                                       Framework::JSON::OutsideJsonParts& kept) {
    // For each entry, the context is stored in kept and replaced by its position, and the type is
    // translated by typeFromName, which throws on an unknown name. The "command" string is read
    // only for kCmdletActionCommand and stays empty otherwise.
    std::vector<CmdletAction> actions;
    const auto list = RequiredArray(RequiredObject(holder, "actionsInfo"), "actions");
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto element = ElementObject(list, i);
        CmdletAction action;
        action.context = kept.Keep(*RequiredObject(element, "context"));
        action.type = typeFromName(element->getValue<std::string>("type"));
        if (action.type == kCmdletActionCommand) {
            action.command = element->getValue<std::string>("command");
        }
        actions.push_back(std::move(action));
    }
    return actions;
}

// A missing or null "enabled" keeps the remediation on.
bool RemediationEnabled(const Poco::JSON::Object::Ptr& remediation) {
    const Poco::Dynamic::Var value = remediation->get("enabled");
    if (value.isEmpty()) return true;
    return value.convert<bool>();
}

std::unique_ptr<CmdletRemediation> ParseRemediation(const Qel::Fql::FilterParserContext& filters,
                                                    const Poco::JSON::Object::Ptr& json) {
    auto remediation = std::make_unique<CmdletRemediation>();
    remediation->actions = ParseActions(json, &RemediationActionTypeFromName, *filters.contexts);
    remediation->enabled = RemediationEnabled(json);
    // With no actions or no "redetection" key, the redetection block is skipped and
    // statusCheckType stays at its kStatusCheckIgnore default.
    if (remediation->actions.empty() || !json->has("redetection")) return remediation;
    const auto redetection = RequiredObject(json, "redetection");
    remediation->statusCheckType =
        StatusCheckTypeFromName(redetection->getValue<std::string>("type"));
    // Only a "custom" status check parses customQuery.filtersInfo into customQueryTokens. With
    // "reuse" or "ignore" those tokens stay empty.
    if (remediation->statusCheckType == kStatusCheckCustom) {
        const auto query =
            RequiredObject(RequiredObject(redetection, "customQuery"), "filtersInfo");
        Qel::Fql::ParseConditionFilters(filters, query, remediation->customQueryTokens);
    }
    return remediation;
}

// filters keeps the objects that run results carry (filters.contexts).
CmdletCondition ParseCondition(const Qel::Fql::FilterParserContext& filters,
                               const Poco::JSON::Object::Ptr& json) {
    CmdletCondition condition;
    // filters.contexts must already point at a store; ParsePolicyCmdlet sets it to
    // policy.contexts. The order of the Keep calls decides the stored positions.
    condition.context = filters.contexts->Keep(*RequiredObject(json, "context"));
    condition.alertInfo = filters.contexts->Keep(*RequiredObject(json, "alertInfo"));
    // ParseConditionFilters gets the same filters context, so the filters' own "context" objects
    // end up in the same store as this condition's.
    Qel::Fql::ParseConditionFilters(filters, RequiredObject(json, "filtersInfo"),
                                    condition.detectionTokens);
    // The remediation and alertFeedback pointers stay null when their keys are absent, so readers
    // must check them before use.
    if (json->has("remediation")) {
        condition.remediation = ParseRemediation(filters, RequiredObject(json, "remediation"));
    }
    if (json->has("alertFeedback")) {
        condition.alertFeedback = std::make_unique<CmdletAlertFeedback>();
        condition.alertFeedback->actions =
            ParseActions(RequiredObject(json, "alertFeedback"), &AlertFeedbackActionTypeFromName,
                         *filters.contexts);
    }
    return condition;
}

}  // namespace

std::int32_t RemediationActionTypeFromName(const std::string& name) {
    return Lookup(RemediationActionTypeNames, name, "Invalid remediation action type provided.");
}

std::int32_t AlertFeedbackActionTypeFromName(const std::string& name) {
    return Lookup(AlertFeedbackActionTypeNames, name,
                  "Invalid alert feedback action type provided.");
}

std::int32_t StatusCheckTypeFromName(const std::string& name) {
    return Lookup(StatusCheckTypeNames, name, "Invalid remediation status check type provided.");
}

// Linear search over the table. A code that is not listed, for example 7, yields "unknown".
std::string StatusCheckTypeToName(std::int32_t code) {
    for (const auto& [name, value] : StatusCheckTypeNames) {
        if (value == code) return name;
    }
    return "unknown";
}

// conditionParsers_ holds pointers to this object's own member parsers, with the command parser
// first and the process parser second. Copying is deleted, so those pointers cannot end up
// referring to a different instance.
PolicyCmdletsParser::PolicyCmdletsParser(Framework::Crypto::ICryptoOpsInterface* cryptoOps)
    : cryptoOps_(cryptoOps), commandParser_(cryptoOps), processParser_(cryptoOps) {
    conditionParsers_.parsers.push_back(&commandParser_);
    conditionParsers_.parsers.push_back(&processParser_);
    conditionParsers_.cryptoOps = cryptoOps;
}

// Built as a unique_ptr and handed over as a shared_ptr. Any parsing exception propagates, so the
// partly filled policy is destroyed and never returned.
std::shared_ptr<PolicyConfigInterface> PolicyCmdletsParser::Parse(
    const Poco::JSON::Object::Ptr& configuration) {
    auto policy = std::make_unique<PolicyCmdlet>();
    ParsePolicyCmdlet(*this, configuration, *policy);
    return std::shared_ptr<PolicyConfigInterface>(std::move(policy));
}

void BuildPolicyCmdletLayout(const Poco::JSON::Object::Ptr& configuration) {
    // A function-local static, so the schema is built once on the first call and reused
    // afterwards. It does not depend on configuration, which is why the null check can come after
    // it.
    static const std::unique_ptr<JsonObject> layout = PolicyCmdletLayout();
    if (configuration.isNull()) throw Poco::NullPointerException("configuration");
    Framework::JSON::ValidateJsonAgainstSchema(configuration, *layout);
}

void ParsePolicyCmdlet(PolicyCmdletsParser& parser, const Poco::JSON::Object::Ptr& configuration,
                       PolicyCmdlet& policy) {
    // The layout is validated before any field is read, so the reads below only meet keys the
    // layout allows.
    BuildPolicyCmdletLayout(configuration);
    parser.CommandParser().ParseCommandQueries(configuration, policy.commands);
    parser.ProcessParser().ParseProcessQueries(configuration, policy.processes);
    // Copies the parser's context and points the copy at this policy's store, leaving the parser's
    // own conditionParsers_ unchanged.
    Qel::Fql::FilterParserContext filters = parser.ConditionParsers();
    filters.contexts = &policy.contexts;
    const auto conditions =
        RequiredArray(RequiredObject(configuration, "conditionsInfo"), "conditions");
    // Conditions are appended in array order. A throw stops the loop and leaves policy partly
    // filled.
    for (std::size_t i = 0; i < conditions->size(); ++i) {
        policy.conditions.push_back(ParseCondition(filters, ElementObject(conditions, i)));
    }
}

}  // namespace Qel::Policy
