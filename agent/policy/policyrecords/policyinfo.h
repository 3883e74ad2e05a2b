#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <memory>

#include "agent/policy/policyrecords/policymeta.h"

namespace Qel::Policy {

// Base of every parsed policy configuration; a user that knows the policy's
// type code uses it as that type's class.
class PolicyConfigInterface {
public:
    virtual ~PolicyConfigInterface() = default;
};

// A held policy: meta, parsed configuration and the object as delivered
// (written back to the offline store). Rule holders, evaluations and
// violations share it, so installing a newer snapshot never invalidates work
// in progress.
struct PolicyInfo {
    PolicyInfo(Poco::JSON::Object::Ptr json, PolicyMetaPtr meta,
               std::shared_ptr<PolicyConfigInterface> config)
        : meta(std::move(meta)), config(std::move(config)), json(std::move(json)) {}

    const PolicyMetaPtr meta;
    const std::shared_ptr<PolicyConfigInterface> config;
    const Poco::JSON::Object::Ptr json;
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
    ScheduleInfo(Poco::JSON::Object::Ptr json, ScheduleMetaPtr meta,
                 std::shared_ptr<ScheduleConfig> config)
        : meta(std::move(meta)), config(std::move(config)), json(std::move(json)) {}

    const ScheduleMetaPtr meta;
    const std::shared_ptr<ScheduleConfig> config;
    const Poco::JSON::Object::Ptr json;
};

using PolicyInfoPtr = std::shared_ptr<PolicyInfo>;
using ScheduleInfoPtr = std::shared_ptr<ScheduleInfo>;

}  // namespace Qel::Policy
