#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Qel::Policy {

// Id, version id, revision and snapshot id of a policy or schedule. Metas are
// immutable: readers on any thread share them without a lock, and a newer
// snapshot id comes as a new meta (WithSid).
struct ObjectMetaInfo {
    ObjectMetaInfo(std::string id, std::string versionId, std::int32_t revision, std::string sid)
        : id(std::move(id)),
          versionId(std::move(versionId)),
          revision(revision),
          sid(std::move(sid)) {}
    virtual ~ObjectMetaInfo() = default;

    const std::string id;
    const std::string versionId;
    const std::int32_t revision;
    const std::string sid;
};

struct PolicyMetaInfo : ObjectMetaInfo {
    PolicyMetaInfo(std::int32_t typeCode, std::string typeName, std::string id,
                   std::string versionId, std::int32_t revision, std::string sid)
        : ObjectMetaInfo(std::move(id), std::move(versionId), revision, std::move(sid)),
          typeCode(typeCode),
          typeName(std::move(typeName)) {}

    // A copy carrying another snapshot id.
    std::shared_ptr<PolicyMetaInfo> WithSid(const std::string& newSid) const {
        return std::make_shared<PolicyMetaInfo>(typeCode, typeName, id, versionId, revision,
                                                newSid);
    }

    const std::int32_t typeCode;
    const std::string typeName;  // as the server wrote it
};

struct ScheduleMetaInfo : ObjectMetaInfo {
    using ObjectMetaInfo::ObjectMetaInfo;

    std::shared_ptr<ScheduleMetaInfo> WithSid(const std::string& newSid) const {
        return std::make_shared<ScheduleMetaInfo>(id, versionId, revision, newSid);
    }
};

using PolicyMetaPtr = std::shared_ptr<PolicyMetaInfo>;
using ScheduleMetaPtr = std::shared_ptr<ScheduleMetaInfo>;

// id "_" versionId, joined without escaping; policies and schedules are
// identified and ordered (byte-wise) by it. The revision is not part of it.
std::string ObjectMetaKey(const ObjectMetaInfo& meta);

// "id", "versionId", "revision" (unsigned 32-bit) and "sid".
void ObjectMetaToJson(const ObjectMetaInfo& meta, Poco::JSON::Object& output);

}  // namespace Qel::Policy
