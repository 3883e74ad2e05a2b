#include "agent/process/procontrol/procontrolalerts.h"

#include <Poco/JSON/Array.h>
#include <sys/sysmacros.h>

#include <exception>
#include <map>
#include <stdexcept>

#include "agent/commands/fileinfo/fileinfo.h"
#include "agent/process/processinfo/runningimage.h"
#include "agent/process/processrecords/processrecordsjson.h"

namespace Qel::Policy {

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;

const std::string kProcControlTag = "PROC_CONTROL_POLICY";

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

Object::Ptr ProcessToJson(QelApp::Process::ProcessStaticInfo& process,
                          const ProcControlAlertOps& ops) {
    // The owner the process runs as now, not the one it had when first seen.
    process.RefreshOwner(ops.procOps);
    Object::Ptr object = new Object;
    QelApp::Process::ProcessBasicInfoToJson(process, ops.cryptoOps, *object);
    if (process.processInfo) {
        Framework::HostProcess::ProcessStats stats;
        try {
            ops.procOps.GetProcessStatsByInfo(*process.processInfo, false, stats);
        } catch (...) {
            // The record keeps what it holds.
        }
        QelApp::Process::ProcessHandlesToJson(stats, *object);
    }
    return object;
}

}  // namespace

void PolicyMetaToJson(const PolicyMetaInfo& meta, Poco::JSON::Object& output) {
    ObjectMetaToJson(meta, output);
    output.set("type", meta.typeName);
}

void KillViolatingProcess(const QelApp::Process::ProcessStaticInfo& process,
                          Framework::HostProcess::IProcOpsInterface& procOps,
                          App::Utils::IAppLoggerInterface& logger,
                          App::Utils::ResponseStatus& status) {
    try {
        // A record without an open process names no process: its id may be another's.
        if (!process.processInfo) throw std::runtime_error("Process handle is not present.");
        procOps.KillProcessByInfo(*process.processInfo, true);
    } catch (const Framework::HostProcess::ProcessEndedError& e) {
        App::Utils::AddStatusMessage(status, App::Utils::kMessageTypeInformational,
                                     "The process had ended before it could be terminated",
                                     e.what());
    } catch (const std::exception& e) {
        status.status = App::Utils::kRunStatusFailed;
        App::Utils::AddStatusMessage(status, App::Utils::kMessageTypeError,
                                     "Failed to terminate the process", e.what());
        logger.Warning(kProcControlTag, "Failed to terminate the process " +
                                            std::to_string(process.pid) + " (" + process.Path() +
                                            "). Error: " + e.what());
    }
}

namespace {

// The file at path when it is the program's image: the same device and inode as the image
// the program was read with at its exec, or, without that, what the process says. Read on
// process control's file work; a file system that does not answer gives the late record.
bool DescribeIfImage(const QelApp::Process::ProcessStaticInfo& process, const std::string& path,
                     const std::optional<Framework::HostProcess::ImageFileId>& imageFile,
                     const ProcControlAlertOps& ops, QelApp::FileReqs::FileInfoRecord& record) {
    auto& work = ops.fileMetaCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl);
    try {
        auto described = work.Run(
            QelApp::Process::ImagePlace(path, imageFile),
            [&procOps = ops.procOps, &fileOps = ops.fileOps, &cryptoOps = ops.cryptoOps,
             &cache = ops.fileMetaCache, info = process.processInfo, path,
             imageFile]() -> std::optional<QelApp::FileReqs::FileInfoRecord> {
                bool isImage = false;
                if (imageFile) {
                    Framework::HostFile::FileStamp stamp;
                    isImage = fileOps.ReadFileStamp(path, stamp) &&
                              stamp.device == ((std::uint64_t{major(imageFile->volume)} << 32) |
                                               minor(imageFile->volume)) &&
                              stamp.inode == imageFile->file;
                } else if (info) {
                    isImage =
                        QelApp::Process::RunningImagePath(procOps, info, path, true).has_value();
                }
                if (!isImage) return std::nullopt;
                QelApp::FileReqs::FileInfoReqBase request;
                request.path = path;
                QelApp::FileReqs::FileInfoRecord computed;
                QelApp::FileReqs::ComputeFileInfo(fileOps, cryptoOps, cache, request, computed);
                return computed;
            });
        if (!described) return false;
        record = std::move(*described);
    } catch (const QelApp::FileCache::FileWorkLate&) {
        record = QelApp::FileReqs::LateFileInfo(path);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace

Poco::JSON::Object::Ptr MakeProcControlAlert(const ProcViolationRecord& record, bool kill,
                                             const App::Utils::ResponseStatus& killStatus,
                                             const ProcControlAlertOps& ops) {
    if (record.violations.empty() || !record.process) return nullptr;
    auto& process = *record.process;

    Array::Ptr violations = new Array;
    bool monitored = false;
    for (const auto& violation : record.violations) {
        violations->add(ViolationToJson(*violation));
        monitored = monitored || violation->action == kActionMonitored;
    }

    Array::Ptr actions = new Array;
    if (kill) actions->add(ActionToJson(kActionKill, killStatus));
    if (monitored) {
        App::Utils::ResponseStatus fresh;
        App::Utils::InitResponseStatus(fresh);
        actions->add(ActionToJson(kActionMonitored, fresh));
    }

    // The process, then its ancestors; a loop of parent links ends the walk.
    Array::Ptr processes = new Array;
    processes->add(ProcessToJson(process, ops));
    for (const auto& ancestor : QelApp::Process::CollectAncestors(record.process)) {
        processes->add(ProcessToJson(*ancestor, ops));
    }

    // Only the running image's file, as found with the violation: a bare image name
    // names no file of this process (a file of that name in the working directory would
    // be reported in its place), nor does a path whose file was replaced or removed.
    Array::Ptr files = new Array;
    const auto& first = *record.violations.front();
    if (first.imagePath || first.lateImagePath || first.uncheckedImagePath) {
        QelApp::FileReqs::FileInfoRecord fileRecord;
        bool describe = true;
        // A file whose facts read was late is not read again here.
        std::optional<std::string> lateReason;
        if (first.lateImagePath) {
            lateReason = first.lateReason;
        } else if (ops.imageFileLate) {
            lateReason = ops.imageFileLate(process);
        }
        if (lateReason) {
            fileRecord =
                QelApp::FileReqs::LateFileInfo(first.lateImagePath ? *first.lateImagePath
                                               : first.imagePath   ? *first.imagePath
                                                                   : *first.uncheckedImagePath,
                                               *lateReason);
        } else if (first.imagePath) {
            QelApp::FileReqs::FileInfoReqBase request;
            request.path = *first.imagePath;
            QelApp::FileReqs::ComputeFileInfoBounded(
                ops.fileOps, ops.cryptoOps, ops.fileMetaCache,
                QelApp::FileCache::FileWorkUser::ProcessControl, request, fileRecord);
        } else {
            describe = DescribeIfImage(process, *first.uncheckedImagePath, first.imageFile, ops,
                                       fileRecord);
        }
        if (describe) {
            Object::Ptr fileInfo = new Object;
            QelApp::FileReqs::FileInfoToJson(fileRecord, *fileInfo);
            Object::Ptr file = new Object;
            file->set("fileInfo", fileInfo);
            file->set("statusInfo", StatusObject(fileRecord.status));
            files->add(file);
        }
    }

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
        alert->set("count", 1);
        return alert;
    } catch (const std::exception& e) {
        ops.logger.Error(kProcControlTag,
                         std::string("Failed to prepare alerts response. Error : ") + e.what());
        return nullptr;
    }
}

}  // namespace Qel::Policy
