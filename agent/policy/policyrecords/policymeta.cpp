/*
 * Builds the text key that identifies a policy or schedule meta and writes a meta's four fields
 * into a Poco JSON object.
 */
#include "agent/policy/policyrecords/policymeta.h"

#include <cstdint>

namespace Qel::Policy {

std::string ObjectMetaKey(const ObjectMetaInfo& meta) {
    // For example, id "p1" with versionId "v2" gives the key "p1_v2".
    return meta.id + "_" + meta.versionId;
}

void ObjectMetaToJson(const ObjectMetaInfo& meta, Poco::JSON::Object& output) {
    output.set("id", meta.id);
    output.set("versionId", meta.versionId);
    // The signed revision is cast to unsigned, so -1 would be written as 4294967295.
    output.set("revision", static_cast<std::uint32_t>(meta.revision));
    output.set("sid", meta.sid);
}

}  // namespace Qel::Policy
