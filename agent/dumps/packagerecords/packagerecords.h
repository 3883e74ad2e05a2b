#pragma once

#include <Poco/JSON/Object.h>

#include <list>
#include <string>

#include "agent/dumps/dumprecords/dumprecords.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/package/ipackageopsinterface.h"

namespace Qel::Dumps {

// Summary categories of the PACKAGES record besides "names" and "users".
inline const std::string kParamPublishers = "publishers";
inline const std::string kParamVersions = "versions";

// The PACKAGES record: adds "info" and "type" to output. newParams holds "names",
// "publishers", "versions" and "users".
void PackagesToJson(const std::list<Framework::HostPackage::PackageInfo>& packages,
                    const DumpParamSets& newParams, bool firstRecord,
                    Framework::Crypto::ICryptoOpsInterface& cryptoOps, Poco::JSON::Object& output);

}  // namespace Qel::Dumps
