#pragma once

#include <Poco/JSON/Object.h>

#include <memory>

#include "agent/policy/policyrecords/policyparserinterface.h"
#include "agent/process/pcpolicies/pcpolicies.h"
#include "framework/crypto/icryptoopsinterface.h"

namespace Qel::Policy {

// Readers of the two process-control configurations. Each either returns a
// complete record or throws: the texts of the name lookups, "Alert name cannot
// be empty string.", the JSON library's exceptions for a missing or
// unconvertible key, and the query language's for a bad "filtersInfo".
std::shared_ptr<PolicyConfigInterface> ParseProcControlRules(
    const Poco::JSON::Object::Ptr& configuration,
    Framework::Crypto::ICryptoOpsInterface& cryptoOps);
std::shared_ptr<PolicyConfigInterface> ParseProcControlSettings(
    const Poco::JSON::Object::Ptr& configuration);
std::unique_ptr<PCAlert> ParsePCAlert(const Poco::JSON::Object::Ptr& alert);
std::unique_ptr<PCRiskSettings> ReadPCControlSettings(const Poco::JSON::Object::Ptr& risk);

// The parsers of the types "Process Control Rules" and "Process Control Settings".
class ProcControlRulesParser : public PolicyParserInterface {
public:
    explicit ProcControlRulesParser(Framework::Crypto::ICryptoOpsInterface& cryptoOps)
        : cryptoOps_(cryptoOps) {}
    std::shared_ptr<PolicyConfigInterface> Parse(
        const Poco::JSON::Object::Ptr& configuration) override {
        return ParseProcControlRules(configuration, cryptoOps_);
    }

private:
    Framework::Crypto::ICryptoOpsInterface& cryptoOps_;
};

class ProcControlSettingsParser : public PolicyParserInterface {
public:
    std::shared_ptr<PolicyConfigInterface> Parse(
        const Poco::JSON::Object::Ptr& configuration) override {
        return ParseProcControlSettings(configuration);
    }
};

}  // namespace Qel::Policy
