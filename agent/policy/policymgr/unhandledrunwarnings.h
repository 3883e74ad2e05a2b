#pragma once

#include <mutex>
#include <set>
#include <string>

#include "agent/policy/policymgr/policyexchanges.h"

namespace Qel::Policy {

// The policies, by key (id and version), whose scheduled run found no handler and has
// been said. The runner says each once; installs forget the policies no longer held,
// so what it remembers stays within the held policies and the runs still queued.
class UnhandledRunWarnings {
public:
    // True the first time for the key.
    bool First(const std::string& policyKey);
    void KeepOnly(const PolicyInfoMap& held);
    std::size_t Size();

private:
    std::mutex mutex;
    std::set<std::string> said;
};

}  // namespace Qel::Policy
