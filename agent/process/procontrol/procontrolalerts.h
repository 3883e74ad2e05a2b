#pragma once

#include <Poco/JSON/Object.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/policy/policyrecords/policymeta.h"
#include "agent/process/procontrol/procontroltypes.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/file/ifileopsinterface.h"
#include "framework/process/iprocopsinterface.h"
#include "framework_app/logger/iapploggerinterface.h"

namespace Qel::Policy {

// A copy of version details, field by field.
Framework::HostFile::FileVersionDetails CopyVersionDetails(
    const Framework::HostFile::FileVersionDetails& from);

// "id", "versionId", "revision", "sid" and "type" of a policy.
void PolicyMetaToJson(const PolicyMetaInfo& meta, Poco::JSON::Object& output);

// Kills the process its open process identifies, with its children, and in the same kill what
// it started before it was judged (each with its children): all are halted together and
// killed within one deadline. A failure to kill the process (it is protected, or cannot be
// identified) turns the status "failed" with "Failed to terminate the process." and the
// failure's text as reason, and logs one WARNING naming the process; a process that had ended
// before leaves the status "successful" with an informational message that says so. Of what
// it started, those that ran when the kill began and are gone after it are named in one
// informational message; one that could not be killed turns the status "failed" with one
// error message and one WARNING each.
void KillViolatingProcess(const QelApp::Process::ProcessStaticInfo& process,
                          Framework::HostProcess::IProcOpsInterface& procOps,
                          App::Utils::IAppLoggerInterface& logger,
                          App::Utils::ResponseStatus& status,
                          const std::vector<QelApp::Process::ProcessStaticInfoPtr>& started = {});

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

// Why an alert's file record holds only what the judgement read of the file: its file system
// was busy with other reads for as long as the alert waited for a turn to read the rest.
constexpr const char* kImageFileBusy = "The file system of the file was busy with other reads.";
// Why it holds only that much when the agent stopped while the rest was being read.
constexpr const char* kImageReadAtStop = "The file was still being read when the agent stopped.";

// How an alert lists its program's file (the running image's, as found with the first
// violation), told without reading the file: no file, a record of what is known, and what is
// still to be read of it.
struct AlertFilePlan {
    enum class Read {
        Nothing,  // the record is whole: no file, or one the alert does not read (lateReason)
        Missing,  // what the judgement did not read of the file (all of it without facts)
        IfImage,  // the whole file, if the file at the path is still the program's image
    };
    bool listed = false;
    Read read = Read::Nothing;
    std::string path;
    std::string lateReason;  // of a file listed and not read
    std::optional<Framework::HostProcess::ImageFileId> imageFile;
    std::shared_ptr<const ImageFacts> facts;  // Missing: what the judgement read
    std::shared_ptr<Framework::HostProcess::IProcessPlatformInfo> info;  // IfImage, without an id
};

AlertFilePlan PlanAlertFile(const ProcViolationRecord& record, const ProcControlAlertOps& ops);

// The alert's file entry ({"fileInfo", "statusInfo"}) as far as the plan knows it without a
// read; null when no file is listed. With a reason (the read did not come, or did not end),
// the record says why it lacks the rest.
Poco::JSON::Object::Ptr KnownAlertFile(const AlertFilePlan& plan, const std::string& reason = {});

// Reads what the plan lacks on process control's file work, in a job that waits its turn at
// most the stall bound and then reads under that bound as any job; `done` is called once
// with the file entry (null when none is listed): on a file work thread, or on the calling
// one when the job cannot start. One whose turn does not come gives what is known, saying
// the file system was busy; one whose file system does not answer says so. `begun` is set
// once the job has its turn; its marks cancelled, it stops.
void ReadAlertFile(const AlertFilePlan& plan, const ProcControlAlertOps& ops,
                   std::shared_ptr<QelApp::FileCache::FileWork::Marks> marks,
                   std::shared_ptr<std::atomic<bool>> begun,
                   std::function<void(Poco::JSON::Object::Ptr file)> done);

// The alert of one violating process, listing `file` (null: none): {"values": [{"type":
// "Process Control", "configuration": {...}}], "count": 1}. Null when the record holds no
// violation, or when the envelope could not be assembled (logged at ERROR). Failures while
// the process records are gathered are thrown. Reads no file.
Poco::JSON::Object::Ptr MakeProcControlAlert(const ProcViolationRecord& record, bool kill,
                                             const App::Utils::ResponseStatus& killStatus,
                                             const Poco::JSON::Object::Ptr& file,
                                             const ProcControlAlertOps& ops);

}  // namespace Qel::Policy
