#pragma once

#include <Poco/JSON/Object.h>

#include <memory>
#include <vector>

#include "agent/fql/eubase.h"
#include "agent/fql/valueoperand.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework_app/json/outsidejson.h"

namespace Qel::Fql {

// Turns one filter object into a field operand, or declines it.
class ConditionParser {
public:
    virtual ~ConditionParser() = default;
    // False leaves out untouched; true stores the new field operand in out.
    virtual bool Parse(const Poco::JSON::Object::Ptr& filter, std::unique_ptr<Operand>& out) = 0;
};

// Filters whose "key" names a process-query field.
class ProcessQueryOperandParser : public ConditionParser {
public:
    bool Parse(const Poco::JSON::Object::Ptr& filter, std::unique_ptr<Operand>& out) override {
        return ParseProcessQueryOperand(filter, out);
    }
    bool ParseProcessQueryOperand(const Poco::JSON::Object::Ptr& filter,
                                  std::unique_ptr<Operand>& out);
};

// The operand parsers asked for every filter, in order, the crypto operations that
// decode "base64" values, and where the filters' "context" objects are kept: without it
// they are dropped, as where nothing reads them. None is owned.
struct FilterParserContext {
    std::vector<ConditionParser*> parsers;
    Framework::Crypto::ICryptoOpsInterface* cryptoOps = nullptr;
    Framework::JSON::OutsideJsonParts* contexts = nullptr;
};

// Key check of a condition object ({"filters": [...]}).
void ValidateConditionJson(const Poco::JSON::Object::Ptr& condition);

// Appends the infix tokens of the condition's "filters" to tokens; throws on
// the first fault, leaving the tokens of the filters before it in place.
void ParseConditionFilters(const FilterParserContext& context,
                           const Poco::JSON::Object::Ptr& condition, EUList& tokens);

}  // namespace Qel::Fql
