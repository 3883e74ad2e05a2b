#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "agent/policy/policyrecords/policyhandlerinterface.h"
#include "agent/policy/policyrecords/policyparserinterface.h"

namespace Qel::Policy {

// Type code -> entry. Filled once during set-up, read-only afterwards.
template <typename Entry>
class PolicyRegistry {
public:
    // Stores under the code, replacing an earlier entry.
    void Add(std::int32_t code, std::shared_ptr<Entry> entry) { entries_[code] = std::move(entry); }
    // Empty when the code has none.
    std::shared_ptr<Entry> Find(std::int32_t code) const {
        const auto it = entries_.find(code);
        return it == entries_.end() ? nullptr : it->second;
    }

private:
    std::map<std::int32_t, std::shared_ptr<Entry>> entries_;
};

class PolicyParsers : public PolicyRegistry<PolicyParserInterface> {};
class PolicyHandlers : public PolicyRegistry<PolicyHandlerInterface> {};

}  // namespace Qel::Policy
