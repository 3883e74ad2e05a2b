#pragma once

// A policy parser for tests: a configuration {"reject": true} is rejected, one with
// "throw" fails with that text, anything else parses to a FakePolicyConfig.

#include <Poco/JSON/Object.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "agent/policy/policyrecords/policyparserinterface.h"
#include "agent/policy/policyrecords/policyregistries.h"

namespace Testing {

struct FakePolicyConfig : Qel::Policy::PolicyConfigInterface {
    explicit FakePolicyConfig(Poco::JSON::Object::Ptr configuration)
        : configuration(std::move(configuration)) {}
    Poco::JSON::Object::Ptr configuration;
};

class FakePolicyParser : public Qel::Policy::PolicyParserInterface {
public:
    std::shared_ptr<Qel::Policy::PolicyConfigInterface> Parse(
        const Poco::JSON::Object::Ptr& configuration) override {
        if (configuration->has("throw")) {
            throw std::runtime_error(configuration->getValue<std::string>("throw"));
        }
        if (configuration->has("reject")) return nullptr;
        return std::make_shared<FakePolicyConfig>(configuration);
    }
};

// Codes 0, 1 and 2 each parsed by a FakePolicyParser.
inline std::shared_ptr<Qel::Policy::PolicyParsers> FakeParsers() {
    auto parsers = std::make_shared<Qel::Policy::PolicyParsers>();
    for (std::int32_t code : {0, 1, 2}) parsers->Add(code, std::make_shared<FakePolicyParser>());
    return parsers;
}

}  // namespace Testing
