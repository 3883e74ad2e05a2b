/*
 * Builds the process control alert for one violating process and carries out its kill.
 * KillViolatingProcess kills the process and what it started before it was judged in one call, and
 * turns each outcome into status messages and warnings. The listed file goes through three steps.
 * PlanAlertFile decides from the first violation which file is listed and what is still to be
 * read. ReadAlertFile reads the rest on process control's file work, or falls back to
 * KnownAlertFile when the job is busy, late or cannot start. MakeProcControlAlert then wraps the
 * violations, actions, process chain and that file entry into one JSON envelope.
 */
#include "agent/process/procontrol/procontrolalerts.h"

#include <Poco/JSON/Array.h>
#include <sys/sysmacros.h>

#include <exception>
#include <map>
#include <stdexcept>

#include "agent/commands/fileinfo/fileinfo.h"
#include "agent/fql/processquerycontext.h"
#include "agent/process/processinfo/runningimage.h"
#include "agent/process/processrecords/processrecordsjson.h"
#include "agent/process/procontrol/procontrolhandler.h"
#include "framework_app/records/sharedrecords.h"

namespace Qel::Policy {

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;

// Tag of each log line written here: the kill warnings and the envelope error.
const std::string kProcControlTag = "PROC_CONTROL_POLICY";

// The {"count", "values"} shape used for policies, violations, processes and files. The count is
// taken when the list is made, so the array must be complete by then.
Object::Ptr CountedList(const Array::Ptr& values) {
    Object::Ptr list = new Object;
    list->set("count", static_cast<std::uint64_t>(values->size()));
    list->set("values", values);
    return list;
}

Object::Ptr StatusObject(const App::Utils::ResponseStatus& status) {
    Object::Ptr object = new Object;
    App::Utils::StatusToJson(status, *object);
    return object;
}

// Each rule holder gives its policy's meta plus the rule's id and name. The settings policy, when
// present, is added after them with no ruleInfo. All of it is nested under
// context.policyInfo.policies.
Object::Ptr ViolationToJson(const ProcViolation& violation) {
    Array::Ptr policies = new Array;
    for (const auto& holder : violation.rules) {
        Object::Ptr policy = new Object;
        PolicyMetaToJson(*holder.Policy()->meta, *policy);
        Object::Ptr ruleInfo = new Object;
        ruleInfo->set("id", holder.Rule().id);
        ruleInfo->set("name", holder.Rule().name);
        policy->set("ruleInfo", ruleInfo);
        policies->add(policy);
    }
    if (violation.settingsPolicy) {
        Object::Ptr policy = new Object;
        PolicyMetaToJson(*violation.settingsPolicy.policy->meta, *policy);
        policies->add(policy);
    }
    Object::Ptr policyInfo = new Object;
    policyInfo->set("policies", CountedList(policies));
    Object::Ptr context = new Object;
    context->set("policyInfo", policyInfo);

    Object::Ptr object = new Object;
    object->set("name", violation.name);
    object->set("trigger", ProcViolationTriggerName(violation.trigger));
    object->set("action", ProcControlActionName(violation.action));
    object->set("severity", violation.severity);
    object->set("detectedAt", violation.detectedAt);
    object->set("context", context);
    return object;
}

Object::Ptr ActionToJson(std::int32_t action, const App::Utils::ResponseStatus& status) {
    Object::Ptr object = new Object;
    object->set("action", ProcControlActionName(action));
    object->set("statusInfo", StatusObject(status));
    return object;
}

// Takes the record non-const because RefreshOwner updates it in place.
Object::Ptr ProcessToJson(QelApp::Process::ProcessStaticInfo& process,
                          const ProcControlAlertOps& ops) {
    // The owner the process runs as now, not the one it had when first seen.
    process.RefreshOwner(ops.procOps);
    Object::Ptr object = new Object;
    QelApp::Process::ProcessBasicInfoToJson(process, ops.cryptoOps, *object);
    // A record with no open process gets no handle section at all.
    if (process.processInfo) {
        Framework::HostProcess::ProcessStats stats;
        try {
            ops.procOps.GetProcessStatsByInfo(*process.processInfo, false, stats);
        } catch (...) {
            // The record keeps what it holds.
        }
        // Written even when the stats read threw, then from whatever stats holds.
        QelApp::Process::ProcessHandlesToJson(stats, *object);
    }
    return object;
}

// Deep copy: a null text stays null, and a present one gets a new string of its own.
std::unique_ptr<std::string> CopyText(const std::unique_ptr<std::string>& text) {
    return text ? std::make_unique<std::string>(*text) : nullptr;
}

}  // namespace

