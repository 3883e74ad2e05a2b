#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/commands/fileinfo/fileinfo.h"
#include "agent/dumps/dumprecords/dumprecords.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/service/iserviceopsinterface.h"

namespace Qel::Dumps {

// Names of the codes of ServiceInfo; "Unknown" for a code without a name.
std::string ServiceStateToString(std::uint32_t code);
std::string ServiceStartTypeToString(std::uint32_t code);
std::string ServiceCategoryToString(std::uint32_t code);
std::string ServiceTypeToString(std::uint32_t code);

// The SERVICES record: adds "info" and "type" to output. newParams holds "names",
// "displayNames", "users", "binaryPaths", "fileNames" and "fingerprints"; filesInfo is keyed by
// the services' binary paths as they stand.
void ServicesToJson(const std::vector<Framework::HostService::ServiceInfo>& services,
                    const DumpParamSets& newParams, bool fpComputeSkipped,
                    const QelApp::FileReqs::FileInfoRecordMap& filesInfo,
                    Framework::Crypto::ICryptoOpsInterface& cryptoOps, bool firstRecord,
                    Poco::JSON::Object& output);

}  // namespace Qel::Dumps
