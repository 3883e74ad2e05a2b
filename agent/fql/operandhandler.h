#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "agent/fql/fieldoperand.h"

namespace Qel::Fql {

// Gives the field operands of a policy condition their values.
class OperandHandlerInterface {
public:
    virtual ~OperandHandlerInterface() = default;
    // Forgets what the previous evaluation computed.
    virtual void Reset() = 0;
    // False when this handler does not serve the operand; otherwise sets its value.
    virtual bool GetValue(FieldOperand& operand, int mode) = 0;
    // False when this handler does not serve the operand; throws when it serves
    // it but cannot.
    virtual bool Validate(FieldOperand& operand) = 0;
};

// The entry stored under name, which may be empty; throws when there is none.
template <typename Entry>
std::shared_ptr<Entry> FindQueryEntry(const std::map<std::string, std::shared_ptr<Entry>>& entries,
                                      const std::string& name) {
    const auto it = entries.find(name);
    if (it == entries.end()) {
        throw std::runtime_error("Entry " + name + " not found in the query collection list. ");
    }
    return it->second;
}

}  // namespace Qel::Fql