// Needed because the text fields are unique_ptrs, which cannot be copied with the struct.
Framework::HostFile::FileVersionDetails CopyVersionDetails(
    const Framework::HostFile::FileVersionDetails& from) {
    Framework::HostFile::FileVersionDetails to;
    to.FileVersion = CopyText(from.FileVersion);
    to.FileDescription = CopyText(from.FileDescription);
    to.InternalName = CopyText(from.InternalName);
    to.OriginalFilename = CopyText(from.OriginalFilename);
    to.ProductName = CopyText(from.ProductName);
    to.ProductVersion = CopyText(from.ProductVersion);
    to.Comments = CopyText(from.Comments);
    to.CompanyName = CopyText(from.CompanyName);
    to.LegalCopyright = CopyText(from.LegalCopyright);
    to.LegalTrademarks = CopyText(from.LegalTrademarks);
    to.PrivateBuild = CopyText(from.PrivateBuild);
    to.SpecialBuild = CopyText(from.SpecialBuild);
    return to;
}

// The type name is added on top of the common object meta.
void PolicyMetaToJson(const PolicyMetaInfo& meta, Poco::JSON::Object& output) {
    ObjectMetaToJson(meta, output);
    output.set("type", meta.typeName);
}

void KillViolatingProcess(const QelApp::Process::ProcessStaticInfo& process,
                          Framework::HostProcess::IProcOpsInterface& procOps,
                          App::Utils::IAppLoggerInterface& logger,
                          App::Utils::ResponseStatus& status,
                          const std::vector<QelApp::Process::ProcessStaticInfoPtr>& started) {
    using State = Framework::HostProcess::KillOutcome::State;
    // A record without an open process names no process: its id may be another's.
    std::vector<const Framework::HostProcess::IProcessPlatformInfo*> infos;
    // The process's own info goes first, then each started one in order, and outcomes are read
    // back in that same order. Example: a process with a handle and started [A, B without a
    // handle, C] gives infos [own, A, C] and roots [A, C].
    if (process.processInfo) infos.push_back(process.processInfo.get());
    std::vector<const QelApp::Process::ProcessStaticInfo*> roots;
    for (const auto& one : started) {
        // A record with no open process cannot be killed and is never named in the status.
        if (!one || !one->processInfo) continue;
        infos.push_back(one->processInfo.get());
        roots.push_back(one.get());
    }
    std::vector<Framework::HostProcess::KillOutcome> outcomes;
    // With no info at all, no kill is attempted. The own outcome then falls back to "not present",
    // and roots is empty.
    if (!infos.empty()) {
        try {
            outcomes = procOps.KillProcessesByInfo(infos, true);
        } catch (const std::exception& e) {
            // A thrown kill marks every entry failed with the exception's text.
            outcomes.assign(infos.size(), {State::Failed, e.what()});
        }
        // One outcome each, whatever the operations said.
        outcomes.resize(infos.size(), {State::Failed, "The kill told nothing of the process."});
    }

    std::size_t next = 0;
    // Only a process with a handle takes an outcome, matching the order infos were filled at the
    // top.
    const Framework::HostProcess::KillOutcome own =
        process.processInfo
            ? outcomes[next++]
            : Framework::HostProcess::KillOutcome{State::Failed, "Process handle is not present."};
    // An ended process leaves the status as it was and adds only an informational message. Any
    // state other than Ended or Failed adds nothing for the process itself.
    if (own.state == State::Ended) {
        App::Utils::AddStatusMessage(status, App::Utils::kMessageTypeInformational,
                                     "The process had ended before it could be terminated",
                                     own.error);
    } else if (own.state == State::Failed) {
        status.status = App::Utils::kRunStatusFailed;
        App::Utils::AddStatusMessage(status, App::Utils::kMessageTypeError,
                                     "Failed to terminate the process", own.error);
        logger.Warning(kProcControlTag, "Failed to terminate the process " +
                                            std::to_string(process.pid) + " (" + process.Path() +
                                            "). Error: " + own.error);
    }

    // What it started: those that ran when the kill began and are gone after it are named, one
    // by one up to this many, the rest counted.
    constexpr std::size_t kNamed = 32;
    std::string named;
    std::size_t killed = 0;
    // A started process that had already ended is passed over silently. A failed one marks the
    // status failed, and each of the rest counts as killed.
    for (const auto* root : roots) {
        const auto& outcome = outcomes[next++];
        const std::string name = std::to_string(root->pid) + " (" + root->Path() + ")";
        if (outcome.state == State::Ended) continue;
        if (outcome.state == State::Failed) {
            status.status = App::Utils::kRunStatusFailed;
            App::Utils::AddStatusMessage(status, App::Utils::kMessageTypeError,
                                         "Failed to terminate a process it started",
                                         name + ": " + outcome.error);
            logger.Warning(kProcControlTag,
                           "Failed to terminate the process " + name + ". Error: " + outcome.error);
            continue;
        }
        // Example: 40 killed gives the first 32 names, then ", and 8 more".
        if (++killed <= kNamed) named += (named.empty() ? "" : ", ") + name;
    }
    // No message at all when none of the started processes was killed.
    if (killed == 0) return;
    if (killed > kNamed) named += ", and " + std::to_string(killed - kNamed) + " more";
    App::Utils::AddStatusMessage(status, App::Utils::kMessageTypeInformational,
                                 "Terminated the processes it started before it was judged", named);
}

