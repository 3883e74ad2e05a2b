#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <map>

#include "agent/commands/fileinfo/fileinfo.h"
#include "agent/dumps/dumprecords/dumprecords.h"
#include "agent/process/processinfo/processexinstance.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/network/inetworkopsinterface.h"
#include "framework/process/iprocopsinterface.h"

namespace Qel::Dumps {

using ProcessStatsMap = std::map<std::int64_t, Framework::HostProcess::ProcessStats>;

// The PROCESS record: adds "info", "version" ("2") and "type" to output. newParams holds
// "fileNames", "binaryPaths", "users" and "fingerprints". Without a connection table neither
// "networkConnections" nor any "netConsCount" is written.
void ProcessesToJson(const DumpParamSets& newParams, bool fpComputeSkipped,
                     const QelApp::ProcessDumps::ProcessExInstanceMap& instances,
                     const ProcessStatsMap& stats,
                     const QelApp::FileReqs::FileInfoRecordMap& filesInfo,
                     const Framework::HostNet::ConnectionTable* connections,
                     Framework::Crypto::ICryptoOpsInterface& cryptoOps, bool firstRecord,
                     Poco::JSON::Object& output);

// The image paths of instances that name files. An image name standing in for a path that could
// not be read, or a pseudo-name such as "[System Process]", stays in the process object but
// gets no file information and feeds no file category; so does a path whose file is the
// running image of none of the instances that name it (replaced or removed since). With file
// work, a path whose file system does not answer in time is left out too.
StringSet ProcessImageFilePaths(const QelApp::ProcessDumps::ProcessExInstanceMap& instances,
                                Framework::HostProcess::IProcOpsInterface& procOps,
                                QelApp::FileCache::FileWork* work = nullptr);

}  // namespace Qel::Dumps
