/*
 * Builds the get-snapshot and get-policies requests and turns their JSON replies, or the offline
 * store's files, into snapshot metas and parsed policy and schedule records. A snapshot reply
 * gives one meta per policy entry of a known type; threat-detection entries also give schedule
 * metas and links from the policy to those schedules. The policies reply is then parsed against
 * the metas that are still wanted, matched by their id_versionId key. Most lookups use the JSON
 * library's throwing accessors, so a missing or mistyped field ends the whole parse with an
 * exception. The size caps are checked both when a snapshot is listed and when a policies reply
 * arrives.
 */
#include "agent/policy/policymgr/policyexchanges.h"

#include <Poco/JSON/Array.h>

#include <cstdint>
#include <stdexcept>

#include "agent/policy/dailyschedule/dailyschedule.h"
#include "agent/policy/policyrecords/policytypenames.h"
#include "framework_app/qelwebservices/qelwebservices.h"
#include "framework_app/webservices/appwebservices.h"

namespace Qel::Policy {

namespace {

using App::WebServices::QuoteServerText;
using Poco::JSON::Array;
using Poco::JSON::Object;

// Missing keys and values of another kind fail with the JSON library's exceptions.
Object::Ptr RequiredObject(const Object::Ptr& object, const std::string& key) {
    return object->get(key).extract<Object::Ptr>();
}

Array::Ptr RequiredArray(const Object::Ptr& object, const std::string& key) {
    return object->get(key).extract<Array::Ptr>();
}

Object::Ptr ElementObject(const Array::Ptr& array, std::size_t index) {
    // The index is narrowed to unsigned because that is what the array accessor takes.
    return array->get(static_cast<unsigned>(index)).extract<Object::Ptr>();
}

std::string Text(const Object::Ptr& object, const std::string& key) {
    return object->getValue<std::string>(key);
}

std::int32_t Revision(const Object::Ptr& object) {
    // An object without a revision counts as revision 0.
    return object->has("revision") ? object->getValue<std::int32_t>("revision") : 0;
}

// The type code of a known type name; false for a name outside the table.
bool KnownPolicyType(const std::string& typeName, std::int32_t& code) {
    // Callers skip names that are missing from PolicyTypeNames rather than failing on them.
    const auto it = PolicyTypeNames.find(typeName);
    if (it == PolicyTypeNames.end()) return false;
    code = it->second;
    return true;
}

template <typename MetaList>
Array::Ptr IdList(const MetaList& metas) {
    // Each meta becomes {"id", "versionId"}, in the order of the list.
    Array::Ptr list = new Array;
    for (const auto& meta : metas) {
        Object::Ptr entry = new Object;
        entry->set("id", meta->id);
        entry->set("versionId", meta->versionId);
        list->add(entry);
    }
    return list;
}

// The wanted metas by key.
template <typename MetaList>
auto ByKey(const MetaList& metas) {
    std::map<std::string, typename MetaList::value_type> keyed;
    // emplace keeps the first meta of a key that appears twice.
    for (const auto& meta : metas) keyed.emplace(ObjectMetaKey(*meta), meta);
    return keyed;
}

// The key of an object as ObjectMetaKey builds it from its meta.
std::string ObjectKey(const Object::Ptr& object) {
    // Example: id "a" with versionId "3" gives "a_3". The wanted maps are keyed this way, so the
    // lookup matches a reply object to its meta.
    return Text(object, "id") + "_" + Text(object, "versionId");
}

// Null for an object of an unknown type or one not wanted.
PolicyInfoPtr ParsePolicyObject(const std::string& snapshotId, const Object::Ptr& policy,
                                const PolicyParsers& parsers,
                                const std::map<std::string, PolicyMetaPtr>& wanted,
                                std::vector<PolicyTypeMismatch>& mismatches) {
    const auto typeName = Text(policy, "type");
    std::int32_t code = 0;
    // The type is checked before the key is read, so an object of an unknown type is dropped even
    // when its id fields are missing.
    if (!KnownPolicyType(typeName, code)) return nullptr;
    const auto key = ObjectKey(policy);
    const auto asked = wanted.find(key);
    // An unwanted object is skipped before its configuration is read.
    if (asked == wanted.end()) return nullptr;
    // The meta is built from the reply object, so its type code is the reply's even when the
    // snapshot entry named another type.
    auto meta =
        std::make_shared<PolicyMetaInfo>(code, typeName, Text(policy, "id"),
                                         Text(policy, "versionId"), Revision(policy), snapshotId);
    // The mismatch is only recorded here; parsing goes on with the reply's type and parser.
    if (asked->second->typeCode != code) {
        mismatches.push_back({key, asked->second->typeName, typeName});
    }
    // A known type with no registered parser is an error, not a skip, so the whole parse fails.
    const auto parser = parsers.Find(code);
    if (!parser)
        throw std::runtime_error("No parser found for the policy type: " +
                                 QuoteServerText(typeName));
    auto config = parser->Parse(RequiredObject(policy, "configuration"));
    // A null configuration from the parser also fails the whole parse.
    if (!config)
        throw std::runtime_error("Failed to parse policy config. Policy type: " +
                                 QuoteServerText(typeName));
    // The object's full JSON text is kept with the record, and the offline store writes that text
    // back as it is.
    return std::make_shared<PolicyInfo>(JsonText(policy), std::move(meta), std::move(config));
}

// Null for a schedule not wanted.
ScheduleInfoPtr ParseScheduleObject(const std::string& snapshotId, const Object::Ptr& schedule,
                                    const std::map<std::string, ScheduleMetaPtr>& wanted) {
    // The wanted check comes first, so a schedule that is not wanted is never validated.
    if (wanted.count(ObjectKey(schedule)) == 0) return nullptr;
    auto meta = std::make_shared<ScheduleMetaInfo>(
        Text(schedule, "id"), Text(schedule, "versionId"), Revision(schedule), snapshotId);
    const auto frequency = Text(schedule, "frequency");
    const auto settings = RequiredObject(schedule, "settings");
    // Only the daily frequency is known; any other value fails the parse.
    if (frequency != "daily") {
        throw std::runtime_error("Unknown frequency value for the schedule. Value: " +
                                 QuoteServerText(frequency));
    }
    // A missing or non-numeric startAt or interval throws the JSON library's exception.
    const auto startAt = settings->getValue<std::int32_t>("startAt");
    const auto interval = settings->getValue<std::int32_t>("interval");
    // Refused here so that such a schedule fails its snapshot like any malformed entry.
    if (!DailySchedule::ValidSettings(startAt, interval)) {
        throw std::runtime_error("Invalid start or interval for the schedule. Id: " +
                                 QuoteServerText(ObjectMetaKey(*meta)));
    }
    // The DailySchedule constructor makes the same check, which has already passed here, so it
    // does not throw.
    auto config = std::make_shared<ScheduleConfig>(
        kScheduleDaily, std::make_shared<DailySchedule>(startAt, interval));
    return std::make_shared<ScheduleInfo>(JsonText(schedule), std::move(meta), std::move(config));
}

}  // namespace

std::shared_ptr<PolicyMetaSnapshot> FetchPolicySnapshot(Qel::WebServices::QelWebServices& rest,
                                                        const PolicyMetaSnapshot& held) {
    Object request;
    // The held snapshot's id is sent; before anything is held this is the empty id the manager
    // starts with.
    request.set("id", held.Id());
    const auto result = rest.PostGetSnapshot(request);
    // A reply with no data is an error here, while the policies fetch returns an empty document in
    // that case.
    if (!result->reply) throw std::runtime_error("The snapshot reply carries no data.");
    return ParsePolicySnapshot(result->reply->data.Object());
}

std::shared_ptr<PolicyMetaSnapshot> ParsePolicySnapshot(const Object::Ptr& data) {
    // The data object's text is kept so the offline store can write the snapshot file from it.
    auto snapshot = std::make_shared<PolicyMetaSnapshot>(JsonText(data), Text(data, "id"));
    // A snapshot without policiesInfo is valid and lists nothing; installing it drops every held
    // policy and schedule.
    if (!data->has("policiesInfo")) return snapshot;
    const auto policies = RequiredArray(RequiredObject(data, "policiesInfo"), "policies");
    for (std::size_t i = 0; i < policies->size(); ++i) {
        const auto entry = ElementObject(policies, i);
        const auto config = RequiredObject(entry, "config");
        const auto typeName = Text(entry, "type");
        std::int32_t code = 0;
        // Entries of an unknown type are skipped, so they neither count toward the cap nor become
        // wanted policies.
        if (!KnownPolicyType(typeName, code)) continue;
        // versionId comes from the entry's config object, while id and revision come from the
        // entry itself.
        auto meta = std::make_shared<PolicyMetaInfo>(code, typeName, Text(entry, "id"),
                                                     Text(config, "versionId"), Revision(entry),
                                                     snapshot->Id());
        // Only threat-detection entries carry schedules. The policy key is computed here because
        // the meta is moved into the snapshot on the next line.
        if (code == kPolicyTypeThreatDetection) {
            ParseSnapshotSchedules(entry, snapshot->Id(), ObjectMetaKey(*meta), *snapshot);
        }
        snapshot->AddPolicyMeta(std::move(meta));
        // The count is checked after each add, so the parse stops as soon as it passes the cap
        // instead of reading the rest of the array.
        if (snapshot->PolicyMetas().size() > kMaxSnapshotPolicies) {
            throw std::runtime_error("The policy snapshot lists more than " +
                                     std::to_string(kMaxSnapshotPolicies) + " policies.");
        }
    }
    return snapshot;
}

void ParseSnapshotSchedules(const Object::Ptr& entry, const std::string& snapshotId,
                            const std::string& policyKey, PolicyMetaSnapshot& snapshot) {
    // A missing schedulesInfo or schedules means no schedules, not an error; a value of the wrong
    // kind still throws through RequiredObject or RequiredArray.
    if (!entry->has("schedulesInfo")) return;
    const auto info = RequiredObject(entry, "schedulesInfo");
    if (!info->has("schedules")) return;
    const auto schedules = RequiredArray(info, "schedules");
    for (std::size_t i = 0; i < schedules->size(); ++i) {
        const auto schedule = ElementObject(schedules, i);
        auto meta = std::make_shared<ScheduleMetaInfo>(
            Text(schedule, "id"), Text(schedule, "versionId"), Revision(schedule), snapshotId);
        // The link takes the schedule's key before the meta is moved into the snapshot.
        snapshot.AddLink(policyKey, ObjectMetaKey(*meta));
        snapshot.AddScheduleMeta(std::move(meta));
        // The cap applies to the snapshot's total, which builds up across all the policy entries,
        // not to each entry alone.
        if (snapshot.ScheduleMetas().size() > kMaxSnapshotSchedules) {
            throw std::runtime_error("The policy snapshot lists more than " +
                                     std::to_string(kMaxSnapshotSchedules) + " schedules.");
        }
    }
}

Object::Ptr MakeGetPoliciesRequest(const PolicyMetaList& policies,
                                   const ScheduleMetaList& schedules) {
    // Null tells the caller there is nothing to fetch.
    if (policies.empty() && schedules.empty()) return nullptr;
    Object::Ptr request = new Object;
    if (!policies.empty()) {
        Object::Ptr info = new Object;
        info->set("policies", IdList(policies));
        request->set("policiesInfo", info);
    }
    if (!schedules.empty()) {
        Object::Ptr info = new Object;
        info->set("schedules", IdList(schedules));
        request->set("schedulesInfo", info);
    }
    return request;
}

Framework::JSON::OutsideJsonDocument FetchPoliciesAndSchedules(
    Qel::WebServices::QelWebServices& rest, const PolicyMetaList& policies,
    const ScheduleMetaList& schedules) {
    const auto request = MakeGetPoliciesRequest(policies, schedules);
    // Nothing was asked for: an empty document is returned and the server is never contacted.
    if (!request) return {};
    const auto result = rest.PostGetPolicies(*request);
    // A reply without data also returns an empty document; the manager later refuses this when it
    // asked for objects.
    if (!result->reply) return {};
    const auto& data = result->reply->data.Object();
    // Only the count is looked at here: a malformed reply fails its parse.
    const auto count = [&data](const char* info, const char* list) -> std::size_t {
        // These lookups do not throw: a missing or mistyped part counts as 0 here and fails later
        // in the parse.
        const auto infoObject = data ? data->getObject(info) : nullptr;
        const auto array = infoObject ? infoObject->getArray(list) : nullptr;
        return array ? array->size() : 0;
    };
    if (count("policiesInfo", "policies") > kMaxSnapshotPolicies) {
        throw std::runtime_error("The policies reply holds more than " +
                                 std::to_string(kMaxSnapshotPolicies) + " policies.");
    }
    if (count("schedulesInfo", "schedules") > kMaxSnapshotSchedules) {
        throw std::runtime_error("The policies reply holds more than " +
                                 std::to_string(kMaxSnapshotSchedules) + " schedules.");
    }
    // The whole document is returned, not only its object, so the caller decides when to release
    // it; the manager resets it before it reads the store.
    return result->reply->data;
}

ParsedPolicies ParsePoliciesAndSchedules(const std::string& snapshotId, const Object::Ptr& data,
                                         const PolicyParsers& parsers,
                                         const PolicyMetaList& wantedPolicies,
                                         const ScheduleMetaList& wantedSchedules) {
    ParsedPolicies parsed;
    // Each wanted list is keyed once, so every reply object is matched by a single lookup.
    const auto policiesWanted = ByKey(wantedPolicies);
    const auto schedulesWanted = ByKey(wantedSchedules);
    if (data->has("policiesInfo")) {
        const auto policies = RequiredArray(RequiredObject(data, "policiesInfo"), "policies");
        for (std::size_t i = 0; i < policies->size(); ++i) {
            auto info = ParsePolicyObject(snapshotId, ElementObject(policies, i), parsers,
                                          policiesWanted, parsed.typeMismatches);
            if (!info) continue;
            auto key = ObjectMetaKey(*info->meta);
            // A later object with the same key replaces an earlier one.
            parsed.policies[std::move(key)] = std::move(info);
        }
    }
    if (data->has("schedulesInfo")) {
        const auto schedules = RequiredArray(RequiredObject(data, "schedulesInfo"), "schedules");
        for (std::size_t i = 0; i < schedules->size(); ++i) {
            auto info =
                ParseScheduleObject(snapshotId, ElementObject(schedules, i), schedulesWanted);
            if (!info) continue;
            auto key = ObjectMetaKey(*info->meta);
            // As with policies, a later schedule with the same key replaces an earlier one.
            parsed.schedules[std::move(key)] = std::move(info);
        }
    }
    return parsed;
}

}  // namespace Qel::Policy
