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

// Reads on a helper what `wanted` names of the process's running image, through the image
// itself (whatever its path names now), each fact as far as it can be read. The MD5 stops
// where the md5 field's does. A process that has ended before its image was opened is read
// from the file at its path only while that is the file recorded at its exec; else it is
// late, as a file that did not answer.
ImageFacts ReadImageFacts(Framework::HostProcess::IProcOpsInterface& procOps,
                          Framework::HostFile::IFileOpsInterface& fileOps,
                          Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                          QelApp::FileCache::FileMetaCache& cache,
                          const Framework::HostProcess::IProcessPlatformInfo& info,
                          const std::string& path,
                          const std::optional<Framework::HostProcess::ImageFileId>& recorded,
                          unsigned wanted) {
    ImageFacts facts;
    facts.read = wanted | kFactRunningImage;
    std::optional<Framework::HostProcess::RunningImageFile> image;
    try {
        image = procOps.OpenRunningImageByInfo(info, path, recorded);
    } catch (const Framework::HostProcess::FileSystemNotAnsweringError&) {
        facts.late = true;
    } catch (const Framework::HostProcess::ProcessEndedError&) {
        facts.late = true;
        facts.imageGone = true;
    } catch (const std::exception&) {
    }
    if (!image) return facts;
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

void ProControlHandler::ForgetFacts(const QelApp::Process::ProcessStaticInfoPtr& process,
                                    bool ended) {
    factsMap.erase(process.get());
    DropHashWaiter(*process, false);
    DropLateRead(*process);
    const auto waiting = waitingMap.find(process.get());
    if (waiting != waitingMap.end() && ended && managerReady && policiesApplied) {
        // Judged when its read ends; the clocks hold it until then.
        waiting->second.ended = true;
        return;
    }
    DropWaiting(*process);
    clocks.Forget(process.get());
}

void ProControlHandler::StopRead(const Waiting& read) {
    read.dropped->store(true);
    read.marks->cancelled = true;
}

void ProControlHandler::EraseWaiting(std::map<RecordKey, Waiting>::iterator waiting, bool drop) {
    if (drop) StopRead(waiting->second);
    if (waiting->second.ended) clocks.Forget(waiting->first);
    waitingMap.erase(waiting);
}

void ProControlHandler::DropWaiting(const QelApp::Process::ProcessStaticInfo& process) {
    const auto waiting = waitingMap.find(&process);
    if (waiting != waitingMap.end()) EraseWaiting(waiting, true);
}

namespace {

// Whether two images are of one file, unchanged (the same volume, file and stamp): what was
// read of one is the other's.
bool SameImageFile(const std::optional<Framework::HostProcess::ImageFileId>& a,
                   const std::optional<Framework::HostProcess::ImageFileId>& b) {
    return a && b && a->stamp != 0 && a->volume == b->volume && a->file == b->file &&
           a->stamp == b->stamp;
}

}  // namespace

void ProControlHandler::DropLateRead(const QelApp::Process::ProcessStaticInfo& process,
                                     bool unlessItsFile) {
    const auto late = lateReads.find(&process);
    if (late == lateReads.end()) return;
    const Waiting& read = late->second.read;
    if (unlessItsFile && (read.generation == process.ImageGeneration() ||
                          SameImageFile(read.file, process.GetImage().file))) {
        return;
    }
    StopRead(read);
    lateReads.erase(late);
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
    if (Clock::now() - late->second.at < judgementBound) return late->second.reason;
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
    const auto now = Clock::now();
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

bool ProControlHandler::Judge(const QelApp::Process::ProcessStaticInfoPtr& process,
                              ProcEvaluation& evaluation) {
    std::lock_guard lock(handlerMutex);
    // A second round runs on facts found late at once, which need nothing more.
    for (int round = 0; round < 2; ++round) {
        try {
            EvaluateProcess(process, evaluation);
            // Judged: a read still under way for this image answers to nobody.
            DropWaiting(*process);
            const std::uint64_t generation = process->ImageGeneration();
            clocks.Judged(process.get(), generation);
            // Judged on late facts while the read goes on: its facts do not report this again.
            const auto late = lateReads.find(process.get());
            if (late != lateReads.end() && late->second.read.generation == generation) {
                for (const auto& violation : evaluation.violations) {
                    late->second.reported.insert(ViolationKey(*violation));
                }
            }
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
        DropWaiting(*process);
        return false;
    }
    const auto image = process->GetImage();
    const auto waiting = waitingMap.find(key);
    if (waiting != waitingMap.end() && (waiting->second.facts & wanted) == wanted &&
        (waiting->second.generation == generation ||
         SameImageFile(waiting->second.file, image.file))) {
        // The read under way reads this image, or its file run again unchanged (its bound
        // holds for both).
        waiting->second.generation = generation;
        return true;
    }
    const auto late = lateReads.find(key);
    if (late != lateReads.end() && late->second.read.generation != generation &&
        (late->second.read.facts & wanted) == wanted &&
        SameImageFile(late->second.read.file, image.file)) {
        // Its file run again, unchanged, while the read that was late goes on: judged as that
        // read was, and again on its facts when they come.
        late->second.read.generation = generation;
        auto facts = NoImageFacts(true);
        facts->pastBound = late->second.pastBound;
        factsMap[key] = StoredFacts{process, generation, std::move(facts)};
        return false;
    }
    // A new read takes the place of the one under way (of an earlier image, or narrower), and
    // of one going on past a late judgement.
    DropWaiting(*process);
    DropLateRead(*process);
    const std::string file = ImageFileKey(*process);
    const auto marks = std::make_shared<QelApp::FileCache::FileWork::Marks>();
    const auto dropped = std::make_shared<std::atomic<bool>>(false);
    const auto post = [inbox = inbox, process, dropped, marks, file](bool afterLate) {
        return [inbox, process, dropped, marks, file,
                afterLate](QelApp::FileCache::FileWork::Outcome<ImageFacts>& outcome) {
            if (dropped->load()) return;  // nobody waits for it
            FactsAnswer answer{process, nullptr, afterLate, marks, file, outcome.late};
            if (outcome.late) {
                auto facts = NoImageFacts(true);
                facts->pastBound = outcome.pastDeadline;
                answer.facts = std::move(facts);
            } else if (outcome.value) {
                answer.facts = std::make_shared<ImageFacts>(std::move(*outcome.value));
            } else {
                answer.facts = NoImageFacts(false);
            }
            inbox->Post(std::move(answer));
        };
    };
    // Queued or at work, it is answered within the judgement bound of the process's clocks:
    // the work then answers it late, on the work's own clock, and it goes on.
    auto& work = fileMetaCache.Work(QelApp::FileCache::FileWorkUser::ProcessControl);
    const auto now = Clock::now();
    const auto since = clocks.SetOut(key, generation, file, now);
    const auto deadline =
        work.Now() + std::chrono::duration_cast<Clock::duration>(since + judgementBound - now);
    const bool started = work.Start(
        QelApp::Process::ImagePlace(image.path, image.file),
        [&procOps = procOps, &fileOps = fileOps, &cryptoOps = cryptoOps, &cache = fileMetaCache,
         info = process->processInfo, path = image.path, recorded = image.file, wanted] {
            return ReadImageFacts(procOps, fileOps, cryptoOps, cache, *info, path, recorded,
                                  wanted);
        },
        post(false), post(true),
        QelApp::FileCache::FileWork::JobSpec{QelApp::FileCache::FileJobKind::Bounded, marks,
                                             deadline});
    if (!started) {
        // Its file system has not answered yet: a failed read, at once.
        factsMap[key] = StoredFacts{process, generation, NoImageFacts(true)};
        return false;
    }
    waitingMap[key] = Waiting{process, generation, wanted, false, marks, dropped, image.file};
    return true;
}

void ProControlHandler::HandleFactsAnswer(FactsAnswer& answer) {
    ProcEvaluation evaluation;
    evaluation.process = answer.process;
    {
        std::lock_guard lock(handlerMutex);
        const RecordKey key = answer.process.get();
        if (!answer.facts) return;
        // The file gave its facts: whoever runs it next counts from its own start again.
        if (!answer.facts->late && answer.facts->runningPath) clocks.FactsRead(answer.file);
        // An answer is of the image its read is held for now: the one it was set out for, or
        // that file run again unchanged.
        if (answer.afterLate) {
            // Judged already as a read that did not answer: its facts judge the process again
            // if it still runs, and what that judgement reported is not reported again.
            const auto late = lateReads.find(key);
            if (late == lateReads.end() || late->second.read.marks != answer.marks) return;
            const std::uint64_t generation = late->second.read.generation;
            const auto reported = std::move(late->second.reported);
            lateReads.erase(late);
            if (answer.process->ImageGeneration() != generation) return;
            // Read to its end after all: the alerts may read the file again.
            NoteImageFileLate(*answer.process, false, {});
            if (answer.facts->late || !managerReady || !policiesApplied ||
                !IsStored(*answer.process) || HasEnded(*answer.process)) {
                return;
            }
            factsMap[key] = StoredFacts{answer.process, generation, answer.facts};
            if (!Judge(answer.process, evaluation)) return;
            std::erase_if(evaluation.violations, [&](const auto& violation) {
                return reported.count(ViolationKey(*violation)) != 0;
            });
        } else {
            const auto waiting = waitingMap.find(key);
            if (waiting == waitingMap.end() || waiting->second.marks != answer.marks) return;
            const std::uint64_t generation = waiting->second.generation;
            if (answer.process->ImageGeneration() != generation) return;
            // A read of the file that was late keeps the alerts from reading the file.
            NoteImageFileLate(*answer.process, answer.facts->late && !answer.facts->imageGone,
                              LateReason(*answer.facts));
            const bool ended = waiting->second.ended;
            // An answer of an earlier, narrower read leaves the wider one waited for.
            const bool covers =
                (answer.facts->read & waiting->second.facts) == waiting->second.facts;
            auto facts = answer.facts;
            if (ended) {
                // Nothing more can be read of a process that has ended: judged on these.
                auto all = std::make_shared<ImageFacts>(*answer.facts);
                all->read = kEveryFact;
                facts = std::move(all);
            }
            factsMap[key] = StoredFacts{answer.process, generation, std::move(facts)};
            if (covers || ended) {
                // A read answered late goes on for a process that still runs: its judgement
                // below tells what its facts are not to report again.
                if (answer.goesOn && !ended) {
                    DropLateRead(*answer.process);
                    lateReads[key] = LateRead{waiting->second, answer.facts->pastBound, {}};
                }
                EraseWaiting(waiting, answer.goesOn && ended);
            }
            const bool judged =
                managerReady && policiesApplied && Judge(answer.process, evaluation);
            if (ended) factsMap.erase(key);
            if (!judged) return;
        }
    }
    HandleProcessEvaluation(evaluation);
}

static std::string WholeHashKey(const QelApp::Process::ProcessStaticInfo& process) {
    const auto image = process.GetImage();
    if (!image.file) return "record:" + std::to_string(reinterpret_cast<std::uintptr_t>(&process));
    return "image:" + std::to_string(image.file->volume) + ":" + std::to_string(image.file->file) +
           ":" + std::to_string(image.file->stamp);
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
