#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include "agent/commands/fileinfo/fileinfo.h"
#include "agent/fql/processquery.h"
#include "agent/process/processinfo/runningimage.h"
#include "agent/process/procontrol/procontrolalerts.h"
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

// Why facts read late were late, as the alert tells it.
const char* LateReason(const ImageFacts& facts) {
    return facts.pastBound ? kImageReadPastBound : QelApp::FileCache::kFileWorkLate;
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
            violation->lateReason = LateReason(*facts);
        } else if (facts->pathIsImage) {
            violation->imagePath = facts->runningPath;
            violation->imageFacts = std::make_shared<const ImageFacts>(*facts);
            violation->imageFile = evaluation.process->GetImage().file;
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

// Reads on a helper what `wanted` names of the image the read is of, through the image itself
// as a process that joined the read runs it (whatever its path names now), each fact as far as
// it can be read. The MD5 stops where the md5 field's does. Each process is tried in turn: one
// that has ended, or runs another image by now, gives it only as the file at its path while
// that is the file recorded at its exec. Late, as a file that did not answer, when none gives
// it.
ImageFacts ReadImageFacts(Framework::HostProcess::IProcOpsInterface& procOps,
                          Framework::HostFile::IFileOpsInterface& fileOps,
                          Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                          QelApp::FileCache::FileMetaCache& cache, const ImageSources& sources,
                          unsigned wanted) {
    ImageFacts facts;
    facts.read = wanted | kFactRunningImage;
    std::optional<Framework::HostProcess::RunningImageFile> image;
    std::optional<ImageSources::Source> through;
    for (auto& source : sources.Sources()) {
        if (!source.info) continue;
        try {
            image = procOps.OpenRunningImageByInfo(*source.info, source.path, source.recorded);
        } catch (const Framework::HostProcess::FileSystemNotAnsweringError&) {
            // Its file system is every source's.
            facts.late = true;
            facts.imageGone = false;
            break;
        } catch (const Framework::HostProcess::ProcessEndedError&) {
            facts.late = true;
            facts.imageGone = true;
        } catch (const std::exception&) {
        }
        if (image) {
            through = std::move(source);
            facts.late = false;
            facts.imageGone = false;
            break;
        }
    }
    if (!image) return facts;
    const auto& info = *through->info;
    const std::string& path = through->path;
    const std::string& file = image->readPath;
    // A fact whose read fails stays unknown; a read no longer wanted stops them all.
    const auto attempt = [](const auto& read) {
        try {
            read();
        } catch (const Framework::HostFile::FileReadCancelled&) {
            throw;
        } catch (const std::exception&) {
        }
    };
    if ((wanted & kFactFingerprint) != 0) {
        QelApp::FileReqs::FingerprintFilter filter;
        filter.fpMaxSize = kQueryFingerprintMax;
        QelApp::FileReqs::FileQueryInfo read;
        // Whatever was read before a failure is kept.
        attempt([&] {
            QelApp::FileReqs::GetFileFingerprintForQuery(fileOps, cryptoOps, cache, path, file,
                                                         filter, read);
        });
        facts.size = read.size;
        if (read.times) facts.times = *read.times;
        if (read.fingerprint) {
            facts.fingerprint = *read.fingerprint;
            if (App::Utils::IsFingerprintValid(*read.fingerprint)) {
                facts.trustFingerprint = *read.fingerprint;
            }
        }
    }
    if ((wanted & kFactSize) != 0 && (wanted & kFactFingerprint) == 0) {
        attempt([&] { facts.size = fileOps.GetFileSizeBytes(file); });
    }
    if ((wanted & kFactTimes) != 0 && (wanted & kFactFingerprint) == 0) {
        attempt([&] { facts.times = fileOps.GetFileTimes(file); });
    }
    if ((wanted & kFactOwner) != 0) {
        attempt([&] { facts.owner = fileOps.GetFileOwner(file); });
    }
    if ((wanted & kFactVersion) != 0) {
        attempt([&] {
            std::unique_ptr<Framework::HostFile::FileVersionDetails> details;
            QelApp::FileReqs::GetFileVersionForQuery(fileOps, file, details);
            facts.version = std::move(details);
        });
    }
    if ((wanted & kFactSignature) != 0) {
        attempt([&] { facts.signature = fileOps.VerifyFileSignature(file); });
    }
    facts.runningPath = path;
    if (image->atImagePath) {
        facts.pathIsImage = true;
    } else {
        try {
            facts.pathIsImage = procOps.IsRunningImageByInfo(info, path);
        } catch (const std::exception&) {
        }
    }
    return facts;
}

// Trust's fingerprint of the whole running image, of any size; nothing when the process can
// no longer be asked, or when the read failed or was no longer wanted.
std::optional<Fingerprint> HashRunningImage(
    Framework::HostProcess::IProcOpsInterface& procOps,
    Framework::HostFile::IFileOpsInterface& fileOps,
    Framework::Crypto::ICryptoOpsInterface& cryptoOps, QelApp::FileCache::FileMetaCache& cache,
    const Framework::HostProcess::IProcessPlatformInfo& info, const std::string& path,
    const std::optional<Framework::HostProcess::ImageFileId>& recorded) {
    const auto image = procOps.OpenRunningImageByInfo(info, path, recorded);
    if (!image) return std::nullopt;
    QelApp::FileReqs::FingerprintFilter filter;
    filter.fpMaxSize = std::numeric_limits<std::uint64_t>::max();
    QelApp::FileReqs::FileQueryInfo read;
    QelApp::FileReqs::GetFileFingerprintForQuery(fileOps, cryptoOps, cache, path, image->readPath,
                                                 filter, read);
    if (!read.fingerprint || !App::Utils::IsFingerprintValid(*read.fingerprint)) {
        return std::nullopt;
    }
    return *read.fingerprint;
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
        context.fileVersions[path] =
            facts.version ? std::make_unique<Framework::HostFile::FileVersionDetails>(
                                CopyVersionDetails(*facts.version))
                          : nullptr;
    }
    if ((facts.read & kFactSignature) != 0) context.signatures[path] = facts.signature;
}

