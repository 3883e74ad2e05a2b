#pragma once

#include <Poco/JSON/Object.h>

#include <functional>

#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/policy/policyrecords/policymeta.h"
#include "agent/process/procontrol/procontroltypes.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/file/ifileopsinterface.h"
#include "framework/process/iprocopsinterface.h"
#include "framework_app/logger/iapploggerinterface.h"

namespace Qel::Policy {

// "id", "versionId", "revision", "sid" and "type" of a policy.
void PolicyMetaToJson(const PolicyMetaInfo& meta, Poco::JSON::Object& output);

// Kills the process its open process identifies, with its children. A failure (the
// process is protected, or cannot be identified) turns the status "failed" with "Failed
// to terminate the process." and the failure's text as reason, and logs one WARNING
// naming the process; a process that had ended before leaves the status "successful"
// with an informational message that says so.
void KillViolatingProcess(const QelApp::Process::ProcessStaticInfo& process,
                          Framework::HostProcess::IProcOpsInterface& procOps,
                          App::Utils::IAppLoggerInterface& logger,
                          App::Utils::ResponseStatus& status);

struct ProcControlAlertOps {
    Framework::HostProcess::IProcOpsInterface& procOps;
    Framework::HostFile::IFileOpsInterface& fileOps;
    Framework::Crypto::ICryptoOpsInterface& cryptoOps;
    QelApp::FileCache::FileMetaCache& fileMetaCache;
    App::Utils::IAppLoggerInterface& logger;
    // Why a facts read of the process's image file was late, if it was: the alert then says
    // so and does not read the file again. None: only the violation tells.
    std::function<std::optional<std::string>(const QelApp::Process::ProcessStaticInfo&)>
        imageFileLate = nullptr;
};

// The alert of one violating process: {"values": [{"type": "Process Control",
// "configuration": {...}}], "count": 1}. Null when the record holds no
// violation, or when the envelope could not be assembled (logged at ERROR).
// Failures while the process records or the file information are gathered
// are thrown.
Poco::JSON::Object::Ptr MakeProcControlAlert(const ProcViolationRecord& record, bool kill,
                                             const App::Utils::ResponseStatus& killStatus,
                                             const ProcControlAlertOps& ops);

}  // namespace Qel::Policy
