/*
 * Declares the process-control policy enums with fixed 32-bit codes, tables that map configuration
 * text to those codes, and lookup functions over the tables. The parsers turn each text field of a
 * rule or setting into its code through these functions.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Qel::Policy {

enum PCRuleType : std::int32_t { kPCRuleAllow = 0, kPCRuleDisallow = 1 };
enum PCRuleBehaviour : std::int32_t { kPCBehaviourMonitor = 0, kPCBehaviourEnforce = 1 };
// Only the disallowed-process control reads its behaviour through this enum; the allowed control,
// disallow rules and risk levels use PCRuleBehaviour.
enum PCDisallowedSettingsBehaviour : std::int32_t {
    kPCDisallowedDefault = 0,
    kPCDisallowedForceMonitor = 1,
};
enum PCAlertNameType : std::int32_t { kPCAlertNameProcess = 0, kPCAlertNameCustom = 1 };

// Name -> code; names match exactly, case-sensitively.
extern const std::map<std::string, PCRuleType> PCRuleTypeNames;
extern const std::map<std::string, PCRuleBehaviour> PCRuleBehaviourNames;
extern const std::map<std::string, PCDisallowedSettingsBehaviour>
    PCDisallowedSettingsBehaviourNames;
extern const std::map<std::string, PCAlertNameType> PCAlertNameTypeNames;

// Each throws std::runtime_error naming the value for a name not in its table.
PCRuleType PCRuleTypeFromName(const std::string& name);
PCRuleBehaviour PCRuleBehaviourFromName(const std::string& name);
PCDisallowedSettingsBehaviour PCDisallowedSettingsBehaviourFromName(const std::string& name);
PCAlertNameType PCAlertNameTypeFromName(const std::string& name);

}  // namespace Qel::Policy
