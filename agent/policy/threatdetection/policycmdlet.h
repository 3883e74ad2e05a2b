#pragma once

#include <Poco/JSON/Object.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/fql/conditionparser.h"
#include "agent/fql/eubase.h"
#include "agent/fql/policyparsers.h"
#include "agent/policy/policyrecords/policyinfo.h"
#include "agent/policy/policyrecords/policyparserinterface.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework_app/json/jsonschema.h"
#include "framework_app/json/outsidejson.h"

namespace Qel::Policy {

constexpr std::int32_t kCmdletActionCommand = 1;

constexpr std::int32_t kStatusCheckIgnore = 0;
constexpr std::int32_t kStatusCheckReuse = 1;
constexpr std::int32_t kStatusCheckCustom = 2;

// Name tables: exact, case-sensitive.
extern const std::map<std::string, std::int32_t> RemediationActionTypeNames;
extern const std::map<std::string, std::int32_t> AlertFeedbackActionTypeNames;
extern const std::map<std::string, std::int32_t> StatusCheckTypeNames;

// Each throws std::runtime_error for a name the table lacks.
std::int32_t RemediationActionTypeFromName(const std::string& name);
std::int32_t AlertFeedbackActionTypeFromName(const std::string& name);
std::int32_t StatusCheckTypeFromName(const std::string& name);
// "unknown" for a code the table lacks.
std::string StatusCheckTypeToName(std::int32_t code);

// "context" and "alertInfo" are indices of the objects in their policy's contexts.
struct CmdletAction {
    std::size_t context = 0;
    std::int32_t type = 0;
    std::string command;  // empty unless the type is a command
};

struct CmdletRemediation {
    std::vector<CmdletAction> actions;
    std::int32_t statusCheckType = kStatusCheckIgnore;
    Qel::Fql::EUList customQueryTokens;  // empty unless the status check is custom
    // False only when the server switched the remediation off.
    bool enabled = true;
};

struct CmdletAlertFeedback {
    std::vector<CmdletAction> actions;
};

struct CmdletCondition {
    std::size_t context = 0;
    std::size_t alertInfo = 0;
    Qel::Fql::EUList detectionTokens;  // infix order
    std::unique_ptr<CmdletRemediation> remediation;
    std::unique_ptr<CmdletAlertFeedback> alertFeedback;
};

// A parsed threat-detection policy. Evaluation writes values into the
// conditions' field operands, so it holds the evaluation lock meanwhile.
class PolicyCmdlet : public PolicyConfigInterface {
public:
    Qel::Fql::CustomCommandMap commands;
    Qel::Fql::ProcessQueryMap processes;
    std::vector<CmdletCondition> conditions;
    // The conditions' and actions' "context" and "alertInfo" objects and the condition
    // filters' "context" objects, as text: only run results carry them, read back for each
    // run. The process queries' filter contexts are read by nothing and not kept.
    Framework::JSON::OutsideJsonParts contexts;
    std::mutex evaluationMutex;
};

class PolicyCmdletsParser : public PolicyParserInterface {
public:
    explicit PolicyCmdletsParser(Framework::Crypto::ICryptoOpsInterface* cryptoOps);
    // The condition-parser list points into the parser itself.
    PolicyCmdletsParser(const PolicyCmdletsParser&) = delete;
    PolicyCmdletsParser& operator=(const PolicyCmdletsParser&) = delete;

    // Never empty: a configuration that cannot be parsed throws.
    std::shared_ptr<PolicyConfigInterface> Parse(
        const Poco::JSON::Object::Ptr& configuration) override;

    Framework::Crypto::ICryptoOpsInterface* CryptoOps() const { return cryptoOps_; }
    Qel::Fql::CommandPolicyParser& CommandParser() { return commandParser_; }
    Qel::Fql::ProcesssPolicyParser& ProcessParser() { return processParser_; }
    // Command conditions first, process counts second.
    const Qel::Fql::FilterParserContext& ConditionParsers() const { return conditionParsers_; }

private:
    Framework::Crypto::ICryptoOpsInterface* cryptoOps_;
    Qel::Fql::CommandPolicyParser commandParser_;
    Qel::Fql::ProcesssPolicyParser processParser_;
    Qel::Fql::FilterParserContext conditionParsers_;
};

// Checks the configuration's keys against the allowed layout; throws on the first
// key the layout does not list.
void BuildPolicyCmdletLayout(const Poco::JSON::Object::Ptr& configuration);

// Fills policy from the configuration; throws on the first fault.
void ParsePolicyCmdlet(PolicyCmdletsParser& parser, const Poco::JSON::Object::Ptr& configuration,
                       PolicyCmdlet& policy);

}  // namespace Qel::Policy
