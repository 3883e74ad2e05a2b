#pragma once

#include <Poco/JSON/Object.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/policy/policyrecords/policyinfo.h"
#include "agent/policy/policyrecords/policymetasnapshot.h"
#include "agent/policy/policyrecords/policyregistries.h"
#include "framework_app/json/outsidejson.h"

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

// The most policies, and the most schedules, one snapshot may list; a reply past
// either is refused.
inline constexpr std::size_t kMaxSnapshotPolicies = 10000;
inline constexpr std::size_t kMaxSnapshotSchedules = 10000;

// A policy object whose type is not the one its snapshot entry announced.
struct PolicyTypeMismatch {
    std::string key;
    std::string snapshotType;
    std::string replyType;
};

struct ParsedPolicies {
    PolicyInfoMap policies;
    ScheduleInfoMap schedules;
    std::vector<PolicyTypeMismatch> typeMismatches;  // in array order
};

// Posts {"id": held id} and parses the reply's data object.
std::shared_ptr<PolicyMetaSnapshot> FetchPolicySnapshot(Qel::WebServices::QelWebServices& rest,
                                                        const PolicyMetaSnapshot& held);

// Throws std::runtime_error when the snapshot lists more policies or schedules
// than kMaxSnapshotPolicies or kMaxSnapshotSchedules.
std::shared_ptr<PolicyMetaSnapshot> ParsePolicySnapshot(const Poco::JSON::Object::Ptr& data);

// Adds the schedules of one type-0 snapshot entry, with their links to policyKey.
void ParseSnapshotSchedules(const Poco::JSON::Object::Ptr& entry, const std::string& snapshotId,
                            const std::string& policyKey, PolicyMetaSnapshot& snapshot);

// The get-policies request; null when both lists are empty.
Poco::JSON::Object::Ptr MakeGetPoliciesRequest(const PolicyMetaList& policies,
                                               const ScheduleMetaList& schedules);

// The reply's data object with the hold on its document's price; null, with nothing
// sent, when both lists are empty. Throws std::runtime_error for a reply with more objects
// than a snapshot may list.
Framework::JSON::OutsideJsonDocument FetchPoliciesAndSchedules(
    Qel::WebServices::QelWebServices& rest, const PolicyMetaList& policies,
    const ScheduleMetaList& schedules);

// Builds the objects whose keys are in the wanted lists and skips the others
// unread past their id and version id. The first failure ends the parse and
// nothing of it is returned. A wanted policy whose type differs from its meta's
// is built with the type of the object and reported in typeMismatches.
ParsedPolicies ParsePoliciesAndSchedules(const std::string& snapshotId,
                                         const Poco::JSON::Object::Ptr& data,
                                         const PolicyParsers& parsers,
                                         const PolicyMetaList& wantedPolicies,
                                         const ScheduleMetaList& wantedSchedules);

}  // namespace Qel::Policy
