#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/fql/processquerycontext.h"
#include "agent/policy/policyrecords/policyinfo.h"
#include "agent/process/processmgr/processmgrnotification.h"
#include "agent/process/procontrol/imagereads.h"
#include "agent/process/procontrol/judgementclocks.h"
#include "agent/process/procontrol/procontrolalerts.h"
#include "agent/process/procontrol/procontroltypes.h"
#include "agent/process/trust/trustmgr.h"
#include "agent/process/trust/trustobserverinterface.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/file/ifileopsinterface.h"
#include "framework/network/inetworkopsinterface.h"
#include "framework/process/iprocopsinterface.h"
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/logger/iapploggerinterface.h"
#include "framework_app/qelwebservices/qelwebservices.h"

namespace Qel::Policy {

// What was read of one process image, for one image of one process, through the running
// image itself (never through what its path names now): the file fields and the trust step
// read it instead of the file. Late when its file system did not answer in time: every file
// field then fails to match and no fingerprint is known.
struct ImageFacts {
    unsigned read = 0;  // Qel::Fql::FileFact bits asked for
    bool late = false;
    // Late as the judgement bound passed while the file was still being read; the read goes on.
    bool pastBound = false;
    // Late as the process had ended and the file at its path was not the one it ran (or
    // none was recorded): judged as a read that did not answer, though its file system did.
    bool imageGone = false;
    std::optional<std::string> runningPath;  // the image path, when its running image was read
    // The file at the path was still the running image once its facts were read: the alert
    // may describe it.
    bool pathIsImage = false;
    std::optional<Framework::Crypto::Fingerprint> fingerprint;  // as the md5 field reads it
    // The whole image's, when the md5 field's bounded read reached its end; a larger image
    // is hashed for trust on a job of its own.
    std::optional<Framework::Crypto::Fingerprint> trustFingerprint;
    std::int64_t size = -1;
    std::optional<Framework::HostFile::FileTimes> times;
    std::optional<Framework::Platfrom::UserInfo> owner;
    std::shared_ptr<const Framework::HostFile::FileVersionDetails> version;
    std::optional<Framework::HostFile::SignatureStatus> signature;
};

using ImageFactsPtr = std::shared_ptr<const ImageFacts>;

// Every process is judged within this long of its own moment (JudgementClocks): when it was
// first heard of (its notification comes within the event bound of its exec), kept across its
// execs until an image of it is judged. A facts read that has not ended by then, queued or at
// work, counts for it as a read that did not answer. The read goes on, and its facts judge
// the process again when they come.
constexpr std::chrono::milliseconds kJudgementBound = std::chrono::seconds(60);

// How long the agent's stop gives the alerts decided before it, their files' reads and posts
// in all.
constexpr std::chrono::milliseconds kAlertsStopBound = std::chrono::seconds(5);

// How long the agent's stop waits for a kill under way: a kill halts its processes within its
// deadline (5 seconds), then kills them.
constexpr std::chrono::milliseconds kKillsStopBound = std::chrono::seconds(10);

// Process control: holds the installed rules and settings, evaluates every
// process the process manager reports (and again when the trust of its image
// arrives), kills violators with their children (and with what they started before
// they were judged, also once they have ended) and posts one alert per
// violating process. Three threads run from construction on: violation
// results, trust-pending evaluation and pending process requests.
// No file is read on these threads: a judgement that needs a fact of a process image not
// read yet parks the process, reads the facts on process control's file work, and judges
// it again when they come, also when the process has ended meanwhile (it is reported, with
// nothing left to kill); every other process is judged meanwhile. The runs of one file share
// one read (ImageReads). Only a complete judgement kills or alerts; it comes within the
// judgement bound of each process. A read still going then judges the process again once it
// ends, if it still runs: what it then breaks that the first judgement did not report is
// killed and reported. Trust's hash of an image larger than
// the md5 field reads is a job of its own, which no judgement waits for; its answer runs the
// risk check, as a trust answer does.
// An alert's file is described from what its judgement read, and what that lacks is read on
// file work, in a job that waits its turn at most the stall bound: no alert waits on another
// program's file, nor long on its own file system's other reads.
class ProControlHandler : public Qel::Process::ProcessMgrNotificationInterface,
                          public Qel::Trust::TrustObserverInterface {
public:
    ProControlHandler(App::Utils::AppManager& appManager, App::Utils::IAppLoggerInterface& logger,
                      Framework::HostProcess::IProcOpsInterface& procOps,
                      Framework::HostNet::INetworkOpsInterface& networkOps,
                      Framework::HostFile::IFileOpsInterface& fileOps,
                      Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                      QelApp::FileCache::FileMetaCache& fileMetaCache,
                      Qel::Trust::TrustMgr& trustMgr, Qel::WebServices::QelWebServices& webServices,
                      std::chrono::milliseconds judgementBound = kJudgementBound,
                      std::function<std::chrono::steady_clock::time_point()> clock = nullptr);
    // Stops as Stop does, then waits until the threads have left.
    ~ProControlHandler() override;
    ProControlHandler(const ProControlHandler&) = delete;
    ProControlHandler& operator=(const ProControlHandler&) = delete;

    // Queue only: safe with the process manager's tree lock held.
    void OnProcessNotification(std::unique_ptr<Qel::Process::ProcMgrRequest> request) override;
    void OnTrustUpdate(const QelApp::Trust::TrustMap& changes) override;

    // Installs the active rules of the rules policies and the settings policy
    // (may be empty: every control inactive), then evaluates every stored
    // process. Throws before installing anything when the allowed control
    // enforces without allow rules, when a policy holds another configuration,
    // or (wait set) with App::Utils::AppExitRequestException when the agent
    // stops before the initial process collection is done.
    void ApplyProcControlPolicies(const std::vector<PolicyInfoPtr>& rulesPolicies,
                                  const PolicyInfoPtr& settingsPolicy, bool wait);

    // Kills when the evaluation says so and queues its violations for the alert.
    void HandleProcessEvaluation(ProcEvaluation& evaluation);

    // The agent's stop: the threads are told to leave (not waited for), a kill under way is
    // waited for (at most kKillsStopBound), and the alerts decided so far are posted within
    // `bound` in all, each with its file described as far as it is by
    // then (reads still waiting are given up shortly before the bound); each alert not posted
    // by then (the server does not answer, or refuses) is logged, one line with its process and
    // rules. Nothing is judged or posted after it. A call while another is under way (a signal
    // during the service's stop, two threads) waits until that one has posted or logged every
    // alert, by that one's deadline (at most its bound again for the log lines); later calls
    // return at once.
    void Stop(std::chrono::milliseconds bound = kAlertsStopBound);

    // For tests whose clock moves when they say: judges what is due now, as the requests
    // thread does at each pass; waits until the notifications, answers and alerts queued
    // have been handled (false after the bound); what is held for processes and reads.
    void JudgeDueNow();
    bool WaitIdle(std::chrono::milliseconds bound);
    struct Held {
        std::size_t processes = 0;  // stored, and the clocks of those that ended
        std::size_t reads = 0;
        std::size_t waits = 0;
        std::size_t facts = 0;
    };
    Held HeldNow();

private:
    using AllowList = std::vector<PCAllowRuleHolder>;
    using DisallowList = std::vector<PCDisallowRuleHolder>;

    void StartThreads();
    std::optional<std::chrono::seconds> PendingProcessRequestsPass();
    std::optional<std::chrono::seconds> TrustPendingEvaluationPass();
    std::optional<std::chrono::seconds> ViolationResultsPass();
    bool KeepRunning() const;

    using Clock = std::chrono::steady_clock;
    Clock::time_point Now() const { return clock ? clock() : Clock::now(); }
    void HandleNotification(Qel::Process::ProcMgrRequest& request, Clock::time_point heardAt);
    void EvaluateProcessRequest(const QelApp::Process::ProcessStaticInfoPtr& process,
                                Clock::time_point heardAt);
    void DropProcessEvaluation(const QelApp::Process::ProcessStaticInfoPtr& process);
    void EvaluateAllProcesses();
    // A stored process that has ended (killed by an earlier judgement, and its exit
    // not yet heard of) breaks no rule any more; false when that cannot be told.
    bool HasEnded(const QelApp::Process::ProcessStaticInfo& process);
    // Runs one evaluation of the process and keeps it; a failure is logged and
    // leaves the process out.
    void CollectEvaluation(const QelApp::Process::ProcessStaticInfoPtr& process,
                           std::vector<ProcEvaluation>& evaluations,
                           const std::function<void(ProcEvaluation&)>& evaluate);
    // In order, until the agent stops; one that fails does not stop the rest.
    void HandleProcessEvaluations(std::vector<ProcEvaluation>& evaluations);

    // One judgement of a process; false when it is parked until facts of its image come.
    // The handler lock is held.
    bool Judge(const QelApp::Process::ProcessStaticInfoPtr& process, ProcEvaluation& evaluation);
    // Waits for the facts of the process's image on the read of its file under way, else
    // sets one out; false when they cannot be read now (its file system does not answer, the
    // process has ended, or its bound has passed): the process then has late, or no, facts.
    bool ReadFacts(const QelApp::Process::ProcessStaticInfoPtr& process, unsigned facts);
    // The read of the process's image that the runs of its file share: its volume, file and
    // stamp; without a stamp, a read of this image of this process alone.
    static std::string ReadKey(const QelApp::Process::ProcessStaticInfo& process);
    // The parent that started a process heard of: its linked parent, else an ended process of
    // its reported parent's pid that still ran when it was created.
    QelApp::Process::ProcessStaticInfoPtr ParentOf(
        const QelApp::Process::ProcessStaticInfo& process);
    // Judges the processes whose wait passed its bound as reads that did not answer; they wait
    // on for the facts, but for ended ones.
    void JudgeDue();
    // The facts read for the process's current image; null when none.
    const ImageFacts* FactsOf(const QelApp::Process::ProcessStaticInfo& process) const;
    // The file of a process's image as the work and the clocks know it: its volume and file as
    // read at its exec, else its path.
    static std::string ImageFileKey(const QelApp::Process::ProcessStaticInfo& process);
    // Why a facts read of the file of the process's image was late (it did not answer, or was
    // still being read at the bound), while none of it has ended since (within the judgement
    // bound): its alert does not read it again. Nothing when it was not.
    std::optional<std::string> ImageFileLate(const QelApp::Process::ProcessStaticInfo& process);
    void NoteImageFileLate(const QelApp::Process::ProcessStaticInfo& process, bool late,
                           const std::string& reason);
    struct FactsAnswer {
        ImageReads::ReadId read = 0;
        std::shared_ptr<const QelApp::FileCache::FileWork::Marks> marks;  // of the read
        ImageFactsPtr facts;
        // Its job stopped answering and goes on: the waiters are judged without its facts.
        bool stuck = false;
        // Dropped from its queue unread: nothing goes on.
        bool unread = false;
    };
    void HandleFactsAnswer(FactsAnswer& answer);
    // Judges a waiter of a read without its facts (late for `reason`); it waits on for them
    // unless it has ended.
    void JudgeWithoutFacts(const QelApp::Process::ProcessStaticInfoPtr& process, bool pastBound,
                           std::vector<ProcEvaluation>& evaluations);
    // Whether the record is the stored process of its pid (it has not ended).
    bool IsStored(const QelApp::Process::ProcessStaticInfo& process) const;
    // The process has ended: forgets what was read or asked for its image; a read under way
    // for it is still judged when it answers, or at its bound.
    void ForgetFacts(const QelApp::Process::ProcessStaticInfoPtr& process);

    // Trust's hash of the whole image of a process whose image the md5 field does not read
    // to its end: one job per image, whoever waits for it; it stops once nobody does.
    void HashWholeImage(const QelApp::Process::ProcessStaticInfoPtr& process);
    // Takes the process (or only its images before the current one) off the hashes it waits for.
    void DropHashWaiter(const QelApp::Process::ProcessStaticInfo& process, bool earlierOnly);
    struct HashAnswer {
        std::string key;
        std::shared_ptr<const QelApp::FileCache::FileWork::Marks> marks;
        std::optional<Framework::Crypto::Fingerprint> fingerprint;
    };
    void HandleHashAnswer(HashAnswer& answer);
    // Sets the entry's fingerprint and runs the risk check when trust is known, else asks it.
    void TrustFingerprint(const QelApp::Process::ProcessStaticInfoPtr& process,
                          ProcRuleEvalEntry& entry, const Framework::Crypto::Fingerprint& print,
                          ProcEvaluation& evaluation);

    // Evaluation; the handler lock is held. Throws Qel::Fql::FileFactsPending when a fact of
    // the image is needed that has not been read.
    void EvaluateProcess(const QelApp::Process::ProcessStaticInfoPtr& process,
                         ProcEvaluation& evaluation);
    // True on an always-allow match.
    bool CheckAllowedRules(Qel::Fql::ProcessQueryContext& context,
                           const QelApp::Process::ProcessStaticInfoPtr& process, bool& allowed,
                           ProcEvaluation& evaluation);
    void CheckDisallowedRules(Qel::Fql::ProcessQueryContext& context,
                              const QelApp::Process::ProcessStaticInfoPtr& process,
                              ProcEvaluation& evaluation);
    void CheckProcessTrust(const QelApp::Process::ProcessStaticInfoPtr& process, bool allowed,
                           const PCInstalledSettings& settings, ProcEvaluation& evaluation,
                           ProcRuleEvalEntry& entry);
    void CheckRiskCategory(std::int32_t category, const PCInstalledSettings& settings, bool allowed,
                           ProcEvaluation& evaluation);
    void AddRiskViolation(const PCRiskSettings* risk, ProcViolationTrigger trigger,
                          const PCInstalledSettings& settings, bool allowed,
                          ProcEvaluation& evaluation);
    // A rule whose evaluation fails does not match (one WARNING per rule and install); one
    // that needs a file fact not read yet passes Qel::Fql::FileFactsPending on.
    bool RuleMatches(Qel::Fql::ProcessQueryContext& context, const PCRuleHolder& holder,
                     const QelApp::Process::ProcessStaticInfoPtr& process);

    // An alert decided, on its way to the server: its file is described (without a read, or by
    // a read on file work that answers it), then it is posted.
    struct PendingAlert {
        ProcViolationQueueEntry entry;
        bool planned = false;
        AlertFilePlan plan;
        std::shared_ptr<QelApp::FileCache::FileWork::Marks> marks;  // of its file's read
        std::shared_ptr<std::atomic<bool>> begun;                   // that read had its turn
        bool described = false;
        Poco::JSON::Object::Ptr file;  // null: no file listed
        bool posting = false;          // a thread posts it now
        bool logged = false;           // logged as not posted at the stop
    };
    using PendingAlertPtr = std::shared_ptr<PendingAlert>;
    // The alerts decided, in that order, until posted; shared with the reads of their files,
    // which may answer after the handler is gone.
    struct AlertsOut {
        std::mutex mutex;
        std::condition_variable cv;
        std::list<PendingAlertPtr> alerts;
        bool stopped = false;  // the stop is over: nothing more is posted

        // The first alert described and not being posted whose process has no earlier alert
        // still to post; null when none.
        PendingAlertPtr NextLocked() const;
        void Described(const PendingAlertPtr& alert, Poco::JSON::Object::Ptr file);
    };
    ProcControlAlertOps AlertOps();
    // Plans the file of every alert not planned yet, and starts the reads they need.
    void DescribeAlerts();
    // Posts the alerts described, in order but for those whose process has an earlier one still
    // to post, while `keepGoing`.
    void PostAlerts(const std::function<bool()>& keepGoing);
    // Posts one alert; false when it could not be.
    bool PostAlert(const PendingAlert& alert);
    void LogNotPosted(const PendingAlert& alert) noexcept;

    App::Utils::AppManager& appManager;
    App::Utils::IAppLoggerInterface& logger;
    Framework::HostProcess::IProcOpsInterface& procOps;
    Framework::HostNet::INetworkOpsInterface& networkOps;
    Framework::HostFile::IFileOpsInterface& fileOps;
    Framework::Crypto::ICryptoOpsInterface& cryptoOps;
    QelApp::FileCache::FileMetaCache& fileMetaCache;
    Qel::Trust::TrustMgr& trustMgr;
    Qel::WebServices::QelWebServices& webServices;
    const std::chrono::milliseconds judgementBound;
    const std::function<Clock::time_point()> clock;

    // The handler lock: installed state, stored processes and entries.
    std::recursive_mutex handlerMutex;
    bool managerReady = false;
    AllowList alwaysAllowList;
    AllowList allowedList;
    DisallowList disallowList;
    PCInstalledSettings installedSettings;
    bool policiesApplied = false;
    std::map<std::int64_t, QelApp::Process::ProcessStaticInfoPtr> processMap;
    std::map<std::int64_t, ProcRuleEvalEntryPtr> entryMap;
    // The image generation of each stored process that a notification has had judged.
    std::map<std::int64_t, std::uint64_t> judgedImages;
    std::set<const PCRule*> warnedRules;  // since the last install

    // Facts read for processes, by record; each holds the record and the image generation it
    // is of, so that an exec, an exit or a reused pid leaves nothing of an earlier image.
    struct StoredFacts {
        QelApp::Process::ProcessStaticInfoPtr process;
        std::uint64_t generation = 0;
        ImageFactsPtr facts;
    };
    using RecordKey = const QelApp::Process::ProcessStaticInfo*;
    std::map<RecordKey, StoredFacts> factsMap;
    // The facts reads under way and the processes that wait on them; a wait judged without
    // its facts holds what that judgement reported (by ViolationKey), not reported again.
    ImageReads reads;
    // When each judgement counts from.
    JudgementClocks clocks;
    // Facts any judgement asked for since the last install: each read takes them all.
    unsigned factsAsked = 0;

    // Whole-image hashes under way, by image, with the images of processes that wait.
    struct WholeHash {
        std::shared_ptr<QelApp::FileCache::FileWork::Marks> marks;
        std::vector<std::pair<QelApp::Process::ProcessStaticInfoPtr, std::uint64_t>> waiters;
    };
    std::map<std::string, WholeHash> wholeHashes;

    // The notification queue and the facts that file work answers; shared with the jobs,
    // which may answer after the handler is gone.
    struct Inbox {
        std::mutex mutex;
        std::condition_variable cv;
        struct Heard {
            std::unique_ptr<Qel::Process::ProcMgrRequest> request;
            std::chrono::steady_clock::time_point at;
        };
        std::list<Heard> requests;
        std::list<FactsAnswer> answers;
        std::list<HashAnswer> hashes;
        bool handling = false;  // a pass handles what it took
        std::condition_variable idle;

        void Post(FactsAnswer answer) {
            {
                std::lock_guard lock(mutex);
                answers.push_back(std::move(answer));
            }
            cv.notify_one();
        }
        void Post(HashAnswer answer) {
            {
                std::lock_guard lock(mutex);
                hashes.push_back(std::move(answer));
            }
            cv.notify_one();
        }
    };
    std::shared_ptr<Inbox> inbox;

    // Image files (by volume and file, else by path) whose facts read was late, with when and
    // why; read by the alerts' thread.
    std::mutex lateMutex;
    struct LateFile {
        Clock::time_point at;
        std::string reason;
    };
    std::map<std::string, LateFile> lateFiles;

    std::mutex trustMutex;
    std::condition_variable trustCv;
    QelApp::Trust::TrustMap trustQueue;

    std::shared_ptr<AlertsOut> alertsOut;
    std::atomic<bool> stopCalled{false};
    // The first stop's deadline, bound and end, which every later call waits for.
    std::mutex stopMutex;
    std::condition_variable stopCv;
    Clock::time_point stopDeadline;
    Clock::duration stopBound{};
    bool stopDone = false;
    // Posts at the stop, whatever the alerts thread does meanwhile.
    std::thread stopPoster;

    std::atomic<bool> stopping{false};
    // Kills (with their alerts' queueing) under way; none starts once the agent stops.
    std::mutex actingMutex;
    std::condition_variable actingCv;
    int acting = 0;
    std::vector<std::shared_ptr<const std::atomic<bool>>> threadsExited;
};

}  // namespace Qel::Policy
