#pragma once

#include <Poco/JSON/Object.h>

#include "agent/process/processinfo/processexinstance.h"
#include "agent/process/processinfo/processstaticinfo.h"
#include "framework/process/iprocopsinterface.h"
#include "framework/crypto/icryptoopsinterface.h"

namespace QelApp::Process {

// Writers of one process's JSON members into an object the caller owns. A
// member whose source is absent or unset is not written.

// "path", "file", "isValidPath", "commandline" (Base64), "pid", "rppid", "ppid",
// "sid" and "processOwner".
void ProcessBasicInfoToJson(const ProcessStaticInfo& process,
                            Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                            Poco::JSON::Object& output);
void ProcessBasicInfoToJson(const QelApp::ProcessDumps::ProcessExInstance& process,
                            Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                            Poco::JSON::Object& output);

// "threadCount", "handles", then the memory, times and I/O members.
void ProcessHandlesToJson(const Framework::HostProcess::ProcessStats& stats,
                          Poco::JSON::Object& output);
// "ram" and "vm".
void ProcessMemoryToJson(const Framework::HostProcess::ProcessMemoryCounters& memory,
                         Poco::JSON::Object& output);
// "times".
void ProcessTimesToJson(const Framework::HostProcess::ProcessTimes& times,
                        Poco::JSON::Object& output);
// "io".
void ProcessIoToJson(const Framework::HostProcess::ProcessIoCounters& io,
                     Poco::JSON::Object& output);

}  // namespace QelApp::Process
