#include <chrono>
#include <exception>
#include <limits>
#include <set>

#include "agent/commands/fileinfo/fileinfo.h"
#include "agent/fql/processquery.h"
#include "agent/process/processinfo/runningimage.h"
#include "agent/process/procontrol/procontrolhandler.h"
#include "framework_app/records/sharedrecords.h"
#include "framework_app/webservices/appwebservices.h"

namespace Qel::Policy {

using App::WebServices::QuoteServerText;

namespace {

const std::string kProcControlTag = "PROC_CONTROL_POLICY";

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string AlertName(const PCAlert& alert, const QelApp::Process::ProcessStaticInfo& process) {
    if (alert.nameType == kPCAlertNameCustom) return alert.nameValue;
    return App::Utils::PathFileName(process.Path());
}

void AddViolation(Framework::HostProcess::IProcOpsInterface& procOps,
                  QelApp::FileCache::FileWork& work, ProcEvaluation& evaluation,
                  const PCAlert& alert, ProcViolationTrigger trigger, ProcControlAction action,
                  std::vector<PCRuleHolder> rules, const PCInstalledSettings& settings) {
    auto violation = std::make_unique<ProcViolation>();
    const auto image = evaluation.process->GetImage();
    const auto& info = evaluation.process->processInfo;
    // A bare name, or a process that cannot be asked, names no file of its own.
    if (image.pathValid && !image.path.empty() && info && info->HasProcessHandle()) {
        try {
            violation->imagePath =
                work.Run(QelApp::FileCache::FileWorkKey(image.path), [&procOps, info, image] {
                    return QelApp::Process::RunningImagePath(procOps, info, image.path, true);
                });
        } catch (const QelApp::FileCache::FileWorkLate&) {
            violation->lateImagePath = image.path;
        }
    }
    violation->name = AlertName(alert, *evaluation.process);
    violation->severity = alert.severity;
    violation->trigger = trigger;
    violation->action = action;
    violation->detectedAt = NowSeconds();
    violation->rules = std::move(rules);
    violation->settingsPolicy = settings;
    evaluation.violations.push_back(std::move(violation));
}

}  // namespace

void ProControlHandler::EvaluateProcess(const QelApp::Process::ProcessStaticInfoPtr& process,
                                        ProcEvaluation& evaluation) {
    std::lock_guard lock(handlerMutex);
    evaluation.process = process;
    auto context = Qel::Fql::MakeProcessQueryContext(appManager, logger, procOps, networkOps,
                                                     fileOps, cryptoOps, fileMetaCache);
    auto entry = std::make_shared<ProcRuleEvalEntry>();
    entry->settings = installedSettings;
    // Without a settings policy every control is inactive.
    const PCSettingsPolicy* settings = installedSettings.settings;

    bool allowed = false;
    if (settings && settings->allowed && settings->allowed->active) {
        if (CheckAllowedRules(*context, process, allowed, evaluation)) {
            entryMap.erase(process->pid);
            return;
        }
    }
    if (settings && settings->disallowed && settings->disallowed->active) {
        CheckDisallowedRules(*context, process, evaluation);
    }
    CheckProcessTrust(process, allowed, installedSettings, evaluation, *entry);
    entry->allowed = allowed;
    entryMap[process->pid] = std::move(entry);
}

bool ProControlHandler::RuleMatches(Qel::Fql::ProcessQueryContext& context,
                                    const PCRuleHolder& holder,
                                    const QelApp::Process::ProcessStaticInfoPtr& process) {
    try {
        std::set<std::int64_t> ids;
        Qel::Fql::EvaluateProcessQueryForProcess(context, process, holder.Rule().condition, ids);
        return ids.count(process->pid) != 0;
    } catch (const std::exception& e) {
        if (warnedRules.insert(&holder.Rule()).second) {
            logger.Warning(kProcControlTag, "Failed to evaluate the process control rule '" +
                                                QuoteServerText(holder.Rule().name) + "' (" +
                                                QuoteServerText(holder.Rule().id) +
                                                "). It does not match. Error: " + e.what());
        }
        return false;
    }
}

bool ProControlHandler::CheckAllowedRules(Qel::Fql::ProcessQueryContext& context,
                                          const QelApp::Process::ProcessStaticInfoPtr& process,
                                          bool& allowed, ProcEvaluation& evaluation) {
    for (const auto& holder : alwaysAllowList) {
        if (RuleMatches(context, holder, process)) {
            allowed = true;
            return true;
        }
    }
    for (const auto& holder : allowedList) {
        if (RuleMatches(context, holder, process)) {
            allowed = true;
            break;
        }
    }
    if (allowed) return false;

    const auto& control = *installedSettings.settings->allowed;
    const bool enforce = control.behaviour == kPCBehaviourEnforce;
    if (enforce) evaluation.kill = true;
    if (control.alert && control.alert->log) {
        AddViolation(procOps, fileMetaCache.Work(), evaluation, *control.alert,
                     kTriggerNotInAllowed, enforce ? kActionKill : kActionMonitored, {},
                     installedSettings);
    }
    return false;
}

void ProControlHandler::CheckDisallowedRules(Qel::Fql::ProcessQueryContext& context,
                                             const QelApp::Process::ProcessStaticInfoPtr& process,
                                             ProcEvaluation& evaluation) {
    const auto& control = *installedSettings.settings->disallowed;
    const bool forceMonitor = control.behaviour == kPCDisallowedForceMonitor;
    for (const auto& holder : disallowList) {
        if (!RuleMatches(context, holder, process)) continue;
        const PCAlert* alert = nullptr;
        ProcControlAction action = kActionMonitored;
        if (forceMonitor) {
            alert = control.alert.get();
        } else {
            alert = holder.Options().alert.get();
            if (holder.Options().behaviour == kPCBehaviourEnforce) {
                action = kActionKill;
                evaluation.kill = true;
            }
        }
        if (alert && alert->log) {
            AddViolation(procOps, fileMetaCache.Work(), evaluation, *alert, kTriggerInDisallowed,
                         action, {holder},
                         forceMonitor ? installedSettings : PCInstalledSettings{});
        }
    }
}

void ProControlHandler::CheckProcessTrust(const QelApp::Process::ProcessStaticInfoPtr& process,
                                          bool allowed, const PCInstalledSettings& settings,
                                          ProcEvaluation& evaluation, ProcRuleEvalEntry& entry) {
    if (!process->IsPathValid() || !settings || !settings.settings->trust ||
        !settings.settings->trust->active) {
        return;
    }
    try {
        // Only the running image's own fingerprint: the file at its path is asked before
        // and after it is read, so a file put there meanwhile lends it no trust.
        auto& work = fileMetaCache.Work();
        const auto path = QelApp::Process::RunningImagePath(procOps, work, *process);
        if (!path) return;
        // A file system that does not answer in time leaves the process without trust.
        const auto info = work.Run(
            QelApp::FileCache::FileWorkKey(*path),
            [&fileOps = fileOps, &cryptoOps = cryptoOps, &cache = fileMetaCache, path = *path] {
                QelApp::FileReqs::FingerprintFilter filter;
                filter.fpMaxSize = std::numeric_limits<std::uint64_t>::max();
                QelApp::FileReqs::FileQueryInfo read;
                QelApp::FileReqs::GetFileFingerprintForQuery(fileOps, cryptoOps, cache, path,
                                                             filter, read);
                return read;
            });
        if (!info.fingerprint || !App::Utils::IsFingerprintValid(*info.fingerprint)) return;
        if (QelApp::Process::RunningImagePath(procOps, work, *process) != path) return;
        entry.fingerprint = *info.fingerprint;
        const auto trust = trustMgr.GetCachedTrust(entry.fingerprint);
        if (!trust) {
            trustMgr.RequestTrust(entry.fingerprint);
            return;
        }
        CheckRiskCategory(trust->category, settings, allowed, evaluation);
    } catch (...) {
        // Evaluated without trust this time.
    }
}

void ProControlHandler::CheckRiskCategory(std::int32_t category,
                                          const PCInstalledSettings& settings, bool allowed,
                                          ProcEvaluation& evaluation) {
    if (!settings || !settings.settings->trust) return;
    const auto& trust = *settings.settings->trust;
    switch (category) {
        case QelApp::Trust::kRiskHigh:
            AddRiskViolation(trust.high.get(), kTriggerHighRisk, settings, allowed, evaluation);
            break;
        case QelApp::Trust::kRiskMedium:
            AddRiskViolation(trust.medium.get(), kTriggerMediumRisk, settings, allowed, evaluation);
            break;
        case QelApp::Trust::kRiskLow:
            AddRiskViolation(trust.low.get(), kTriggerLowRisk, settings, allowed, evaluation);
            break;
        case QelApp::Trust::kRiskUnknown:
        case QelApp::Trust::kRiskNew:
            AddRiskViolation(trust.unknown.get(), kTriggerUnknownRisk, settings, allowed,
                             evaluation);
            break;
        default:
            break;
    }
}

void ProControlHandler::AddRiskViolation(const PCRiskSettings* risk, ProcViolationTrigger trigger,
                                         const PCInstalledSettings& settings, bool allowed,
                                         ProcEvaluation& evaluation) {
    if (risk == nullptr || !risk->active) return;
    if (risk->ignoreAllowedProcesses && allowed) return;
    const bool enforce = risk->behaviour == kPCBehaviourEnforce;
    if (enforce) evaluation.kill = true;
    if (risk->alert && risk->alert->log) {
        AddViolation(procOps, fileMetaCache.Work(), evaluation, *risk->alert, trigger,
                     enforce ? kActionKill : kActionMonitored, {}, settings);
    }
}

}  // namespace Qel::Policy