namespace {

using QelApp::FileReqs::FileInfoRecord;

// Reason text attached when the facts are listed but the rest of the read did not come.
constexpr const char* kNotChecked = "Failed to check if file exists.";

// The {"fileInfo", "statusInfo"} entry, with the record's own status beside its facts.
Object::Ptr FileEntry(const FileInfoRecord& record) {
    Object::Ptr fileInfo = new Object;
    QelApp::FileReqs::FileInfoToJson(record, *fileInfo);
    Object::Ptr file = new Object;
    file->set("fileInfo", fileInfo);
    file->set("statusInfo", StatusObject(record.status));
    return file;
}

// The fingerprint the record carries: the md5 read, or none for a file larger than a file
// record hashes (the md5 field reads as far as that).
bool FingerprintKnown(const ImageFacts& facts) {
    // A fingerprint counts as known when it was read and is valid. It also counts when the file is
    // over the hash limit, since a file record would only mark it skipped. Example: an over-limit
    // file with no md5 counts as known, so ReadMissing does not hash it again.
    if ((facts.read & Qel::Fql::kFactFingerprint) == 0 || facts.size < 0) return false;
    if (facts.fingerprint && App::Utils::IsFingerprintValid(*facts.fingerprint)) return true;
    return static_cast<std::uint64_t>(facts.size) > QelApp::FileReqs::kDefaultFpMaxSize;
}

// The record of the file at path from what the judgement read of it: each fact read with a
// value. A fact without one (not asked for, or failed) is read by ReadMissing.
FileInfoRecord RecordFromFacts(const std::string& path, const ImageFacts& facts) {
    FileInfoRecord record;
    record.path = path;
    record.file = App::Utils::PathFileName(path);
    record.exists = true;
    // A negative size means the size was not read, so the record's own value stays.
    if (facts.size >= 0) record.size = facts.size;
    if (facts.times) record.times = *facts.times;
    if (FingerprintKnown(facts)) {
        // An over-limit file is marked skipped even when an md5 was read, as a file record hashes
        // no further.
        if (static_cast<std::uint64_t>(facts.size) > QelApp::FileReqs::kDefaultFpMaxSize) {
            QelApp::FileReqs::AddFingerprintSkipped(record.status);
        } else {
            record.fingerprint = *facts.fingerprint;
        }
    }
    if (facts.owner) record.owner = *facts.owner;
    if (facts.version) record.versionDetails = CopyVersionDetails(*facts.version);
    if (facts.signature) record.signatureStatus = static_cast<std::int32_t>(*facts.signature);
    return record;
}

// Reads into the record what the facts lack, each failure one message of its status, as a
// file record is read whole.
void ReadMissing(Framework::HostFile::IFileOpsInterface& fileOps,
                 Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                 QelApp::FileCache::FileMetaCache& cache, const std::string& path,
                 const ImageFacts& facts, FileInfoRecord& record) {
    using App::Utils::AddStatusMessage;
    using App::Utils::kMessageTypeError;
    // Without a known fingerprint, the whole fingerprint query runs. It also yields size and
    // times, which replace those from the facts. When it throws, the facts' size and times stay.
    if (!FingerprintKnown(facts)) {
        try {
            QelApp::FileReqs::FingerprintFilter filter;
            QelApp::FileReqs::FileQueryInfo read;
            QelApp::FileReqs::GetFileFingerprintForQuery(fileOps, cryptoOps, cache, path, filter,
                                                         read);
            record.size = read.size;
            if (read.times) record.times = *read.times;
            if (read.fingerprint && App::Utils::IsFingerprintValid(*read.fingerprint)) {
                record.fingerprint = *read.fingerprint;
            } else if (read.size >= 0) {
                QelApp::FileReqs::AddFingerprintSkipped(record.status);
            }
        } catch (const std::exception& e) {
            AddStatusMessage(record.status, kMessageTypeError,
                             "Failed to compute fingerprint for the file.", e.what());
        }
    } else if (record.size < 0 || !record.times) {
        try {
            Framework::HostFile::FileTimes times;
            record.size = fileOps.GetFileSizeAndTimes(path, times);
            record.times = times;
        } catch (const std::exception& e) {
            AddStatusMessage(record.status, kMessageTypeError,
                             "Failed to fetch file size information.", e.what());
        }
    }
    // Runs in every case, also when the facts held version details.
    QelApp::FileReqs::ReadFileDescription(fileOps, path, record);
}

// Whether the file at path is the program's image: the same device and inode as the image it
// was read with at its exec, or, without that, what the process says.
bool IsImage(Framework::HostProcess::IProcOpsInterface& procOps,
             Framework::HostFile::IFileOpsInterface& fileOps, const AlertFilePlan& plan) {
    // With the image's file id, the file is the image only when the stamp reads. Its device must
    // equal the volume rebuilt with major in the high 32 bits and minor in the low. Its inode must
    // equal the file id.
    if (plan.imageFile) {
        Framework::HostFile::FileStamp stamp;
        return fileOps.ReadFileStamp(plan.path, stamp) &&
               stamp.device == ((std::uint64_t{major(plan.imageFile->volume)} << 32) |
                                minor(plan.imageFile->volume)) &&
               stamp.inode == plan.imageFile->file;
    }
    // Without an id, it is false when the plan has no process info.
    return plan.info &&
           QelApp::Process::RunningImagePath(procOps, plan.info, plan.path, true).has_value();
}

}  // namespace

