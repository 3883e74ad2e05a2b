#include <chrono>
#include <exception>
#include <limits>
#include <set>
#include <string_view>

#include "agent/commands/fileinfo/fileinfo.h"
#include "agent/fql/processquery.h"
#include "agent/process/processinfo/runningimage.h"
#include "agent/process/procontrol/procontrolhandler.h"
#include "framework_app/records/sharedrecords.h"
#include "framework_app/webservices/appwebservices.h"

namespace Qel::Policy {

using App::WebServices::QuoteServerText;
using Framework::Crypto::Fingerprint;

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

// Whether the process names a file of its own that its facts could be read from.
bool HasImageFile(const QelApp::Process::ProcessStaticInfo& process) {
    const auto image = process.GetImage();
    const auto& info = process.processInfo;
    return image.pathValid && !image.path.empty() && info && info->HasProcessHandle();
}

void AddViolation(const ImageFacts* facts, ProcEvaluation& evaluation, const PCAlert& alert,
                  ProcViolationTrigger trigger, ProcControlAction action,
                  std::vector<PCRuleHolder> rules, const PCInstalledSettings& settings) {
    auto violation = std::make_unique<ProcViolation>();
    // Only the running image's file, as its facts were read; a bare name, or a process
    // that cannot be asked, names no file of its own.
    if (facts != nullptr) {
        if (facts->late) {
            violation->lateImagePath = evaluation.process->Path();
        } else {
            violation->imagePath = facts->runningPath;
        }
    } else if (HasImageFile(*evaluation.process)) {
        const auto image = evaluation.process->GetImage();
        violation->uncheckedImagePath = image.path;
        violation->imageFile = image.file;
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

using Qel::Fql::FileFactsPending;
using Qel::Fql::kFactFingerprint;
using Qel::Fql::kFactOwner;
using Qel::Fql::kFactRunningImage;
using Qel::Fql::kFactSignature;
using Qel::Fql::kFactSize;
using Qel::Fql::kFactTimes;
using Qel::Fql::kFactVersion;

constexpr unsigned kEveryFact = ~0u;
// The largest image whose MD5 the md5 field compares.
constexpr std::int64_t kQueryFingerprintMax = 104857600;

std::shared_ptr<ImageFacts> NoImageFacts(bool late) {
    auto facts = std::make_shared<ImageFacts>();
    facts->read = kEveryFact;
    facts->late = late;
    return facts;
}

// Reads on a helper what `wanted` names of the image at path, only while the file there is
// the process's running image (asked before and after), each fact as far as it can be read.
ImageFacts ReadImageFacts(Framework::HostProcess::IProcOpsInterface& procOps,
                          Framework::HostFile::IFileOpsInterface& fileOps,
                          Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                          QelApp::FileCache::FileMetaCache& cache,
                          const Framework::HostProcess::IProcessPlatformInfo& info,
                          const std::string& path, unsigned wanted, bool anySize) {
    ImageFacts facts;
    facts.read = wanted | kFactRunningImage;
    const auto isImage = [&] {
        try {
            return procOps.IsRunningImageByInfo(info, path);
        } catch (const Framework::HostProcess::FileSystemNotAnsweringError&) {
            facts.late = true;
            return false;
        } catch (const std::exception&) {
            return false;
        }
    };
    if (!isImage()) return facts;
    if ((wanted & kFactFingerprint) != 0) {
        QelApp::FileReqs::FingerprintFilter filter;
        if (anySize) filter.fpMaxSize = std::numeric_limits<std::uint64_t>::max();
        QelApp::FileReqs::FileQueryInfo read;
        try {
            QelApp::FileReqs::GetFileFingerprintForQuery(fileOps, cryptoOps, cache, path, filter,
                                                         read);
        } catch (const std::exception&) {
            // Whatever was read before the failure is kept.
        }
        facts.size = read.size;
        if (read.times) facts.times = *read.times;
        if (read.fingerprint) {
            facts.fingerprint = *read.fingerprint;
            if (App::Utils::IsFingerprintValid(*read.fingerprint)) {
                facts.trustFingerprint = *read.fingerprint;
                if (read.size > kQueryFingerprintMax) facts.fingerprint = Fingerprint();
            }
        }
    }
    if ((wanted & kFactSize) != 0 && (wanted & kFactFingerprint) == 0) {
        try {
            facts.size = fileOps.GetFileSizeBytes(path);
        } catch (const std::exception&) {
        }
    }
    if ((wanted & kFactTimes) != 0 && (wanted & kFactFingerprint) == 0) {
        try {
            facts.times = fileOps.GetFileTimes(path);
        } catch (const std::exception&) {
        }
    }
    if ((wanted & kFactOwner) != 0) {
        try {
            facts.owner = fileOps.GetFileOwner(path);
        } catch (const std::exception&) {
        }
    }
    if ((wanted & kFactVersion) != 0) {
        try {
            std::unique_ptr<Framework::HostFile::FileVersionDetails> details;
            QelApp::FileReqs::GetFileVersionForQuery(fileOps, path, details);
            facts.version = std::move(details);
        } catch (const std::exception&) {
        }
    }
    if ((wanted & kFactSignature) != 0) {
        try {
            facts.signature = fileOps.VerifyFileSignature(path);
        } catch (const std::exception&) {
        }
    }
    if (isImage()) facts.runningPath = path;
    return facts;
}

std::unique_ptr<std::string> CopyText(const std::unique_ptr<std::string>& text) {
    return text ? std::make_unique<std::string>(*text) : nullptr;
}

std::unique_ptr<Framework::HostFile::FileVersionDetails> CopyVersion(
    const Framework::HostFile::FileVersionDetails& from) {
    auto to = std::make_unique<Framework::HostFile::FileVersionDetails>();
    to->FileVersion = CopyText(from.FileVersion);
    to->FileDescription = CopyText(from.FileDescription);
    to->InternalName = CopyText(from.InternalName);
    to->OriginalFilename = CopyText(from.OriginalFilename);
    to->ProductName = CopyText(from.ProductName);
    to->ProductVersion = CopyText(from.ProductVersion);
    to->Comments = CopyText(from.Comments);
    to->CompanyName = CopyText(from.CompanyName);
    to->LegalCopyright = CopyText(from.LegalCopyright);
    to->LegalTrademarks = CopyText(from.LegalTrademarks);
    to->PrivateBuild = CopyText(from.PrivateBuild);
    to->SpecialBuild = CopyText(from.SpecialBuild);
    return to;
}

// Hands the facts read to a context that reads no file itself.
void Prefill(Qel::Fql::ProcessQueryContext& context,
             const QelApp::Process::ProcessStaticInfo& process, const ImageFacts& facts) {
    const Qel::Fql::ProcessIdentity key{process.pid, process.instanceId};
    if (facts.late || !facts.runningPath) {
        context.runningImages[key] = std::nullopt;
        return;
    }
    const std::string& path = *facts.runningPath;
    context.runningImages[key] = path;
    if ((facts.read & kFactFingerprint) != 0) context.fingerprints[path] = facts.fingerprint;
    if ((facts.read & (kFactFingerprint | kFactSize)) != 0) context.fileSizes[path] = facts.size;
    if ((facts.read & (kFactFingerprint | kFactTimes)) != 0) context.fileTimes[path] = facts.times;
    if ((facts.read & kFactOwner) != 0) context.fileOwners[path] = facts.owner;
    if ((facts.read & kFactVersion) != 0) {
        context.fileVersions[path] = facts.version ? CopyVersion(*facts.version) : nullptr;
    }
    if ((facts.read & kFactSignature) != 0) context.signatures[path] = facts.signature;
}

}  // namespace

const ImageFacts* ProControlHandler::FactsOf(
    const QelApp::Process::ProcessStaticInfo& process) const {
    const auto stored = factsMap.find(process.pid);
    if (stored == factsMap.end() || stored->second.process.get() != &process ||
        stored->second.generation != process.ImageGeneration()) {
        return nullptr;
    }
    return stored->second.facts.get();
}

bool ProControlHandler::Judge(const QelApp::Process::ProcessStaticInfoPtr& process,
                              ProcEvaluation& evaluation) {
    std::lock_guard lock(handlerMutex);
    // A second round runs on facts found late at once, which need nothing more.
    for (int round = 0; round < 2; ++round) {
        try {
            EvaluateProcess(process, evaluation);
            // Judged: a read still under way for this image answers to nobody.
            waitingMap.erase(process->pid);
            return true;
        } catch (const FileFactsPending& pending) {
            evaluation.kill = false;
            evaluation.violations.clear();
            if (ReadFacts(process, pending.facts)) return false;
        }
    }
    return false;
}

bool ProControlHandler::ReadFacts(const QelApp::Process::ProcessStaticInfoPtr& process,
                                  unsigned wanted) {
    const std::int64_t pid = process->pid;
    const std::uint64_t generation = process->ImageGeneration();
    factsAsked |= wanted;
    wanted |= factsAsked | kFactRunningImage;
    if (const auto* known = FactsOf(*process)) wanted |= known->read;
    if (!HasImageFile(*process)) {
        factsMap[pid] = StoredFacts{process, generation, NoImageFacts(false)};
        waitingMap.erase(pid);
        return false;
    }
    const auto waiting = waitingMap.find(pid);
    if (waiting != waitingMap.end() && waiting->second.process == process &&
        waiting->second.generation == generation && (waiting->second.facts & wanted) == wanted) {
        return true;
    }
    const auto& settings = installedSettings.settings;
    const bool anySize = settings && settings->trust && settings->trust->active;
    const auto image = process->GetImage();
    const auto post = [inbox = inbox, process, generation](bool afterLate) {
        return [inbox, process, generation,
                afterLate](QelApp::FileCache::FileWork::Outcome<ImageFacts>& outcome) {
            FactsAnswer answer{process, generation, nullptr, afterLate};
            if (outcome.late) {
                answer.facts = NoImageFacts(true);
            } else if (outcome.value) {
                answer.facts = std::make_shared<ImageFacts>(std::move(*outcome.value));
            } else {
                answer.facts = NoImageFacts(false);
            }
            inbox->Post(std::move(answer));
        };
    };
    const bool started = fileMetaCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl)
                             .Start(
                                 QelApp::Process::ImagePlace(image.path, image.file),
                                 [&procOps = procOps, &fileOps = fileOps, &cryptoOps = cryptoOps,
                                  &cache = fileMetaCache, info = process->processInfo,
                                  path = image.path, wanted, anySize] {
                                     return ReadImageFacts(procOps, fileOps, cryptoOps, cache,
                                                           *info, path, wanted, anySize);
                                 },
                                 post(false), post(true));
    if (!started) {
        // Its file system has not answered yet: a failed read, at once.
        factsMap[pid] = StoredFacts{process, generation, NoImageFacts(true)};
        waitingMap.erase(pid);
        return false;
    }
    waitingMap[pid] = Waiting{process, generation, wanted};
    return true;
}

void ProControlHandler::HandleFactsAnswer(FactsAnswer& answer) {
    ProcEvaluation evaluation;
    evaluation.process = answer.process;
    {
        std::lock_guard lock(handlerMutex);
        const std::int64_t pid = answer.process->pid;
        const auto stored = processMap.find(pid);
        if (stored == processMap.end() || stored->second != answer.process ||
            answer.process->ImageGeneration() != answer.generation || !answer.facts) {
            return;
        }
        if (answer.afterLate) {
            // Judged as a failed read already; the fingerprint read since still asks trust,
            // whose answer runs the risk check as for any process.
            const auto known = factsMap.find(pid);
            const auto entry = entryMap.find(pid);
            if (known == factsMap.end() || known->second.process != answer.process ||
                known->second.generation != answer.generation || !known->second.facts->late ||
                entry == entryMap.end() || !entry->second || !answer.facts->runningPath ||
                !answer.facts->trustFingerprint ||
                App::Utils::IsFingerprintValid(entry->second->fingerprint)) {
                return;
            }
            const auto& settings = entry->second->settings;
            if (!settings || !settings.settings->trust || !settings.settings->trust->active) return;
            entry->second->fingerprint = *answer.facts->trustFingerprint;
            const auto trust = trustMgr.GetCachedTrust(entry->second->fingerprint);
            if (!trust) {
                trustMgr.RequestTrust(entry->second->fingerprint);
                return;
            }
            CheckRiskCategory(trust->category, settings, entry->second->allowed, evaluation);
        } else {
            const auto waiting = waitingMap.find(pid);
            if (waiting == waitingMap.end() || waiting->second.process != answer.process ||
                waiting->second.generation != answer.generation) {
                return;
            }
            // An answer of an earlier, narrower read leaves the wider one waited for.
            const bool covers =
                (answer.facts->read & waiting->second.facts) == waiting->second.facts;
            factsMap[pid] = StoredFacts{answer.process, answer.generation, answer.facts};
            if (covers) waitingMap.erase(waiting);
            if (!(managerReady && policiesApplied) || !Judge(answer.process, evaluation)) return;
        }
    }
    HandleProcessEvaluation(evaluation);
}

void ProControlHandler::EvaluateProcess(const QelApp::Process::ProcessStaticInfoPtr& process,
                                        ProcEvaluation& evaluation) {
    std::lock_guard lock(handlerMutex);
    evaluation.process = process;
    auto context = Qel::Fql::MakeProcessQueryContext(appManager, logger, procOps, networkOps,
                                                     fileOps, cryptoOps, fileMetaCache);
    // No file is read here: what the rules need of the image comes from its facts.
    context->knownFactsOnly = true;
    const ImageFacts* facts = FactsOf(*process);
    if (facts != nullptr) Prefill(*context, *process, *facts);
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
    } catch (const FileFactsPending&) {
        throw;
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
        AddViolation(FactsOf(*process), evaluation, *control.alert, kTriggerNotInAllowed,
                     enforce ? kActionKill : kActionMonitored, {}, installedSettings);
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
            AddViolation(FactsOf(*process), evaluation, *alert, kTriggerInDisallowed, action,
                         {holder}, forceMonitor ? installedSettings : PCInstalledSettings{});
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
    // Only the running image's own fingerprint, read with its facts: a file put at its path
    // lends it no trust, and a file system that did not answer leaves it without trust.
    const ImageFacts* facts = FactsOf(*process);
    if (facts == nullptr || (facts->read & kFactFingerprint) == 0) {
        throw FileFactsPending(kFactFingerprint);
    }
    if (facts->late || !facts->runningPath || !facts->trustFingerprint) return;
    try {
        entry.fingerprint = *facts->trustFingerprint;
        const auto trust = trustMgr.GetCachedTrust(entry.fingerprint);
        if (!trust) {
            trustMgr.RequestTrust(entry.fingerprint);
            return;
        }
        CheckRiskCategory(trust->category, settings, allowed, evaluation);
    } catch (const std::exception&) {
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
        AddViolation(FactsOf(*evaluation.process), evaluation, *risk->alert, trigger,
                     enforce ? kActionKill : kActionMonitored, {}, settings);
    }
}

}  // namespace Qel::Policy
