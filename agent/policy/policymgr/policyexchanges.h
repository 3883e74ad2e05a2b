#pragma once

#include <Poco/JSON/Object.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/policy/policyrecords/policyinfo.h"
#include "agent/policy/policyrecords/policymetasnapshot.h"
#include "agent/policy/policyrecords/policyregistries.h"

namespace Qel::WebServices {
class QelWebServices;
}

// The get-snapshot and get-policies exchanges and their replies' parsing; the
// offline store's two files hold the same objects and are parsed the same way.
// Nothing here logs: every failure is an exception.
namespace Qel::Policy {

using PolicyMetaList = std::vector<PolicyMetaPtr>;
using ScheduleMetaList = std::vector<ScheduleMetaPtr>;
using PolicyInfoMap = std::map<std::string, PolicyInfoPtr>;
using ScheduleInfoMap = std::map<std::string, ScheduleInfoPtr>;

struct ParsedPolicies {
    PolicyInfoMap policies;
    ScheduleInfoMap schedules;
};

// Posts {"id": held id} and parses the reply's data object.
std::shared_ptr<PolicyMetaSnapshot> FetchPolicySnapshot(Qel::WebServices::QelWebServices& rest,
                                                        const PolicyMetaSnapshot& held);

std::shared_ptr<PolicyMetaSnapshot> ParsePolicySnapshot(const Poco::JSON::Object::Ptr& data);

// Adds the schedules of one type-0 snapshot entry, with their links to policyKey.
void ParseSnapshotSchedules(const Poco::JSON::Object::Ptr& entry, const std::string& snapshotId,
                            const std::string& policyKey, PolicyMetaSnapshot& snapshot);

// The get-policies request; null when both lists are empty.
Poco::JSON::Object::Ptr MakeGetPoliciesRequest(const PolicyMetaList& policies,
                                               const ScheduleMetaList& schedules);

// The reply's data object; null, with nothing sent, when both lists are empty.
Poco::JSON::Object::Ptr FetchPoliciesAndSchedules(Qel::WebServices::QelWebServices& rest,
                                                  const PolicyMetaList& policies,
                                                  const ScheduleMetaList& schedules);

// The first failure ends the parse and nothing of it is returned.
ParsedPolicies ParsePoliciesAndSchedules(const std::string& snapshotId,
                                         const Poco::JSON::Object::Ptr& data,
                                         const PolicyParsers& parsers);

}  // namespace Qel::Policy