AlertFilePlan PlanAlertFile(const ProcViolationRecord& record, const ProcControlAlertOps& ops) {
    AlertFilePlan plan;
    // An empty plan (not listed, Nothing) when there is no violation or no process.
    if (record.violations.empty() || !record.process) return plan;
    // Only the running image's file, as found with the violation: a bare image name names no
    // file of this process (a file of that name in the working directory would be reported in
    // its place), nor does a path whose file was replaced or removed.
    const auto& first = *record.violations.front();
    if (!first.imagePath && !first.lateImagePath && !first.uncheckedImagePath) return plan;
    plan.listed = true;
    // Precedence: a late path, then a checked image path, then an unchecked one.
    plan.path = first.lateImagePath ? *first.lateImagePath
                : first.imagePath   ? *first.imagePath
                                    : *first.uncheckedImagePath;
    // A file whose facts read was late is not read again here.
    if (first.lateImagePath) {
        plan.lateReason = first.lateReason;
        return plan;
    }
    // The hook can also mark the file late. The plan then stays Nothing with that reason, and the
    // file is not read.
    if (ops.imageFileLate) {
        if (auto reason = ops.imageFileLate(*record.process)) {
            plan.lateReason = std::move(*reason);
            return plan;
        }
    }
    plan.imageFile = first.imageFile;
    // A checked path reads only what its facts lack; with null facts, that is the whole file. An
    // unchecked path carries the process info so the job can first confirm the file is the image.
    if (first.imagePath) {
        plan.read = AlertFilePlan::Read::Missing;
        plan.facts = first.imageFacts;
    } else {
        plan.read = AlertFilePlan::Read::IfImage;
        plan.info = record.process->processInfo;
    }
    return plan;
}

