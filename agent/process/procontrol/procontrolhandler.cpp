/*
 * Judges processes against the installed process control policies and acts on violations through
 * three worker threads that share queues, each guarded by its own mutex. Process notifications and
 * facts and hash answers land in an inbox that the requests pass drains; that pass judges each
 * process and hands the resulting evaluations to HandleProcessEvaluation. Trust updates go through
 * trustQueue to the trust pass, which rechecks stored entries by fingerprint. An evaluation with
 * violations becomes a pending alert, which the results pass describes and then posts, one at a
 * time per process. ApplyProcControlPolicies installs rules and judges every known process again,
 * and Stop winds all of this down within a bound.
 */
#include "agent/process/procontrol/procontrolhandler.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "agent/fql/processquery.h"
#include "agent/process/procontrol/procontrolalerts.h"
#include "framework_app/appmanager/effectgate.h"
#include "framework_app/appmanager/workerthread.h"
#include "framework_app/records/sharedrecords.h"
#include "framework_app/webservices/appwebservices.h"

namespace Qel::Policy {

namespace {

using Qel::Process::ProcMgrRequest;

// Longest time a pass sleeps waiting for work. The requests pass may wake sooner when a judgement
// falls due.
constexpr auto kQueueWait = std::chrono::seconds(2);
// Tag passed with every warning and error this handler logs.
const std::string kProcControlTag = "PROC_CONTROL_POLICY";

// Pulls the process record out of the three request kinds that carry one. Any other kind, init
// done for instance, yields nullptr, and callers treat that as nothing to do.
QelApp::Process::ProcessStaticInfoPtr ProcessOf(ProcMgrRequest& request) {
    switch (request.type) {
        case ProcMgrRequest::kPostCreate:
            return static_cast<Qel::Process::ProcMgrPostCreateRequest&>(request).process;
        case ProcMgrRequest::kPostExec:
            return static_cast<Qel::Process::ProcMgrPostExecRequest&>(request).process;
        case ProcMgrRequest::kExit:
            return static_cast<Qel::Process::ProcMgrExitRequest&>(request).process;
        default:
            return nullptr;
    }
}

}  // namespace

// Keeps references to every collaborator, so each must outlive the handler. `bound` is kept as
// judgementBound and also builds `clocks`, and `now` is kept as `clock`.
ProControlHandler::ProControlHandler(
    App::Utils::AppManager& manager, App::Utils::IAppLoggerInterface& appLogger,
    Framework::HostProcess::IProcOpsInterface& processOps,
    Framework::HostNet::INetworkOpsInterface& netOps,
    Framework::HostFile::IFileOpsInterface& fileOperations,
    Framework::Crypto::ICryptoOpsInterface& crypto, QelApp::FileCache::FileMetaCache& cache,
    Qel::Trust::TrustMgr& trust, Qel::WebServices::QelWebServices& rest,
    std::chrono::milliseconds bound, std::function<std::chrono::steady_clock::time_point()> now)
    : appManager(manager),
      logger(appLogger),
      procOps(processOps),
      networkOps(netOps),
      fileOps(fileOperations),
      cryptoOps(crypto),
      fileMetaCache(cache),
      trustMgr(trust),
      webServices(rest),
      judgementBound(bound),
      clock(std::move(now)),
      clocks(bound),
      inbox(std::make_shared<Inbox>()),
      alertsOut(std::make_shared<AlertsOut>()) {
    // Last step of construction: the passes read inbox, alertsOut and the maps at once, so the
    // threads must not start before those members exist.
    StartThreads();
}

// Stop may throw, so the catch still raises `stopping`, which each worker's stopRequested check
// reads. The destructor then waits for every worker and for the stop's poster thread, since all of
// them capture `this`.
ProControlHandler::~ProControlHandler() {
    try {
        Stop();
    } catch (...) {
        // The threads are told to leave all the same.
        stopping = true;
    }
    for (const auto& exited : threadsExited) App::Utils::WaitForWorkerExit(exited);
    // A post it has under way ends within the request's own time-out.
    if (stopPoster.joinable()) stopPoster.join();
}

// Only the first call does the work; later calls, the destructor's included, wait until it
// finishes or until its deadline plus bound passes. The steps run in order: raise `stopping`, wake
// every waiter, let kills under way end within kKillsStopBound, and describe the queued alerts.
// Then it starts a thread to post them, gives file reads until describeBy and posting until the
// deadline, and logs each alert that was left.
void ProControlHandler::Stop(std::chrono::milliseconds bound) {
    {
        std::unique_lock lock(stopMutex);
        if (stopCalled) {
            // The process may end once this returns: not before the stop under way has posted or
            // logged every alert. A log line that never ends does not hold it for good.
            stopCv.wait_until(lock, stopDeadline + stopBound, [&] { return stopDone; });
            return;
        }
        // Set under stopMutex, so exactly one caller goes past this point.
        stopCalled = true;
        // At the latest: once the kills under way are done, the alerts get `bound`.
        stopDeadline = Clock::now() + kKillsStopBound + bound;
        stopBound = bound;
    }
    // However this stop ends, the calls that wait for it go on.
    struct Done {
        ProControlHandler& handler;
        ~Done() {
            {
                std::lock_guard lock(handler.stopMutex);
                handler.stopDone = true;
            }
            handler.stopCv.notify_all();
        }
    } done{*this};
    {
        // Taking every mutex under which a waiter tests `stopping` means no thread can test the
        // flag and then start waiting after the notifies below, which would lose the wake-up.
        std::scoped_lock lock(inbox->mutex, trustMutex, alertsOut->mutex, actingMutex);
        stopping = true;
    }
    inbox->cv.notify_all();
    trustCv.notify_all();
    alertsOut->cv.notify_all();
    // A kill under way ends within its deadline: none is left half done, and its alert is
    // posted with the others.
    {
        std::unique_lock lock(actingMutex);
        // Waits on the `acting` count that HandleProcessEvaluation raises before a kill and lowers
        // after queueing its alert. A kill still running after kKillsStopBound is not waited on
        // further.
        actingCv.wait_for(lock, kKillsStopBound, [&] { return acting == 0; });
    }
    // The earlier of the first call's overall deadline and `bound` from now, so time spent on
    // kills shortens the alert budget. describeBy keeps a fifth of bound, capped at 1 s, for
    // posting: a bound of 5 s leaves reads until the deadline minus 1 s, and a bound of 2 s leaves
    // them until the deadline minus 400 ms.
    const auto deadline = std::min(stopDeadline, Clock::now() + bound);
    // Reads still waiting are given up in time for their alerts to be posted.
    const auto describeBy =
        deadline - std::min<Clock::duration>(bound / 5, std::chrono::seconds(1));

    // The alerts thread may have left already (the running flag is cleared): the stop posts.
    DescribeAlerts();
    auto& out = *alertsOut;
    std::unique_lock lock(out.mutex);
    // out.mutex is held from here on, and the poster thread takes it too, so the poster only
    // proceeds while the waits below release it.
    if (!out.alerts.empty()) {
        try {
            // Loops until the list is stopped or empty. Its keepGoing is always true because
            // KeepRunning is already false during a stop, and PostAlerts itself returns once
            // `stopped` is set.
            stopPoster = std::thread([this, box = alertsOut] {
                std::unique_lock posting(box->mutex);
                while (!box->stopped && !box->alerts.empty()) {
                    // Null while the alerts ahead are undescribed or their process has one
                    // posting. The waits and notifies further down wake it once reads finish or
                    // are given up.
                    if (!box->NextLocked()) {
                        box->cv.wait(posting);  // the stop's end notifies
                        continue;
                    }
                    posting.unlock();
                    PostAlerts([] { return true; });
                    posting.lock();
                }
            });
        } catch (const std::system_error&) {
            // No thread to post: each alert is logged at the bound.
        }
    }
    // Also true when the list is empty.
    const auto allDescribed = [&] {
        return std::all_of(out.alerts.begin(), out.alerts.end(),
                           [](const PendingAlertPtr& alert) { return alert->described; });
    };
    // Waits for the read callbacks (AlertsOut::Described) until describeBy. The wait releases
    // out.mutex, so the poster and Described can run meanwhile.
    out.cv.wait_until(lock, describeBy, allDescribed);
    const auto ops = AlertOps();
    // Any alert still undescribed gets its file entry now, without further waiting; a read that
    // finishes later finds `described` set and its result is dropped.
    for (const auto& alert : out.alerts) {
        if (alert->described) continue;
        // Covers alerts queued after DescribeAlerts ran above, which were never planned.
        if (!alert->planned && alert->entry.record) {
            alert->plan = PlanAlertFile(*alert->entry.record, ops);
        }
        const bool begun = alert->begun && alert->begun->load();
        // `begun` tells whether its read had started: a started read is reported as read at the
        // stop, and one that never started is reported as the file being busy.
        alert->file = KnownAlertFile(alert->plan, begun ? kImageReadAtStop : kImageFileBusy);
        alert->described = true;
        // Sets cancelled on the marks shared with the alert's read.
        if (alert->marks) alert->marks->cancelled = true;
    }
    // Wakes the poster, which can now find described alerts.
    out.cv.notify_all();
    // Posting gets until the deadline; the poster removes each alert once its post returns.
    out.cv.wait_until(lock, deadline, [&] { return out.alerts.empty(); });
    // From here PostAlerts returns at its next check, and the poster loop ends.
    out.stopped = true;
    // What is left was not posted in time; a post under way may still end, unheard of.
    std::vector<PendingAlertPtr> notPosted;
    // `logged` is shared with PostAlerts, so each alert is logged at most once. An alert still
    // posting stays in the list so the poster's remove finds it, and every other alert is erased.
    for (auto it = out.alerts.begin(); it != out.alerts.end();) {
        if (!(*it)->logged) notPosted.push_back(*it);
        (*it)->logged = true;
        it = (*it)->posting ? std::next(it) : out.alerts.erase(it);
    }
    out.cv.notify_all();
    lock.unlock();
    // Logged after unlocking, so slow logging does not hold out.mutex against the poster.
    for (const auto& alert : notPosted) LogNotPosted(*alert);
}

// Each pass waits on its own queue for at most kQueueWait, and stopRequested ties every worker to
// `stopping`. The exit handle of each worker goes to threadsExited, which the destructor waits on.
void ProControlHandler::StartThreads() {
    const auto start = [this](const char* name, const char* description,
                              App::Utils::WorkerPass pass) {
        App::Utils::WorkerThreadSpec spec{name, description};
        spec.waitsInPass = true;
        spec.stopRequested = [this] { return stopping.load(); };
        threadsExited.push_back(App::Utils::StartWorkerThread(
            appManager, std::move(spec), std::move(pass), App::Utils::MakeRealWorkerClock()));
    };
    start("Proc Control Policy Voilation Results Handler",
          "Voilations results/alerts handler for process control policy.",
          [this] { return ViolationResultsPass(); });
    start("Proc Control Policy Trust Pending Evaluation", "Trust Pending Entries evaluation.",
          [this] { return TrustPendingEvaluationPass(); });
    start("Process Control Pending Process Requests Handler", "Pending process reqeusts handlers",
          [this] { return PendingProcessRequestsPass(); });
}

// Requires both that the app runs and that no stop was called. Loops check it between items, so a
// stop cuts a batch short.
bool ProControlHandler::KeepRunning() const {
    return appManager.RunningFlag().load() && !stopping.load();
}

// Runs on the notifying thread and only queues the request with the time it was heard, so a
// judgement's bound counts from arrival, not from handling. Null requests are ignored.
void ProControlHandler::OnProcessNotification(std::unique_ptr<ProcMgrRequest> request) {
    if (!request) return;
    {
        std::lock_guard lock(inbox->mutex);
        inbox->requests.push_back(Inbox::Heard{std::move(request), Now()});
    }
    inbox->cv.notify_one();
}

// A later update for the same fingerprint overwrites one not yet handled, so only the newest trust
// is judged.
void ProControlHandler::OnTrustUpdate(const QelApp::Trust::TrustMap& changes) {
    {
        std::lock_guard lock(trustMutex);
        for (const auto& [fingerprint, trust] : changes) trustQueue[fingerprint] = trust;
    }
    trustCv.notify_one();
}

// One pass of the requests worker: it waits for work or the next due judgement, then takes all
// queued requests, facts answers and hash answers at once and handles them in that order. Due
// waits are judged last. `handling` stays true across the whole pass, so WaitIdle does not report
// idle in the middle of a batch.
std::optional<std::chrono::seconds> ProControlHandler::PendingProcessRequestsPass() {
    std::list<Inbox::Heard> requests;
    std::list<FactsAnswer> answers;
    std::list<HashAnswer> hashes;
    // Woken by the first judgement due, and at least every kQueueWait.
    std::optional<Clock::time_point> due;
    {
        std::lock_guard lock(handlerMutex);
        // NextDue is read under handlerMutex before inbox->mutex is taken; the two are not held
        // together here.
        due = reads.NextDue();
    }
    {
        std::unique_lock lock(inbox->mutex);
        if (stopping) return App::Utils::kNextPassAfterPeriod;
        if (inbox->requests.empty() && inbox->answers.empty() && inbox->hashes.empty()) {
            const auto now = Now();
            auto wait = std::chrono::duration_cast<Clock::duration>(kQueueWait);
            // Example: a judgement due in 300 ms shortens the wait to 300 ms, while one already
            // past clamps it to zero and the pass goes on without waiting.
            if (due) wait = std::clamp<Clock::duration>(*due - now, Clock::duration::zero(), wait);
            // A spurious or early wake only leads to an empty batch.
            if (wait > Clock::duration::zero()) inbox->cv.wait_for(lock, wait);
        }
        // Swapping empties the inbox at once, so producers are blocked only briefly.
        requests.swap(inbox->requests);
        answers.swap(inbox->answers);
        hashes.swap(inbox->hashes);
        inbox->handling = true;
    }
    // Told once the pass is through, whatever way it leaves.
    struct Handled {
        Inbox& inbox;
        ~Handled() {
            {
                std::lock_guard lock(inbox.mutex);
                inbox.handling = false;
            }
            inbox.idle.notify_all();
        }
    } handled{*inbox};
    // Each request is handled on its own: one that throws is logged and the rest go on.
    for (auto& [request, heardAt] : requests) {
        if (!KeepRunning()) break;
        try {
            HandleNotification(*request, heardAt);
        } catch (const std::exception& e) {
            logger.Warning(
                kProcControlTag,
                std::string("Failed to handle a process notification. Error: ") + e.what());
        } catch (...) {
            // The next request is handled all the same.
        }
        // Frees the request now rather than at the end of the pass.
        request.reset();
    }
    // After the requests: an exec heard of in the same pass drops the answer of its earlier
    // image; an exit leaves the process to be judged on it.
    for (auto& answer : answers) {
        if (!KeepRunning()) break;
        try {
            HandleFactsAnswer(answer);
        } catch (const std::exception& e) {
            logger.Warning(
                kProcControlTag,
                std::string("Failed to judge a process on its image. Error: ") + e.what());
        } catch (...) {
            // The next answer is handled all the same.
        }
    }
    // Hash answers are handled after facts answers and before the due judgements.
    for (auto& answer : hashes) {
        if (!KeepRunning()) break;
        try {
            HandleHashAnswer(answer);
        } catch (const std::exception& e) {
            logger.Warning(
                kProcControlTag,
                std::string("Failed to ask the trust of a process image. Error: ") + e.what());
        } catch (...) {
            // The next answer is handled all the same.
        }
    }
    // Last: facts that came in this pass judge their waiters before the bound does.
    if (KeepRunning()) {
        try {
            // Run even when no new item came in, since the wait above is cut short when a
            // judgement falls due.
            JudgeDue();
        } catch (const std::exception& e) {
            logger.Warning(
                kProcControlTag,
                std::string("Failed to judge a process past its bound. Error: ") + e.what());
        } catch (...) {
            // Judged at the next pass.
        }
    }
    return App::Utils::kNextPassAfterPeriod;
}

// Creation and exec are judged alike, and an exit forgets the process. Init done marks the process
// manager ready, which gates judging and the wait in a policy install.
void ProControlHandler::HandleNotification(ProcMgrRequest& request, Clock::time_point heardAt) {
    switch (request.type) {
        case ProcMgrRequest::kPostCreate:
        case ProcMgrRequest::kPostExec:
            if (auto process = ProcessOf(request)) EvaluateProcessRequest(process, heardAt);
            break;
        case ProcMgrRequest::kExit:
            if (auto process = ProcessOf(request)) DropProcessEvaluation(process);
            break;
        case ProcMgrRequest::kInitDone: {
            std::lock_guard lock(handlerMutex);
            managerReady = true;
            break;
        }
        default:
            break;
    }
}

// Skips the process if the same record at the same image generation was already judged. Otherwise,
// under handlerMutex, it records the generation, forgets the facts of another record under the
// pid, starts the judgement clock, clears stale waits and stores the process. A false Judge means
// the process waits on its facts; any other evaluation is acted on outside the lock.
void ProControlHandler::EvaluateProcessRequest(const QelApp::Process::ProcessStaticInfoPtr& process,
                                               Clock::time_point heardAt) {
    ProcEvaluation evaluation;
    evaluation.process = process;
    {
        std::lock_guard lock(handlerMutex);
        // A notification reads the shared record when it is handled: the creation of a
        // process that has exec'd since already sees the new image, and the exec's own
        // notification then has nothing new to judge.
        const std::uint64_t generation = process->ImageGeneration();
        const auto stored = processMap.find(process->pid);
        const auto judged = judgedImages.find(process->pid);
        // Example: a creation handled after the exec reads generation 3 from the shared record;
        // the exec's own notification then also reads 3 for the same record and returns here.
        if (stored != processMap.end() && stored->second == process &&
            judged != judgedImages.end() && judged->second == generation) {
            return;
        }
        judgedImages[process->pid] = generation;
        // Another record under the pid: the process it named has ended.
        if (stored != processMap.end() && stored->second != process) {
            ForgetFacts(stored->second);
        }
        // The bound of its judgement counts from when it was first heard of, an exec before its
        // image was judged included; a parent not judged yet has started it. What the agent
        // runs itself is no process's to take with it.
        auto parent = ParentOf(*process);
        // When the parent is the agent itself, no parent is handed to clocks.
        if (parent && parent->pid == procOps.CurrentProcessId()) parent = nullptr;
        clocks.Heard(process, generation, parent, heardAt);
        DropHashWaiter(*process, true);
        // Another file than the one whose read it waits on: that read is not its any more.
        if (const auto* wait = reads.WaitOf(*process);
            wait != nullptr && wait->generation != generation) {
            const auto* read = reads.ReadOf(wait->read);
            // The wait is kept only while its read exists, has not been given up, and still
            // matches this process's current read key.
            if (read == nullptr || read->givenUp || read->key != ReadKey(*process)) {
                reads.Leave(*process);
            }
        }
        processMap[process->pid] = process;
        // An entry of an earlier evaluation (or of an earlier process with this
        // id) must not be judged again by a trust answer.
        entryMap.erase(process->pid);
        // Before the manager is ready or policies are installed nothing is judged, and the
        // evaluation passed on holds no violations, so no alert is queued.
        if (managerReady && policiesApplied && !Judge(process, evaluation)) return;
    }
    HandleProcessEvaluation(evaluation);
}

// On exit it forgets the facts of this record and of any other record stored under its pid, then
// removes every per-pid entry, so a reused pid starts fresh.
void ProControlHandler::DropProcessEvaluation(
    const QelApp::Process::ProcessStaticInfoPtr& process) {
    std::lock_guard lock(handlerMutex);
    const auto stored = processMap.find(process->pid);
    if (stored != processMap.end() && stored->second != process) ForgetFacts(stored->second);
    ForgetFacts(process);
    processMap.erase(process->pid);
    entryMap.erase(process->pid);
    judgedImages.erase(process->pid);
}

// Builds the rule lists and settings outside the lock, validating as it goes, so a bad policy
// throws before anything installed changes. With `wait`, it blocks until the manager is ready,
// throwing AppExitRequestException if the app stops or a stop is called. It then swaps everything
// in under handlerMutex, works out which file facts the rules read, and judges all known processes
// again.
void ProControlHandler::ApplyProcControlPolicies(const std::vector<PolicyInfoPtr>& rulesPolicies,
                                                 const PolicyInfoPtr& settingsPolicy, bool wait) {
    AllowList alwaysAllow;
    AllowList allowed;
    DisallowList disallow;
    for (const auto& policy : rulesPolicies) {
        if (!policy) continue;
        const auto* rules = dynamic_cast<const PCRulesPolicy*>(policy->config.get());
        if (rules == nullptr) {
            throw std::runtime_error("The process control rules policy holds no rules.");
        }
        for (const auto& rule : rules->rules) {
            // Null, inactive or option-less rules are skipped without a warning.
            if (!rule || !rule->active || !rule->options) continue;
            if (rule->type == kPCRuleDisallow) {
                disallow.emplace_back(*rule, policy);
                continue;
            }
            PCAllowRuleHolder holder(*rule, policy);
            (holder.Options().alwaysAllow ? alwaysAllow : allowed).push_back(std::move(holder));
        }
    }

    PCInstalledSettings settings;
    if (settingsPolicy) {
        settings.settings = dynamic_cast<const PCSettingsPolicy*>(settingsPolicy->config.get());
        if (settings.settings == nullptr) {
            throw std::runtime_error("The process control settings policy holds no settings.");
        }
        settings.policy = settingsPolicy;
        const auto& allowedControl = settings.settings->allowed;
        // Enforced allowed control with no allow rule of either kind is refused, and nothing
        // installed changes.
        if (allowedControl && allowedControl->active &&
            allowedControl->behaviour == kPCBehaviourEnforce && alwaysAllow.empty() &&
            allowed.empty()) {
            throw std::runtime_error(
                "Allowed rules cannot be empty when Process Allowed Control is enabled with "
                "Enforce mode in the Process Control Settings. Add one or more Allowed rules and "
                "retry.");
        }
    }

    if (wait) {
        for (;;) {
            {
                std::lock_guard lock(handlerMutex);
                if (managerReady) break;
            }
            if (!appManager.RunningFlag().load() || stopping) {
                throw App::Utils::AppExitRequestException();
            }
            appManager.WaitForStop(std::chrono::seconds(2));
        }
    }

    std::lock_guard lock(handlerMutex);
    alwaysAllowList.swap(alwaysAllow);
    allowedList.swap(allowed);
    disallowList.swap(disallow);
    installedSettings = std::move(settings);
    policiesApplied = true;
    // Cleared so warnings are given again for the new rules.
    warnedRules.clear();
    // What the rules and the trust control read of an image, read together at once.
    factsAsked = 0;
    for (const auto* list : {&alwaysAllowList, &allowedList}) {
        for (const auto& holder : *list)
            factsAsked |= Qel::Fql::FileFactsReadBy(holder.Rule().condition);
    }
    for (const auto& holder : disallowList) {
        factsAsked |= Qel::Fql::FileFactsReadBy(holder.Rule().condition);
    }
    const auto* trust =
        installedSettings.settings ? installedSettings.settings->trust.get() : nullptr;
    if (trust != nullptr && trust->active) factsAsked |= Qel::Fql::kFactFingerprint;
    // Every stored process is judged against the rules just installed.
    EvaluateAllProcesses();
}

// Judges each stored process that has not ended against the current rules, under handlerMutex. A
// process that Judge reports as waiting is left to be judged when its facts come, and one that
// throws is logged and skipped. The rest are acted on after the lock is released.
void ProControlHandler::EvaluateAllProcesses() {
    std::vector<ProcEvaluation> evaluations;
    {
        std::lock_guard lock(handlerMutex);
        evaluations.reserve(processMap.size());
        const auto now = Now();
        for (const auto& [pid, process] : processMap) {
            // HasEnded answers false when it cannot tell, so such a process is judged.
            if (HasEnded(*process)) continue;
            // An install judges again: a process waiting on a read keeps its bound, any other
            // counts from now.
            const auto* wait = reads.WaitOf(*process);
            // Example: a process waiting on a read of its current generation keeps its clock,
            // while one with no wait, or a wait for an older image, restarts at now.
            if (wait == nullptr || wait->generation != process->ImageGeneration()) {
                clocks.Restart(process, process->ImageGeneration(), now);
            }
            ProcEvaluation evaluation;
            evaluation.process = process;
            try {
                if (!Judge(process, evaluation)) continue;  // judged when its facts come
            } catch (const std::exception& e) {
                logger.Warning(kProcControlTag, "Failed to evaluate the process " +
                                                    std::to_string(process->pid) +
                                                    ". Error: " + e.what());
                continue;
            }
            evaluations.push_back(std::move(evaluation));
        }
    }
    // Its waits may be due before the requests thread would look again.
    inbox->cv.notify_one();
    HandleProcessEvaluations(evaluations);
}

// Runs the due judgements outside the requests pass.
void ProControlHandler::JudgeDueNow() {
    JudgeDue();
}

// True only when, within `bound`, the inbox drained with no pass under way and then the alert list
// emptied. Both waits share one deadline, so the second gets only the time the first left.
bool ProControlHandler::WaitIdle(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    {
        std::unique_lock lock(inbox->mutex);
        if (!inbox->idle.wait_until(lock, until, [&] {
                return !inbox->handling && inbox->requests.empty() && inbox->answers.empty() &&
                       inbox->hashes.empty();
            })) {
            return false;
        }
    }
    // Each alert leaves the list once it has been posted (or failed to be).
    auto& out = *alertsOut;
    std::unique_lock lock(out.mutex);
    return out.cv.wait_until(lock, until, [&] { return out.alerts.empty(); });
}

// Counts of what is held: stored processes plus those tracked by clocks, reads, waits and facts.
ProControlHandler::Held ProControlHandler::HeldNow() {
    std::lock_guard lock(handlerMutex);
    return Held{processMap.size() + clocks.Processes(), reads.Reads(), reads.Waits(),
                factsMap.size()};
}

// Only a process with a handle can be checked: no info, no handle or a query that throws all count
// as not ended.
bool ProControlHandler::HasEnded(const QelApp::Process::ProcessStaticInfo& process) {
    const auto& info = process.processInfo;
    if (!info || !info->HasProcessHandle()) return false;
    try {
        return procOps.HasProcessExitedByInfo(*info);
    } catch (...) {
        return false;
    }
}

// Runs `evaluate` on a fresh evaluation of the process. If it throws, the failure is logged and
// nothing is collected, so one bad process does not stop the rest.
void ProControlHandler::CollectEvaluation(const QelApp::Process::ProcessStaticInfoPtr& process,
                                          std::vector<ProcEvaluation>& evaluations,
                                          const std::function<void(ProcEvaluation&)>& evaluate) {
    ProcEvaluation evaluation;
    evaluation.process = process;
    try {
        evaluate(evaluation);
    } catch (const std::exception& e) {
        logger.Warning(kProcControlTag, "Failed to evaluate the process " +
                                            std::to_string(process->pid) + ". Error: " + e.what());
        return;
    }
    evaluations.push_back(std::move(evaluation));
}

// Stops early once KeepRunning turns false, and an evaluation that throws is skipped.
void ProControlHandler::HandleProcessEvaluations(std::vector<ProcEvaluation>& evaluations) {
    for (auto& evaluation : evaluations) {
        if (!KeepRunning()) break;
        try {
            HandleProcessEvaluation(evaluation);
        } catch (...) {
            // The next evaluation is handled all the same.
        }
    }
}

// One pass of the trust worker: it waits up to kQueueWait for trust updates and takes them all.
// For each live process whose entry has a valid fingerprint with an answer, it rechecks the risk
// category against the settings and allowed state stored with that entry. Entries are erased when
// a process is judged anew, so an answer only touches the latest evaluation.
std::optional<std::chrono::seconds> ProControlHandler::TrustPendingEvaluationPass() {
    QelApp::Trust::TrustMap answers;
    {
        std::unique_lock lock(trustMutex);
        if (stopping) return App::Utils::kNextPassAfterPeriod;
        // No predicate: a spurious wake leaves answers empty and the pass returns.
        if (trustQueue.empty()) trustCv.wait_for(lock, kQueueWait);
        answers.swap(trustQueue);
    }
    if (answers.empty()) return App::Utils::kNextPassAfterPeriod;

    std::vector<ProcEvaluation> evaluations;
    {
        std::lock_guard lock(handlerMutex);
        for (const auto& [pid, process] : processMap) {
            if (HasEnded(*process)) continue;
            const auto entry = entryMap.find(pid);
            if (entry == entryMap.end() || !entry->second) continue;
            const ProcRuleEvalEntry& stored = *entry->second;
            if (!App::Utils::IsFingerprintValid(stored.fingerprint)) continue;
            const auto answer = answers.find(stored.fingerprint);
            // A null answer for a fingerprint is skipped.
            if (answer == answers.end() || !answer->second) continue;
            const std::int32_t category = answer->second->category;
            // Collected under handlerMutex and acted on after it is released.
            CollectEvaluation(process, evaluations, [&](ProcEvaluation& evaluation) {
                CheckRiskCategory(category, stored.settings, stored.allowed, evaluation);
            });
        }
    }
    HandleProcessEvaluations(evaluations);
    return App::Utils::kNextPassAfterPeriod;
}

// Kills the process when asked, then queues an alert when there are violations. The `acting` count
// lets Stop wait for this to finish, and the Acted destructor lowers it on every way out.
void ProControlHandler::HandleProcessEvaluation(ProcEvaluation& evaluation) {
    // Once the agent stops, nothing is acted on: a new agent may judge in its place.
    const App::Utils::EffectPass pass;
    if (!pass) return;
    // A stop that comes meanwhile waits until the kill is done and its alert queued.
    {
        std::lock_guard lock(actingMutex);
        // Checked under actingMutex, which Stop also holds while raising the flag, so either this
        // sees the stop or Stop's wait counts this call.
        if (stopping) return;
        ++acting;
    }
    struct Acted {
        ProControlHandler& handler;
        ~Acted() {
            {
                std::lock_guard lock(handler.actingMutex);
                --handler.acting;
            }
            handler.actingCv.notify_all();
        }
    } acted{*this};
    App::Utils::ResponseStatus killStatus;
    App::Utils::InitResponseStatus(killStatus);
    // When no kill is made, killStatus keeps its initial value, and the alert carries that.
    if (evaluation.kill && evaluation.process) {
        KillViolatingProcess(*evaluation.process, procOps, logger, killStatus, evaluation.started);
    }
    // A kill without violations queues no alert.
    if (evaluation.violations.empty()) return;
    auto alert = std::make_shared<PendingAlert>();
    auto& entry = alert->entry;
    entry.kill = evaluation.kill;
    // The record takes the violations moved out of the evaluation.
    entry.record = std::make_unique<ProcViolationRecord>();
    entry.record->process = evaluation.process;
    entry.record->violations = std::move(evaluation.violations);
    entry.killStatus = std::move(killStatus);
    {
        std::lock_guard lock(alertsOut->mutex);
        alertsOut->alerts.push_back(std::move(alert));
    }
    alertsOut->cv.notify_all();
}

// One pass of the results worker: it waits up to kQueueWait for an unplanned alert, a postable
// one, or a stop. It then describes newly queued alerts and posts what is ready while KeepRunning
// holds. During a stop it returns at once and leaves the alerts to Stop.
std::optional<std::chrono::seconds> ProControlHandler::ViolationResultsPass() {
    {
        auto& out = *alertsOut;
        std::unique_lock lock(out.mutex);
        const auto work = [&] {
            if (stopping) return true;
            for (const auto& alert : out.alerts) {
                if (!alert->planned) return true;
            }
            return out.NextLocked() != nullptr;
        };
        out.cv.wait_for(lock, kQueueWait, work);
        if (stopping) return App::Utils::kNextPassAfterPeriod;
    }
    DescribeAlerts();
    PostAlerts([this] { return KeepRunning(); });
    return App::Utils::kNextPassAfterPeriod;
}

// Called with `mutex` held. Returns the first described alert that is not posting and whose
// process has no earlier alert in the list, so alerts of one process go out in queue order.
// Example: for [A(p1, undescribed), B(p1, described), C(p2, described)] it returns C, and B waits
// for A.
ProControlHandler::PendingAlertPtr ProControlHandler::AlertsOut::NextLocked() const {
    std::set<const QelApp::Process::ProcessStaticInfo*> waiting;
    for (const auto& alert : alerts) {
        const auto* process = alert->entry.record ? alert->entry.record->process.get() : nullptr;
        if (alert->described && !alert->posting && waiting.count(process) == 0) return alert;
        waiting.insert(process);
    }
    return nullptr;
}

// Callback of a file read. It stores the file unless the stop already gave the alert one, in which
// case the late result is dropped.
void ProControlHandler::AlertsOut::Described(const PendingAlertPtr& alert,
                                             Poco::JSON::Object::Ptr file) {
    {
        std::lock_guard lock(mutex);
        // Given up at the stop already.
        if (alert->described) return;
        alert->file = std::move(file);
        alert->described = true;
    }
    cv.notify_all();
}

// imageFileLate captures `this`, so the ops must not outlive the handler.
ProcControlAlertOps ProControlHandler::AlertOps() {
    ProcControlAlertOps ops{procOps, fileOps, cryptoOps, fileMetaCache, logger};
    ops.imageFileLate = [this](const QelApp::Process::ProcessStaticInfo& process) {
        return ImageFileLate(process);
    };
    return ops;
}

// Plans each unplanned alert under alertsOut->mutex. An alert whose plan needs no read is
// described at once; the others get fresh marks and a begun flag and are read after the lock is
// released, so slow reads do not block the list.
void ProControlHandler::DescribeAlerts() {
    const auto ops = AlertOps();
    std::vector<PendingAlertPtr> reads;
    {
        std::lock_guard lock(alertsOut->mutex);
        for (const auto& alert : alertsOut->alerts) {
            if (alert->planned) continue;
            // Marked before planning, so a plan that throws is never tried again.
            alert->planned = true;
            try {
                if (alert->entry.record) alert->plan = PlanAlertFile(*alert->entry.record, ops);
            } catch (...) {
                alert->plan = AlertFilePlan{};  // no file listed
            }
            if (alert->plan.read == AlertFilePlan::Read::Nothing) {
                alert->file = KnownAlertFile(alert->plan);
                alert->described = true;
                continue;
            }
            alert->marks = std::make_shared<QelApp::FileCache::FileWork::Marks>();
            alert->begun = std::make_shared<std::atomic<bool>>(false);
            reads.push_back(alert);
        }
    }
    // Wakes those waiting on alerts described just now.
    alertsOut->cv.notify_all();
    for (const auto& alert : reads) {
        // The callback holds the shared alertsOut and the alert, so it can still land after this
        // pass has returned.
        ReadAlertFile(alert->plan, ops, alert->marks, alert->begun,
                      [box = alertsOut, alert](Poco::JSON::Object::Ptr file) {
                          box->Described(alert, std::move(file));
                      });
    }
}

// Posts ready alerts one at a time until none is ready, the list is stopped, or keepGoing is
// false. `posting` makes NextLocked and Stop's erase loop pass over the alert while its post runs
// unlocked. Afterwards the alert leaves the list whether or not it was posted.
void ProControlHandler::PostAlerts(const std::function<bool()>& keepGoing) {
    auto& out = *alertsOut;
    for (;;) {
        PendingAlertPtr next;
        {
            std::lock_guard lock(out.mutex);
            if (out.stopped || !keepGoing()) return;
            next = out.NextLocked();
            if (!next) return;
            next->posting = true;
        }
        const bool posted = PostAlert(*next);
        bool log = false;
        {
            std::lock_guard lock(out.mutex);
            out.alerts.remove(next);
            // Failed while the agent stops: nothing else tells of it.
            log = !posted && stopCalled && !next->logged;
            next->logged = next->logged || log;
        }
        out.cv.notify_all();
        if (log) LogNotPosted(*next);
    }
}

// True also when there is nothing to post, either no record or a null JSON from
// MakeProcControlAlert. False only when building or posting throws.
bool ProControlHandler::PostAlert(const PendingAlert& alert) {
    try {
        if (!alert.entry.record) return true;
        const auto json = MakeProcControlAlert(*alert.entry.record, alert.entry.kill,
                                               alert.entry.killStatus, alert.file, AlertOps());
        if (json.isNull()) return true;
        webServices.PostAlerts(*json);
        return true;
    } catch (...) {
        // A failed post is not retried.
        return false;
    }
}

// Logs one error naming the process and, for each violation, its rules quoted for the server, or
// the trigger name when it has no rules. Violations are joined with "; ", and nothing is thrown,
// so the stop can call this last.
void ProControlHandler::LogNotPosted(const PendingAlert& alert) noexcept {
    const auto& record = alert.entry.record;
    if (!record || !record->process) return;
    try {
        std::string rules;
        for (const auto& violation : record->violations) {
            std::string what;
            for (const auto& holder : violation->rules) {
                what += (what.empty() ? "rule '" : ", rule '") +
                        App::WebServices::QuoteServerText(holder.Rule().name) + "' (" +
                        App::WebServices::QuoteServerText(holder.Rule().id) + ")";
            }
            if (what.empty()) what = ProcViolationTriggerName(violation->trigger);
            rules += (rules.empty() ? "" : "; ") + what;
        }
        logger.Error(kProcControlTag,
                     "The alert of process " + std::to_string(record->process->pid) + " (" +
                         record->process->Path() +
                         ") was not posted before the agent stopped: " + rules + ".");
    } catch (...) {
        // The stop goes on.
    }
}

}  // namespace Qel::Policy
