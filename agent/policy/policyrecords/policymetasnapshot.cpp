/*
 * Fills one snapshot. Policy and schedule metas are keyed by ObjectMetaKey, and the links between
 * them are kept in both directions.
 */
#include "agent/policy/policyrecords/policymetasnapshot.h"

namespace Qel::Policy {

void PolicyMetaSnapshot::AddPolicyMeta(PolicyMetaPtr meta) {
    auto key = ObjectMetaKey(*meta);
    policyMetas_[std::move(key)] = std::move(meta);
}

void PolicyMetaSnapshot::AddScheduleMeta(ScheduleMetaPtr meta) {
    auto key = ObjectMetaKey(*meta);
    scheduleMetas_[std::move(key)] = std::move(meta);
}

void PolicyMetaSnapshot::AddLink(const std::string& policyKey, const std::string& scheduleKey) {
    // operator[] creates an empty set for a key seen for the first time, and a repeated pair
    // leaves both sets unchanged.
    links_.policySchedules[policyKey].insert(scheduleKey);
    links_.schedulePolicies[scheduleKey].insert(policyKey);
}

}  // namespace Qel::Policy
