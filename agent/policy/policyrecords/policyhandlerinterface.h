#pragma once

#include <Poco/JSON/Object.h>

#include "agent/policy/policyrecords/policyinfo.h"

namespace Qel::Policy {

class PolicyHandlerInterface {
public:
    virtual ~PolicyHandlerInterface() = default;
    // Runs one scheduled run of the policy and reports its outcome itself; may throw.
    virtual void Run(const Poco::JSON::Object::Ptr& runContext, const PolicyInfoPtr& policy) = 0;
};

}  // namespace Qel::Policy