// The runs of one image file: its volume, file and stamp.
std::string ImageRunKey(const Framework::HostProcess::ImageFileId& file) {
    return "image:" + QelApp::Process::ImageFileIdentity(file) + ":" + std::to_string(file.stamp);
}

}  // namespace

const ImageFacts* ProControlHandler::FactsOf(
    const QelApp::Process::ProcessStaticInfo& process) const {
    const auto stored = factsMap.find(&process);
    if (stored == factsMap.end() || stored->second.generation != process.ImageGeneration()) {
        return nullptr;
    }
    return stored->second.facts.get();
}

bool ProControlHandler::IsStored(const QelApp::Process::ProcessStaticInfo& process) const {
    const auto stored = processMap.find(process.pid);
    return stored != processMap.end() && stored->second.get() == &process;
}

void ProControlHandler::ForgetFacts(const QelApp::Process::ProcessStaticInfoPtr& process) {
    factsMap.erase(process.get());
    DropHashWaiter(*process, false);
    auto* wait = reads.WaitOf(*process);
    // Judged when its read ends, or at its bound; judged already, again on its facts while its
    // verdict still reaches what it started and its file system answers.
    const auto* read = wait != nullptr ? reads.ReadOf(wait->read) : nullptr;
    const bool factsMayCome = read != nullptr && !read->givenUp && clocks.Unsettled(process);
    if (wait != nullptr && wait->generation == process->ImageGeneration() && managerReady &&
        policiesApplied && (!wait->judged || factsMayCome)) {
        wait->ended = true;
    } else {
        reads.Leave(*process);
        wait = nullptr;
    }
    clocks.Ended(process, wait != nullptr);
}

