#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "agent/policy/policyrecords/policymeta.h"

namespace Qel::Policy {

// The compact JSON text of an object as delivered, shared; null for none. Held instead of
// the object, which would keep its whole reply's document alive.
using JsonTextPtr = std::shared_ptr<const std::string>;

inline JsonTextPtr JsonText(const Poco::JSON::Object::Ptr& object) {
    if (object.isNull()) return nullptr;
    std::ostringstream out;
    object->stringify(out);
    return std::make_shared<const std::string>(out.str());
}

// Base of every parsed policy configuration; a user that knows the policy's
// type code uses it as that type's class.
class PolicyConfigInterface {
public:
    virtual ~PolicyConfigInterface() = default;
};

// A held policy: meta, parsed configuration and the object's text as delivered
// (written back to the offline store). Rule holders, evaluations and
// violations share it, so installing a newer snapshot never invalidates work
// in progress.
struct PolicyInfo {
    PolicyInfo(JsonTextPtr text, PolicyMetaPtr meta, std::shared_ptr<PolicyConfigInterface> config)
        : meta(std::move(meta)), config(std::move(config)), text(std::move(text)) {}

    const PolicyMetaPtr meta;
    const std::shared_ptr<PolicyConfigInterface> config;
    const JsonTextPtr text;
};

class ScheduleBase {
public:
    virtual ~ScheduleBase() = default;
    // True when a run is due now; the call consumes the due window.
    virtual bool IsDue() = 0;
};

enum ScheduleKind : std::int32_t {
    kScheduleDaily = 0,
};

struct ScheduleConfig {
    ScheduleConfig(std::int32_t kind, std::shared_ptr<ScheduleBase> schedule)
        : kind(kind), schedule(std::move(schedule)) {}

    const std::int32_t kind;
    const std::shared_ptr<ScheduleBase> schedule;
};

struct ScheduleInfo {
    ScheduleInfo(JsonTextPtr text, ScheduleMetaPtr meta, std::shared_ptr<ScheduleConfig> config)
        : meta(std::move(meta)), config(std::move(config)), text(std::move(text)) {}

    const ScheduleMetaPtr meta;
    const std::shared_ptr<ScheduleConfig> config;
    const JsonTextPtr text;
};

using PolicyInfoPtr = std::shared_ptr<PolicyInfo>;
using ScheduleInfoPtr = std::shared_ptr<ScheduleInfo>;

}  // namespace Qel::Policy
