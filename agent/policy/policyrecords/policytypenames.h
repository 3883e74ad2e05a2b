#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Qel::Policy {

// The server's policy type names -> type codes (exact, case-sensitive). There
// is no table back: a record keeps the name the server used.
extern const std::map<std::string, std::int32_t> PolicyTypeNames;

enum PolicyTypeCode : std::int32_t {
    kPolicyTypeThreatDetection = 0,
    kPolicyTypeProcControlRules = 1,
    kPolicyTypeProcControlSettings = 2,
};

// Throws std::runtime_error "Invalid policy type string. <name>" for a name
// not in the table.
std::int32_t PolicyTypeFromName(const std::string& name);

}  // namespace Qel::Policy