Poco::JSON::Object::Ptr KnownAlertFile(const AlertFilePlan& plan, const std::string& reason) {
    if (!plan.listed) return nullptr;
    // A Nothing plan gives the late record with the plan's own reason, whatever reason was passed.
    switch (plan.read) {
        case AlertFilePlan::Read::Nothing:
            return FileEntry(QelApp::FileReqs::LateFileInfo(plan.path, plan.lateReason));
        case AlertFilePlan::Read::Missing:
            // With facts, the record holds them. A given reason adds one error saying the file was
            // not checked.
            if (plan.facts) {
                FileInfoRecord record = RecordFromFacts(plan.path, *plan.facts);
                if (!reason.empty()) {
                    App::Utils::AddStatusMessage(record.status, App::Utils::kMessageTypeError,
                                                 kNotChecked, reason);
                }
                return FileEntry(record);
            }
            break;
        case AlertFilePlan::Read::IfImage:
            break;
    }
    // Nothing read: not even whether the file at the path is the program's.
    if (reason.empty()) return nullptr;
    return FileEntry(QelApp::FileReqs::LateFileInfo(plan.path, reason));
}

void ReadAlertFile(const AlertFilePlan& plan, const ProcControlAlertOps& ops,
                   std::shared_ptr<QelApp::FileCache::FileWork::Marks> marks,
                   std::shared_ptr<std::atomic<bool>> begun,
                   std::function<void(Poco::JSON::Object::Ptr file)> done) {
    // A plan with nothing to read answers at once, on the calling thread.
    if (plan.read == AlertFilePlan::Read::Nothing) {
        done(KnownAlertFile(plan));
        return;
    }
    auto& work = ops.fileMetaCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl);
    using Result = std::optional<FileInfoRecord>;
    QelApp::FileCache::FileWork::JobSpec spec;
    spec.marks = std::move(marks);
    // Lets the job wait for a turn only within the stall bound.
    spec.turnWithinStall = true;
    // The operations and the cache live as long as the agent; the job holds its own copies.
    const bool started = work.Start(
        QelApp::Process::ImagePlace(plan.path, plan.imageFile),
        [&procOps = ops.procOps, &fileOps = ops.fileOps, &cryptoOps = ops.cryptoOps,
         &cache = ops.fileMetaCache, plan, begun]() -> Result {
            // Set as the job itself starts running, before the image check or any read.
            begun->store(true);
            // A file that is no longer the image gives an empty result, which becomes no entry.
            if (plan.read == AlertFilePlan::Read::IfImage && !IsImage(procOps, fileOps, plan)) {
                return std::nullopt;
            }
            // Without facts, the file is read whole as any file record.
            if (!plan.facts) {
                QelApp::FileReqs::FileInfoReqBase request;
                request.path = plan.path;
                FileInfoRecord record;
                QelApp::FileReqs::ComputeFileInfo(fileOps, cryptoOps, cache, request, record);
                return record;
            }
            FileInfoRecord record = RecordFromFacts(plan.path, *plan.facts);
            ReadMissing(fileOps, cryptoOps, cache, plan.path, *plan.facts, record);
            return record;
        },
        [plan, done](QelApp::FileCache::FileWork::Outcome<Result>& outcome) {
            // Example: a Missing plan whose job ended with no value gives the facts record without
            // a reason. An IfImage plan in that case gives null.
            if (outcome.busy) {
                done(KnownAlertFile(plan, kImageFileBusy));
            } else if (outcome.late) {
                done(KnownAlertFile(plan, QelApp::FileCache::kFileWorkLate));
            } else if (outcome.value && *outcome.value) {
                done(FileEntry(**outcome.value));
            } else if (outcome.value || plan.read == AlertFilePlan::Read::IfImage) {
                done(nullptr);  // not the program's image, or it could not be told
            } else {
                done(KnownAlertFile(plan));
            }
        },
        nullptr, std::move(spec));
    // Its file system refuses, or its file has a job that stopped answering.
    if (!started) done(KnownAlertFile(plan, QelApp::FileCache::kFileWorkLate));
}

