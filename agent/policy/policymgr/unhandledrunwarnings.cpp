/*
 * Remembers, under one mutex, the policy keys already warned about: First inserts a key and
 * reports whether it was new, while KeepOnly erases keys the held map lacks.
 */
#include "agent/policy/policymgr/unhandledrunwarnings.h"

namespace Qel::Policy {

bool UnhandledRunWarnings::First(const std::string& policyKey) {
    std::lock_guard lock(mutex);
    return said.insert(policyKey).second;
}

void UnhandledRunWarnings::KeepOnly(const PolicyInfoMap& held) {
    std::lock_guard lock(mutex);
    for (auto it = said.begin(); it != said.end();) {
        it = held.count(*it) != 0 ? std::next(it) : said.erase(it);
    }
}

std::size_t UnhandledRunWarnings::Size() {
    std::lock_guard lock(mutex);
    return said.size();
}

}  // namespace Qel::Policy
