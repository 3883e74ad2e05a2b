#pragma once

#include <Poco/JSON/Object.h>

#include <memory>

#include "agent/policy/policyrecords/policyinfo.h"

namespace Qel::Policy {

class PolicyParserInterface {
public:
    virtual ~PolicyParserInterface() = default;
    // An empty result means the parser rejected the configuration; it may also throw.
    virtual std::shared_ptr<PolicyConfigInterface> Parse(
        const Poco::JSON::Object::Ptr& configuration) = 0;
};

}  // namespace Qel::Policy