std::string ProControlHandler::ReadKey(const QelApp::Process::ProcessStaticInfo& process) {
    const auto image = process.GetImage();
    if (image.file && image.file->stamp != 0) return ImageRunKey(*image.file);
    return "record:" + std::to_string(reinterpret_cast<std::uintptr_t>(&process)) + ":" +
           std::to_string(process.ImageGeneration());
}

QelApp::Process::ProcessStaticInfoPtr ProControlHandler::ParentOf(
    const QelApp::Process::ProcessStaticInfo& process) {
    if (auto parent = process.Parent()) return parent;
    // Ended before its child was put in the tree: the child is not linked to it.
    if (process.reportedParentPid <= 0 || !process.processInfo) return nullptr;
    auto ended = clocks.EndedProcess(process.reportedParentPid);
    if (!ended || !ended->processInfo) return nullptr;
    try {
        // A process of that pid created after the child, or ended before it, is not its parent.
        if (procOps.IsCreatedAfterParentByInfo(*ended->processInfo, *process.processInfo)) {
            return ended;
        }
    } catch (...) {
    }
    return nullptr;
}
std::string ProControlHandler::ImageFileKey(const QelApp::Process::ProcessStaticInfo& process) {
    const auto image = process.GetImage();
    return image.file ? QelApp::Process::ImageFileIdentity(*image.file) : "path:" + image.path;
}

namespace {

// Late files kept at once; beyond it the oldest marks go (the work still refuses a file
// that holds a stuck job).
constexpr std::size_t kLateFilesKept = 4096;

// What a violation reports: its trigger and its rule. A judgement on facts that came after a
// late one does not report again what that one did.
std::string ViolationKey(const ProcViolation& violation) {
    std::string key = std::to_string(violation.trigger);
    for (const auto& rule : violation.rules) {
        const auto& meta = rule.Policy() ? rule.Policy()->meta : nullptr;
        key += '\n';
        if (meta) key += meta->id + '\n' + meta->versionId + '\n';
        key += rule.Rule().id;
    }
    return key;
}

}  // namespace

std::optional<std::string> ProControlHandler::ImageFileLate(
    const QelApp::Process::ProcessStaticInfo& process) {
    std::lock_guard lock(lateMutex);
    const auto late = lateFiles.find(ImageFileKey(process));
    if (late == lateFiles.end()) return std::nullopt;
    if (Now() - late->second.at < judgementBound) return late->second.reason;
    lateFiles.erase(late);
    return std::nullopt;
}

