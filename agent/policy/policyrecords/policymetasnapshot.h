#pragma once

#include <Poco/JSON/Object.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "agent/policy/policyrecords/policyinfo.h"
#include "agent/policy/policyrecords/policymeta.h"

namespace Qel::Policy {

// Policy key -> its schedule keys, and schedule key -> the policy keys run on it.
struct PolicyScheduleLinks {
    std::map<std::string, std::set<std::string>> policySchedules;
    std::map<std::string, std::set<std::string>> schedulePolicies;
};

// The metas of one server snapshot (or of the empty one the manager starts with).
class PolicyMetaSnapshot {
public:
    // text is the snapshot object's compact text; null for the empty snapshot.
    PolicyMetaSnapshot(JsonTextPtr text, std::string id)
        : text_(std::move(text)), id_(std::move(id)) {}

    // Stores under the meta's key, replacing a meta stored under the same key.
    void AddPolicyMeta(PolicyMetaPtr meta);
    void AddScheduleMeta(ScheduleMetaPtr meta);
    // Adds the pair to both link maps.
    void AddLink(const std::string& policyKey, const std::string& scheduleKey);

    const JsonTextPtr& Text() const { return text_; }
    const std::string& Id() const { return id_; }
    const std::map<std::string, PolicyMetaPtr>& PolicyMetas() const { return policyMetas_; }
    const std::map<std::string, ScheduleMetaPtr>& ScheduleMetas() const { return scheduleMetas_; }
    const PolicyScheduleLinks& Links() const { return links_; }

private:
    JsonTextPtr text_;
    std::string id_;
    std::map<std::string, PolicyMetaPtr> policyMetas_;
    std::map<std::string, ScheduleMetaPtr> scheduleMetas_;
    PolicyScheduleLinks links_;
};

}  // namespace Qel::Policy
