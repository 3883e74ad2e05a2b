#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/fql/eubase.h"
#include "agent/policy/policyrecords/policyinfo.h"
#include "agent/process/pcpolicies/pcpolicynames.h"

namespace Qel::Policy {

// The alert of one rule or setting; only a violation whose alert logs is reported.
struct PCAlert {
    bool log = false;
    std::string severity;  // as configured, not checked
    PCAlertNameType nameType = kPCAlertNameProcess;
    std::string nameValue;  // empty when absent
};

class PCRuleOptionsInterface {
public:
    virtual ~PCRuleOptionsInterface() = default;
};

class PCRuleAllowedOptions : public PCRuleOptionsInterface {
public:
    bool alwaysAllow = false;
};

class PCRuleDisallowedOptions : public PCRuleOptionsInterface {
public:
    PCRuleBehaviour behaviour = kPCBehaviourMonitor;
    std::unique_ptr<PCAlert> alert;
};

struct PCRule {
    std::string name;
    std::string id;
    PCRuleType type = kPCRuleAllow;
    bool active = false;
    // PCRuleAllowedOptions for an allow rule, PCRuleDisallowedOptions for a disallow rule.
    std::unique_ptr<PCRuleOptionsInterface> options;
    // A process query in written (infix) order.
    Qel::Fql::EUList condition;
};

class PCRulesPolicy : public PolicyConfigInterface {
public:
    std::vector<std::unique_ptr<PCRule>> rules;
};

// The allowed control (behaviour a PCRuleBehaviour) or the disallowed control
// (behaviour a PCDisallowedSettingsBehaviour).
struct PCControlSettings {
    bool active = false;
    std::int32_t behaviour = 0;
    std::unique_ptr<PCAlert> alert;
};

struct PCRiskSettings {
    bool active = false;
    PCRuleBehaviour behaviour = kPCBehaviourMonitor;
    bool ignoreAllowedProcesses = false;
    std::unique_ptr<PCAlert> alert;  // absent in the default trust control
};

struct PCTrustSettings {
    bool active = false;
    std::unique_ptr<PCRiskSettings> high;
    std::unique_ptr<PCRiskSettings> medium;
    std::unique_ptr<PCRiskSettings> low;
    std::unique_ptr<PCRiskSettings> unknown;

    ~PCTrustSettings() {
        unknown.reset();
        low.reset();
        medium.reset();
        high.reset();
    }
};

// Inactive, with four inactive "monitor" risk settings without alerts.
std::unique_ptr<PCTrustSettings> MakeDefaultPCTrustSettings();

class PCSettingsPolicy : public PolicyConfigInterface {
public:
    ~PCSettingsPolicy() override {
        trust.reset();
        disallowed.reset();
        allowed.reset();
    }

    std::unique_ptr<PCControlSettings> allowed;
    std::unique_ptr<PCControlSettings> disallowed;
    std::unique_ptr<PCTrustSettings> trust;
};

}  // namespace Qel::Policy
