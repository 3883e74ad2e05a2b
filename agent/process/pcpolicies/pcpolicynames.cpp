/*
 * Maps process-control configuration names to their enum codes through four exact-match tables,
 * one per enum. Each FromName function throws std::runtime_error with a fixed prefix followed by
 * the offending name after QuoteServerText.
 */
#include "agent/process/pcpolicies/pcpolicynames.h"

#include <stdexcept>

#include "framework_app/webservices/appwebservices.h"

namespace Qel::Policy {

const std::map<std::string, PCRuleType> PCRuleTypeNames = {
    {"allow", kPCRuleAllow},
    {"disallow", kPCRuleDisallow},
};
const std::map<std::string, PCRuleBehaviour> PCRuleBehaviourNames = {
    {"monitor", kPCBehaviourMonitor},
    {"enforce", kPCBehaviourEnforce},
};
const std::map<std::string, PCDisallowedSettingsBehaviour> PCDisallowedSettingsBehaviourNames = {
    {"default", kPCDisallowedDefault},
    {"force-monitor", kPCDisallowedForceMonitor},
};
const std::map<std::string, PCAlertNameType> PCAlertNameTypeNames = {
    {"process_name", kPCAlertNameProcess},
    {"custom", kPCAlertNameCustom},
};

namespace {

// Shared by all four FromName functions. For example, rule type "Allow" is not listed, so it
// throws "Unknown Process Control rule type. Value: " followed by QuoteServerText("Allow").
template <typename Code>
Code Lookup(const std::map<std::string, Code>& table, const std::string& name,
            const char* message) {
    const auto it = table.find(name);
    if (it == table.end())
        throw std::runtime_error(message + App::WebServices::QuoteServerText(name));
    return it->second;
}

}  // namespace

// Only the lowercase names "allow" and "disallow" are accepted.
PCRuleType PCRuleTypeFromName(const std::string& name) {
    return Lookup(PCRuleTypeNames, name, "Unknown Process Control rule type. Value: ");
}

PCRuleBehaviour PCRuleBehaviourFromName(const std::string& name) {
    return Lookup(PCRuleBehaviourNames, name, "Unknown Process Control rule behaviour. Value: ");
}

// Accepts "default" and "force-monitor"; any other spelling throws with that name appended.
PCDisallowedSettingsBehaviour PCDisallowedSettingsBehaviourFromName(const std::string& name) {
    return Lookup(PCDisallowedSettingsBehaviourNames, name,
                  "Unknown Process Control Settings disallowed rule behaviour. Value: ");
}

PCAlertNameType PCAlertNameTypeFromName(const std::string& name) {
    return Lookup(PCAlertNameTypeNames, name,
                  "Unknown Process Control rule alert name type. Value: ");
}

}  // namespace Qel::Policy