Poco::JSON::Object::Ptr MakeProcControlAlert(const ProcViolationRecord& record, bool kill,
                                             const App::Utils::ResponseStatus& killStatus,
                                             const Poco::JSON::Object::Ptr& file,
                                             const ProcControlAlertOps& ops) {
    if (record.violations.empty() || !record.process) return nullptr;
    auto& process = *record.process;

    Array::Ptr violations = new Array;
    bool monitored = false;
    for (const auto& violation : record.violations) {
        violations->add(ViolationToJson(*violation));
        // One monitored violation is enough to list the monitored action once.
        monitored = monitored || violation->action == kActionMonitored;
    }

    Array::Ptr actions = new Array;
    // The kill action carries the kill's status, and the monitored one a freshly initialised
    // status.
    if (kill) actions->add(ActionToJson(kActionKill, killStatus));
    if (monitored) {
        App::Utils::ResponseStatus fresh;
        App::Utils::InitResponseStatus(fresh);
        actions->add(ActionToJson(kActionMonitored, fresh));
    }

    // The process, then its ancestors; a loop of parent links ends the walk.
    Array::Ptr processes = new Array;
    // These calls are outside the try below, so their failures reach the caller.
    processes->add(ProcessToJson(process, ops));
    for (const auto& ancestor : QelApp::Process::CollectAncestors(record.process)) {
        processes->add(ProcessToJson(*ancestor, ops));
    }

    Array::Ptr files = new Array;
    // A null file leaves the files list with count 0.
    if (!file.isNull()) files->add(file);

    // Only assembling the envelope is guarded: a failure here is logged and gives null.
    try {
        Object::Ptr processObject = new Object;
        processObject->set("pid", process.pid);
        Object::Ptr violationsInfo = new Object;
        violationsInfo->set("violations", CountedList(violations));
        violationsInfo->set("actionsInfo", actions);
        Object::Ptr treeInfo = new Object;
        treeInfo->set("processes", CountedList(processes));
        Object::Ptr filesInfo = new Object;
        filesInfo->set("files", CountedList(files));

        Object::Ptr configuration = new Object;
        configuration->set("process", processObject);
        configuration->set("violationsInfo", violationsInfo);
        configuration->set("processtreeInfo", treeInfo);
        configuration->set("filesInfo", filesInfo);
        Object::Ptr value = new Object;
        value->set("type", "Process Control");
        value->set("configuration", configuration);
        Array::Ptr values = new Array;
        values->add(value);
        Object::Ptr alert = new Object;
        alert->set("values", values);
        // Fixed at 1, as the envelope always holds exactly one value.
        alert->set("count", 1);
        return alert;
    } catch (const std::exception& e) {
        ops.logger.Error(kProcControlTag,
                         std::string("Failed to prepare alerts response. Error : ") + e.what());
        return nullptr;
    }
}

}  // namespace Qel::Policy
