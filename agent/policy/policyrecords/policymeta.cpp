#include "agent/policy/policyrecords/policymeta.h"

namespace Qel::Policy {

std::string ObjectMetaKey(const ObjectMetaInfo& meta) {
    return meta.id + "_" + meta.versionId;
}

}  // namespace Qel::Policy
