/*
 * Turns the trigger and action codes of a process-control violation into display names by looking
 * each code up in a fixed table; both lookups share one helper, and a code missing from its table
 * yields "unknown".
 */
#include "agent/process/procontrol/procontroltypes.h"

#include <map>

namespace Qel::Policy {

namespace {

std::string NameOf(const std::map<std::int32_t, std::string>& table, std::int32_t code) {
    const auto it = table.find(code);
    return it == table.end() ? "unknown" : it->second;
}

}  // namespace

std::string ProcViolationTriggerName(std::int32_t trigger) {
    // Built on the first call only; C++ makes concurrent first calls wait for that single
    // initialization.
    static const std::map<std::int32_t, std::string> names = {
        {kTriggerNotInAllowed, "Not in Allowed Proc"},
        {kTriggerInDisallowed, "In Disallowed Proc"},
        {kTriggerHighRisk, "High Risk Proc"},
        {kTriggerMediumRisk, "Medium Risk Proc"},
        {kTriggerLowRisk, "Low Risk Proc"},
        {kTriggerUnknownRisk, "Unknown Risk Proc"},
    };
    return NameOf(names, trigger);
}

std::string ProcControlActionName(std::int32_t action) {
    static const std::map<std::int32_t, std::string> names = {
        {kActionMonitored, "Monitored"}, {kActionKill, "Kill"}, {kActionBlock, "Block"}};
    return NameOf(names, action);
}

}  // namespace Qel::Policy
