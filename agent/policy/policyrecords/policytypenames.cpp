/*
 * Turns a policy type name sent by the server into its type code, and throws for any name not in
 * the table.
 */
#include "agent/policy/policyrecords/policytypenames.h"

#include <stdexcept>

#include "framework_app/webservices/appwebservices.h"

namespace Qel::Policy {

// "Custom Command" and "Threat Detection And Remediation" both map to code 0, so a code cannot be
// turned back into a single name.
const std::map<std::string, std::int32_t> PolicyTypeNames = {
    {"Custom Command", kPolicyTypeThreatDetection},
    {"Threat Detection And Remediation", kPolicyTypeThreatDetection},
    {"Process Control Rules", kPolicyTypeProcControlRules},
    {"Process Control Settings", kPolicyTypeProcControlSettings},
};

std::int32_t PolicyTypeFromName(const std::string& name) {
    const auto it = PolicyTypeNames.find(name);
    // The match is exact, so "custom command" or a name with a trailing space is rejected.
    if (it == PolicyTypeNames.end())
        throw std::runtime_error("Invalid policy type string. " +
                                 App::WebServices::QuoteServerText(name));
    return it->second;
}

}  // namespace Qel::Policy