void ProControlHandler::NoteImageFileLate(const QelApp::Process::ProcessStaticInfo& process,
                                          bool late, const std::string& reason) {
    const std::string key = ImageFileKey(process);
    std::lock_guard lock(lateMutex);
    if (!late) {
        lateFiles.erase(key);
        return;
    }
    const auto now = Now();
    if (lateFiles.size() >= kLateFilesKept) {
        std::erase_if(lateFiles,
                      [&](const auto& mark) { return now - mark.second.at >= judgementBound; });
        while (lateFiles.size() >= kLateFilesKept) {
            lateFiles.erase(std::min_element(
                lateFiles.begin(), lateFiles.end(),
                [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
        }
    }
    lateFiles[key] = LateFile{now, reason};
}

namespace {

// What one read's facts are to a process that waits on it: the read's, but for the path its
// image was read at, which another run of the file (a link elsewhere) may not share.
ImageFactsPtr FactsForWaiter(const ImageFactsPtr& facts,
                             const QelApp::Process::ProcessStaticInfo& process) {
    if (!facts->runningPath || facts->late) return facts;
    const std::string path = process.Path();
    if (*facts->runningPath == path) return facts;
    auto own = std::make_shared<ImageFacts>(*facts);
    own->runningPath = path;
    own->pathIsImage = false;
    return own;
}

}  // namespace

bool ProControlHandler::Judge(const QelApp::Process::ProcessStaticInfoPtr& process,
                              ProcEvaluation& evaluation) {
    std::lock_guard lock(handlerMutex);
    // A second round runs on facts found late at once, which need nothing more.
    for (int round = 0; round < 2; ++round) {
        try {
            EvaluateProcess(process, evaluation);
            const std::uint64_t generation = process->ImageGeneration();
            auto* wait = reads.WaitOf(*process);
            const bool factsToCome =
                wait != nullptr && wait->generation == generation && wait->judged;
            if (factsToCome) {
                // Judged without its facts while its read goes on: they do not report this
                // again.
                for (const auto& violation : evaluation.violations) {
                    wait->reported.insert(ViolationKey(*violation));
                }
            } else if (wait != nullptr) {
                // Judged: a read under way for it answers to nobody.
                reads.Leave(*process);
            }
            clocks.Judged(process, generation);
            // A kill takes what it started unjudged with it; any verdict but one its facts may
            // still change leaves them to their own.
            if (evaluation.kill) evaluation.started = clocks.Started(process);
            if (evaluation.kill || !factsToCome) clocks.Settled(process);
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
    const RecordKey key = process.get();
    const std::uint64_t generation = process->ImageGeneration();
    factsAsked |= wanted;
    wanted |= factsAsked | kFactRunningImage;
    const auto* known = FactsOf(*process);
    if (known != nullptr) wanted |= known->read;
    if (!HasImageFile(*process) || !IsStored(*process)) {
        // Nothing more can be read of it: what was read stands, and the rest is unknown.
        auto facts = known != nullptr ? std::make_shared<ImageFacts>(*known) : NoImageFacts(false);
        facts->read = kEveryFact;
        factsMap[key] = StoredFacts{process, generation, std::move(facts)};
        reads.Leave(*process);
        return false;
    }
    const auto image = process->GetImage();
    const std::string readKey = ReadKey(*process);
    const auto now = Now();
    // Its own bound, whatever read it waits on.
    const auto due = clocks.Due(process).value_or(now + judgementBound);
    // The read of its file under way, whoever set it out: a read of fewer facts judges it
    // first, and a read of the rest follows. One whose job stopped answering is not waited on.
    ImageReads::ReadId read = 0;
    if (const auto* wait = reads.WaitOf(*process); wait != nullptr) {
        const auto* waited = reads.ReadOf(wait->read);
        if (waited != nullptr && !waited->givenUp && waited->key == readKey) read = wait->read;
    }
    if (read == 0) read = reads.Joinable(readKey);
    const bool opened = read == 0;
    if (opened) {
        const auto marks = std::make_shared<QelApp::FileCache::FileWork::Marks>();
        const auto sources = std::make_shared<ImageSources>();
        sources->Add({process->processInfo, image.path, image.file});
        read = reads.Open(readKey, marks, sources);
        const auto post = [inbox = inbox, read,
                           marks](QelApp::FileCache::FileWork::Outcome<ImageFacts>& outcome) {
            FactsAnswer answer{read, marks, nullptr, false, false};
            if (outcome.late) {
                answer.facts = NoImageFacts(true);
                answer.unread = outcome.unread;
                answer.stuck = !outcome.unread;
            } else if (outcome.value) {
                answer.facts = std::make_shared<ImageFacts>(std::move(*outcome.value));
            } else {
                answer.facts = NoImageFacts(false);
            }
            inbox->Post(std::move(answer));
        };
        // No deadline: each waiter is judged at its own bound, and the read goes on.
        const bool started =
            fileMetaCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl)
                .Start(
                    QelApp::Process::ImagePlace(image.path, image.file),
                    [&procOps = procOps, &fileOps = fileOps, &cryptoOps = cryptoOps,
                     &cache = fileMetaCache, sources, wanted] {
                        return ReadImageFacts(procOps, fileOps, cryptoOps, cache, *sources, wanted);
                    },
                    post, post,
                    QelApp::FileCache::FileWork::JobSpec{QelApp::FileCache::FileJobKind::Bounded,
                                                         marks, std::nullopt});
        if (!started) {
            // Its file system has not answered yet: a failed read, at once.
            reads.End(read);
            reads.Leave(*process);
            factsMap[key] = StoredFacts{process, generation, NoImageFacts(true)};
            return false;
        }
    }
    if (const auto* wait = reads.WaitOf(*process);
        (wait == nullptr || wait->read != read || wait->generation != generation)) {
        // Its image may be opened through it too, after those that joined before.
        if (const auto& sources = reads.ReadOf(read)->sources; sources && !opened) {
            sources->Add({process->processInfo, image.path, image.file});
        }
    }
    auto& wait = reads.Join(process, read, generation, due);
    if (!wait.judged && due > now) return true;
    // Its bound has passed (or it was judged so already): judged as a read
    // still going, and again on the facts when they come.
    reads.Judged(*process);
    NoteImageFileLate(*process, true, kImageReadPastBound);
    auto facts = NoImageFacts(true);
    facts->pastBound = true;
    factsMap[key] = StoredFacts{process, generation, std::move(facts)};
    return false;
}

void ProControlHandler::JudgeWithoutFacts(const QelApp::Process::ProcessStaticInfoPtr& process,
                                          bool pastBound,
                                          std::vector<ProcEvaluation>& evaluations) {
    auto* wait = reads.WaitOf(*process);
    if (wait == nullptr || wait->judged) return;
    const bool ended = wait->ended;
    if (!ended && process->ImageGeneration() != wait->generation) {
        // Its exec, not handled yet, judges its new image.
        reads.Leave(*process);
        return;
    }
    reads.Judged(*process);
    NoteImageFileLate(*process, true,
                      pastBound ? kImageReadPastBound : QelApp::FileCache::kFileWorkLate);
    auto facts = NoImageFacts(true);
    facts->pastBound = pastBound;
    factsMap[process.get()] = StoredFacts{process, process->ImageGeneration(), std::move(facts)};
    ProcEvaluation evaluation;
    evaluation.process = process;
    const bool judged = managerReady && policiesApplied && Judge(process, evaluation);
    if (ended) {
        factsMap.erase(process.get());
        // An ended process waits on only while its verdict still reaches what it started, and
        // not on a file system that stopped answering.
        if (!pastBound || !clocks.Unsettled(process)) {
            reads.Leave(*process);
            clocks.Settled(process);
        }
    }
    if (judged) evaluations.push_back(std::move(evaluation));
}

void ProControlHandler::JudgeDue() {
    std::vector<ProcEvaluation> evaluations;
    {
        std::lock_guard lock(handlerMutex);
        const auto now = Now();
        for (const auto& process : reads.Due(now)) {
            JudgeWithoutFacts(process, true, evaluations);
        }
        clocks.Prune([this](const QelApp::Process::ProcessStaticInfoPtr& process) {
            return reads.WaitOf(*process) != nullptr;
        });
    }
    HandleProcessEvaluations(evaluations);
}

void ProControlHandler::HandleFactsAnswer(FactsAnswer& answer) {
    std::vector<ProcEvaluation> evaluations;
    {
        std::lock_guard lock(handlerMutex);
        const auto* read = reads.ReadOf(answer.read);
        // Nobody waits on it any more.
        if (read == nullptr || read->marks != answer.marks || !answer.facts) return;
        if (answer.stuck) {
            // Its file system did not answer: nobody else waits on it, and its waiters are
            // judged without its facts now, and again on them if it returns.
            reads.GiveUp(answer.read);
            const auto waiters = read->waiters;
            for (const auto* waiter : waiters) {
                const auto* wait = reads.WaitOf(*waiter);
                if (wait == nullptr) continue;
                const auto process = wait->process;
                if (wait->judged && wait->ended) {
                    // Its verdict stands: nothing is held for an ended process on a file
                    // system that does not answer.
                    reads.Leave(*process);
                    clocks.Settled(process);
                    continue;
                }
                JudgeWithoutFacts(process, false, evaluations);
            }
        } else {
            const auto& facts = answer.facts;
            // Read to its end: every waiter is judged on its facts. Dropped unread, or ended
            // without facts: one not judged yet is judged without them, and nothing goes on.
            for (auto& wait : reads.End(answer.read)) {
                const auto& process = wait.process;
                if (process->ImageGeneration() != wait.generation) continue;
                const bool factsCame = !facts->late && !answer.unread;
                if (wait.judged && !factsCame) {
                    clocks.Settled(process);  // its verdict stands
                    continue;
                }
                // A read of the file that was late keeps the alerts from reading the file.
                NoteImageFileLate(*process, facts->late && !facts->imageGone, LateReason(*facts));
                if (wait.judged && (wait.ended || !IsStored(*process) || HasEnded(*process)) &&
                    !clocks.Unsettled(process)) {
                    continue;  // judged once already, with nothing left to act on
                }
                auto own = FactsForWaiter(facts, *process);
                if (wait.ended) {
                    // Nothing more can be read of a process that has ended: judged on these.
                    auto all = std::make_shared<ImageFacts>(*own);
                    all->read = kEveryFact;
                    own = std::move(all);
                }
                factsMap[process.get()] = StoredFacts{process, wait.generation, std::move(own)};
                ProcEvaluation evaluation;
                evaluation.process = process;
                const bool judged = managerReady && policiesApplied && Judge(process, evaluation);
                if (wait.ended) factsMap.erase(process.get());
                clocks.Settled(process);
                if (!judged) continue;
                // What the judgement without its facts reported is not reported again.
                std::erase_if(evaluation.violations, [&](const auto& violation) {
                    return wait.reported.count(ViolationKey(*violation)) != 0;
                });
                evaluations.push_back(std::move(evaluation));
            }
        }
    }
    HandleProcessEvaluations(evaluations);
}

static std::string WholeHashKey(const QelApp::Process::ProcessStaticInfo& process) {
    const auto image = process.GetImage();
    if (!image.file) return "record:" + std::to_string(reinterpret_cast<std::uintptr_t>(&process));
    return ImageRunKey(*image.file);
}

void ProControlHandler::HashWholeImage(const QelApp::Process::ProcessStaticInfoPtr& process) {
    if (!IsStored(*process) || !HasImageFile(*process)) return;
    const std::string key = WholeHashKey(*process);
    const std::uint64_t generation = process->ImageGeneration();
    auto& hash = wholeHashes[key];
    for (const auto& [waiter, of] : hash.waiters) {
        if (waiter == process && of == generation) return;
    }
    hash.waiters.emplace_back(process, generation);
    if (hash.marks) return;  // under way
    hash.marks = std::make_shared<QelApp::FileCache::FileWork::Marks>();
    const auto image = process->GetImage();
    const auto post =
        [inbox = inbox, key,
         marks = std::shared_ptr<const QelApp::FileCache::FileWork::Marks>(hash.marks)](
            QelApp::FileCache::FileWork::Outcome<std::optional<Fingerprint>>& outcome) {
            HashAnswer answer{key, marks, std::nullopt};
            if (outcome.value) answer.fingerprint = *outcome.value;
            inbox->Post(std::move(answer));
        };
    const bool started =
        fileMetaCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl)
            .Start(
                QelApp::Process::ImagePlace(image.path, image.file),
                [&procOps = procOps, &fileOps = fileOps, &cryptoOps = cryptoOps,
                 &cache = fileMetaCache, info = process->processInfo, path = image.path,
                 recorded = image.file] {
                    return HashRunningImage(procOps, fileOps, cryptoOps, cache, *info, path,
                                            recorded);
                },
                post, post,
                QelApp::FileCache::FileWork::JobSpec{QelApp::FileCache::FileJobKind::Whole,
                                                     hash.marks, std::nullopt});
    // Its file system does not answer: no trust is asked.
    if (!started) wholeHashes.erase(key);
}

void ProControlHandler::DropHashWaiter(const QelApp::Process::ProcessStaticInfo& process,
                                       bool earlierOnly) {
    const std::uint64_t generation = process.ImageGeneration();
    for (auto hash = wholeHashes.begin(); hash != wholeHashes.end();) {
        auto& waiters = hash->second.waiters;
        std::erase_if(waiters, [&](const auto& waiter) {
            return waiter.first.get() == &process && (!earlierOnly || waiter.second != generation);
        });
        if (!waiters.empty()) {
            ++hash;
            continue;
        }
        // Nobody waits: the read stops at its next piece.
        if (hash->second.marks) hash->second.marks->cancelled = true;
        hash = wholeHashes.erase(hash);
    }
}

void ProControlHandler::HandleHashAnswer(HashAnswer& answer) {
    std::vector<ProcEvaluation> evaluations;
    {
        std::lock_guard lock(handlerMutex);
        const auto hash = wholeHashes.find(answer.key);
        if (hash == wholeHashes.end() || hash->second.marks != answer.marks) return;
        const auto waiters = std::move(hash->second.waiters);
        wholeHashes.erase(hash);
        if (!answer.fingerprint) return;
        for (const auto& [process, generation] : waiters) {
            if (!IsStored(*process) || process->ImageGeneration() != generation) continue;
            // Kept with the image's facts: a later judgement of it needs no hash again.
            const auto stored = factsMap.find(process.get());
            if (stored != factsMap.end() && stored->second.generation == generation) {
                auto facts = std::make_shared<ImageFacts>(*stored->second.facts);
                facts->trustFingerprint = *answer.fingerprint;
                stored->second.facts = std::move(facts);
            }
            const auto entry = entryMap.find(process->pid);
            if (entry == entryMap.end() || !entry->second ||
                App::Utils::IsFingerprintValid(entry->second->fingerprint)) {
                continue;
            }
            CollectEvaluation(process, evaluations, [&](ProcEvaluation& evaluation) {
                TrustFingerprint(process, *entry->second, *answer.fingerprint, evaluation);
            });
        }
    }
    HandleProcessEvaluations(evaluations);
}

void ProControlHandler::TrustFingerprint(const QelApp::Process::ProcessStaticInfoPtr& process,
                                         ProcRuleEvalEntry& entry, const Fingerprint& print,
                                         ProcEvaluation& evaluation) {
    evaluation.process = process;
    entry.fingerprint = print;
    const auto trust = trustMgr.GetCachedTrust(entry.fingerprint);
    if (!trust) {
        trustMgr.RequestTrust(entry.fingerprint);
        return;
    }
    CheckRiskCategory(trust->category, entry.settings, entry.allowed, evaluation);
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

    // The entries are of stored processes: one that has ended leaves its pid's alone.
    const bool stored = IsStored(*process);
    bool allowed = false;
    if (settings && settings->allowed && settings->allowed->active) {
        if (CheckAllowedRules(*context, process, allowed, evaluation)) {
            if (stored) entryMap.erase(process->pid);
            return;
        }
    }
    if (settings && settings->disallowed && settings->disallowed->active) {
        CheckDisallowedRules(*context, process, evaluation);
    }
    entry->allowed = allowed;
    CheckProcessTrust(process, allowed, installedSettings, evaluation, *entry);
    if (stored) entryMap[process->pid] = std::move(entry);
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
    if (facts->late || !facts->runningPath) return;
    if (!facts->trustFingerprint) {
        // Larger than the md5 field reads: hashed whole on a job of its own, not waited for.
        if (facts->size > kQueryFingerprintMax) HashWholeImage(process);
        return;
    }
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
