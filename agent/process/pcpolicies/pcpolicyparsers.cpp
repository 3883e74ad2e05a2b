/*
 * Turns the JSON configuration of process-control rules and settings into policy records. The two
 * public entry points walk the document from the top down. Nested objects are reached through
 * TakeObject, scalars through ReadBool or ReadText, and enum texts through the name lookups, so a
 * missing key, a value of the wrong kind or an unknown name throws and no partial record is
 * returned. Each rule's filtersInfo goes to the query-language condition parser, together with a
 * process operand parser and the caller's crypto operations. Rules, both controls and every risk
 * level all read their alert through ParsePCAlert.
 */
#include "agent/process/pcpolicies/pcpolicyparsers.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <stdexcept>
#include <string>

#include "agent/fql/conditionparser.h"

namespace Qel::Policy {

namespace {

using Poco::JSON::Object;

// The JSON library's own exceptions for a missing key or a value of another kind.
Object::Ptr TakeObject(const Object::Ptr& parent, const std::string& key) {
    if (parent.isNull()) throw Poco::NullPointerException();
    auto object = parent->get(key).extract<Object::Ptr>();
    // An object value that extracts as a null pointer is rejected here with the key as the
    // message, so no caller dereferences it.
    if (object.isNull()) throw Poco::NullPointerException(key);
    return object;
}

bool ReadBool(const Object::Ptr& object, const std::string& key) {
    return object->getValue<bool>(key);
}

std::string ReadText(const Object::Ptr& object, const std::string& key) {
    return object->getValue<std::string>(key);
}

std::unique_ptr<PCRule> ParseRule(const Object::Ptr& element,
                                  Framework::Crypto::ICryptoOpsInterface& cryptoOps) {
    auto rule = std::make_unique<PCRule>();
    rule->name = ReadText(element, "name");
    rule->id = ReadText(element, "id");
    rule->type = PCRuleTypeFromName(ReadText(element, "type"));
    rule->active = ReadBool(element, "active");
    const auto options = TakeObject(element, "options");
    // Only a disallow rule carries a behaviour and an alert. The other type reads only
    // alwaysAllow. Both types require the options object.
    if (rule->type == kPCRuleDisallow) {
        auto disallowed = std::make_unique<PCRuleDisallowedOptions>();
        disallowed->behaviour = PCRuleBehaviourFromName(ReadText(options, "behaviour"));
        disallowed->alert = ParsePCAlert(TakeObject(options, "alert"));
        rule->options = std::move(disallowed);
    } else {
        auto allowed = std::make_unique<PCRuleAllowedOptions>();
        allowed->alwaysAllow = ReadBool(options, "alwaysAllow");
        rule->options = std::move(allowed);
    }
    // The context only points at the operand parser and the crypto operations, so
    // ParseConditionFilters must finish before this frame ends. It writes its result into
    // rule->condition.
    Qel::Fql::ProcessQueryOperandParser operandParser;
    Qel::Fql::FilterParserContext context;
    context.parsers.push_back(&operandParser);
    context.cryptoOps = &cryptoOps;
    Qel::Fql::ParseConditionFilters(context, TakeObject(element, "filtersInfo"), rule->condition);
    return rule;
}

std::unique_ptr<PCControlSettings> ParseAllowedControl(const Object::Ptr& control) {
    auto settings = std::make_unique<PCControlSettings>();
    settings->active = ReadBool(control, "active");
    settings->behaviour = PCRuleBehaviourFromName(ReadText(control, "behaviour"));
    settings->alert = ParsePCAlert(TakeObject(control, "alert"));
    return settings;
}

std::unique_ptr<PCControlSettings> ParseDisallowedControl(const Object::Ptr& control) {
    auto settings = std::make_unique<PCControlSettings>();
    settings->active = ReadBool(control, "active");
    settings->behaviour = PCDisallowedSettingsBehaviourFromName(ReadText(control, "behaviour"));
    settings->alert = ParsePCAlert(TakeObject(control, "alert"));
    return settings;
}

}  // namespace

// Used when the settings carry no trust section: four default-constructed risk levels, and the
// trust record's own defaults for everything else.
std::unique_ptr<PCTrustSettings> MakeDefaultPCTrustSettings() {
    auto trust = std::make_unique<PCTrustSettings>();
    trust->high = std::make_unique<PCRiskSettings>();
    trust->medium = std::make_unique<PCRiskSettings>();
    trust->low = std::make_unique<PCRiskSettings>();
    trust->unknown = std::make_unique<PCRiskSettings>();
    return trust;
}

std::unique_ptr<PCAlert> ParsePCAlert(const Object::Ptr& alertObject) {
    if (alertObject.isNull()) throw Poco::NullPointerException();
    auto alert = std::make_unique<PCAlert>();
    alert->log = ReadBool(alertObject, "log");
    alert->severity = ReadText(alertObject, "severity");
    const auto name = TakeObject(alertObject, "name");
    alert->nameType = PCAlertNameTypeFromName(ReadText(name, "type"));
    // The value is optional and stays empty when absent. A process-type name accepts that, but a
    // custom-type name with no value or an empty value throws below.
    if (name->has("value")) alert->nameValue = ReadText(name, "value");
    if (alert->nameType == kPCAlertNameCustom && alert->nameValue.empty()) {
        throw std::runtime_error("Alert name cannot be empty string.");
    }
    return alert;
}

// Unlike the allowed and disallowed controls, a risk level also requires ignoreAllowedProcesses.
std::unique_ptr<PCRiskSettings> ReadPCControlSettings(const Object::Ptr& risk) {
    if (risk.isNull()) throw Poco::NullPointerException();
    auto settings = std::make_unique<PCRiskSettings>();
    settings->active = ReadBool(risk, "active");
    settings->behaviour = PCRuleBehaviourFromName(ReadText(risk, "behaviour"));
    settings->ignoreAllowedProcesses = ReadBool(risk, "ignoreAllowedProcesses");
    settings->alert = ParsePCAlert(TakeObject(risk, "alert"));
    return settings;
}

std::shared_ptr<PolicyConfigInterface> ParseProcControlRules(
    const Object::Ptr& configuration, Framework::Crypto::ICryptoOpsInterface& cryptoOps) {
    auto policy = std::make_shared<PCRulesPolicy>();
    const auto rulesInfo = TakeObject(configuration, "rulesInfo");
    // rules must be an array. One failing element aborts the whole policy, so the records keep the
    // array's order with no gaps.
    const auto rules = rulesInfo->get("rules").extract<Poco::JSON::Array::Ptr>();
    if (rules.isNull()) throw Poco::NullPointerException("rules");
    for (std::size_t i = 0; i < rules->size(); ++i) {
        // The index is narrowed because the array's get takes an unsigned int.
        const auto element = rules->get(static_cast<unsigned int>(i)).extract<Object::Ptr>();
        if (element.isNull()) throw Poco::NullPointerException("rules");
        policy->rules.push_back(ParseRule(element, cryptoOps));
    }
    return policy;
}

std::shared_ptr<PolicyConfigInterface> ParseProcControlSettings(const Object::Ptr& configuration) {
    const auto settingsObject = TakeObject(configuration, "settings");
    auto settings = std::make_shared<PCSettingsPolicy>();
    settings->allowed = ParseAllowedControl(TakeObject(settingsObject, "allowed"));
    settings->disallowed = ParseDisallowedControl(TakeObject(settingsObject, "disallowed"));
    // An absent trust key gives the defaults. A present one must be complete, with active and all
    // four risk levels.
    if (!settingsObject->has("trust")) {
        settings->trust = MakeDefaultPCTrustSettings();
    } else {
        const auto trustObject = TakeObject(settingsObject, "trust");
        auto trust = std::make_unique<PCTrustSettings>();
        trust->active = ReadBool(trustObject, "active");
        const auto risks = TakeObject(trustObject, "riskSettings");
        trust->high = ReadPCControlSettings(TakeObject(risks, "high"));
        trust->medium = ReadPCControlSettings(TakeObject(risks, "medium"));
        trust->low = ReadPCControlSettings(TakeObject(risks, "low"));
        trust->unknown = ReadPCControlSettings(TakeObject(risks, "unknown"));
        settings->trust = std::move(trust);
    }
    return settings;
}

}  // namespace Qel::Policy
