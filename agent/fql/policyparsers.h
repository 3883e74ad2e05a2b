#pragma once

#include <Poco/JSON/Object.h>

#include <map>
#include <memory>
#include <string>

#include "agent/fql/conditionparser.h"
#include "agent/fql/eubase.h"
#include "framework/process/customcommand.h"
#include "framework/crypto/icryptoopsinterface.h"

namespace Qel::Fql {

// A named custom command of a policy.
struct CustomCommand {
    std::string name;
    std::unique_ptr<Framework::HostProcess::CustomCommandSpec> command;
};

// A named process query of a policy: its filters as infix tokens.
struct ProcessQuerySelector {
    std::string name;
    EUList tokens;
};

using CustomCommandMap = std::map<std::string, std::shared_ptr<CustomCommand>>;
using ProcessQueryMap = std::map<std::string, std::shared_ptr<ProcessQuerySelector>>;

std::shared_ptr<CustomCommand> MakeCustomCommandEntry();
std::shared_ptr<ProcessQuerySelector> MakeProcessQuerySelector();

// Reads a policy's list of named entries into a map (a later entry of the same
// name replaces an earlier one).
template <typename Entry>
class QueryParser {
public:
    virtual ~QueryParser() = default;
    virtual void Parse(const Poco::JSON::Object::Ptr& policy,
                       std::map<std::string, std::shared_ptr<Entry>>& entries) = 0;
};

class CommandConditionParser : public ConditionParser {};
class CommandQueryParser : public QueryParser<CustomCommand> {};

// Command conditions ("type" a command field, "key" "<command>.<anything>")
// and the policy's "commandsInfo" list.
class CommandPolicyParser : public CommandConditionParser, public CommandQueryParser {
public:
    explicit CommandPolicyParser(Framework::Crypto::ICryptoOpsInterface* cryptoOps)
        : cryptoOps_(cryptoOps) {}

    bool Parse(const Poco::JSON::Object::Ptr& filter, std::unique_ptr<Operand>& out) override {
        return ParseCommandCondition(filter, out);
    }
    void Parse(const Poco::JSON::Object::Ptr& policy, CustomCommandMap& commands) override {
        ParseCommandQueries(policy, commands);
    }

    bool ParseCommandCondition(const Poco::JSON::Object::Ptr& filter,
                               std::unique_ptr<Operand>& out);
    void ParseCommandQueries(const Poco::JSON::Object::Ptr& policy, CustomCommandMap& commands);

private:
    Framework::Crypto::ICryptoOpsInterface* cryptoOps_;
};

class ProcessDetectionOperandParser : public ConditionParser {};
class ProcesssQueryParser : public QueryParser<ProcessQuerySelector> {};

// Process-count conditions ("type" "process.count", "key" "<query>.<anything>")
// and the policy's optional "processInfo" list of process queries.
class ProcesssPolicyParser : public ProcessDetectionOperandParser, public ProcesssQueryParser {
public:
    explicit ProcesssPolicyParser(Framework::Crypto::ICryptoOpsInterface* cryptoOps)
        : cryptoOps_(cryptoOps) {}

    bool Parse(const Poco::JSON::Object::Ptr& filter, std::unique_ptr<Operand>& out) override {
        return ParseProcessCondition(filter, out);
    }
    void Parse(const Poco::JSON::Object::Ptr& policy, ProcessQueryMap& queries) override {
        ParseProcessQueries(policy, queries);
    }

    bool ParseProcessCondition(const Poco::JSON::Object::Ptr& filter,
                               std::unique_ptr<Operand>& out);
    void ParseProcessQueries(const Poco::JSON::Object::Ptr& policy, ProcessQueryMap& queries);

private:
    Framework::Crypto::ICryptoOpsInterface* cryptoOps_;
};

}  // namespace Qel::Fql
