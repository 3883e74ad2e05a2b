/*
 * Turns due schedules into queued runs and drains that queue through the policy handlers.
 * QueueDueScheduledRuns gathers due pairs under the held-state lock and releases it before taking
 * the run-queue lock, so the two locks are never held together. RunScheduledPolicy swaps the queue
 * out under its lock and runs the handlers outside it, so the scheduler can keep queueing while
 * handlers work. Runs are keyed by policy id, so a policy due again before it ran keeps only its
 * newest run.
 */
#include "agent/policy/policymgr/scheduledruns.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "framework_app/appmanager/appmanager.h"
#include "framework_app/webservices/appwebservices.h"

namespace Qel::Policy {

namespace {

using App::WebServices::QuoteServerText;

const char* const kTag = "POLICY_MGR";

}  // namespace

ScheduleInfoPtr FindSchedule(const ScheduleInfoMap& schedules, const std::string& key) {
    const auto it = schedules.find(key);
    if (it == schedules.end()) throw std::runtime_error("Schedule not found.");
    return it->second;
}

PolicyInfoPtr FindPolicy(const PolicyInfoMap& policies, const std::string& key) {
    const auto it = policies.find(key);
    if (it == policies.end()) throw std::runtime_error("Policy not found.");
    return it->second;
}

void QueueDueScheduledRuns(PolicyMgr& manager) {
    std::vector<std::pair<PolicyInfoPtr, ScheduleInfoPtr>> due;
    {
        // IsDue changes the schedule's windows: only here, under this lock.
        std::lock_guard lock(manager.HeldStateMutex());
        for (const auto& [scheduleKey, policyKeys] : manager.Links().schedulePolicies) {
            // A missing schedule or policy throws out through the lock guard; because queueing
            // comes after this loop, pairs gathered earlier in the pass are dropped too.
            const auto schedule = FindSchedule(manager.Schedules(), scheduleKey);
            // IsDue is asked once per schedule, not once per linked policy: each call consumes the
            // due window, so asking per policy would leave every policy after the first unqueued.
            if (!schedule->config->schedule->IsDue()) continue;
            for (const auto& policyKey : policyKeys) {
                due.emplace_back(FindPolicy(manager.Policies(), policyKey), schedule);
            }
        }
    }
    for (auto& [policy, schedule] : due) {
        QueueRunInstance(manager.Runs(), manager.RunQueueMutex(), std::move(policy),
                         std::move(schedule));
    }
}

void QueueRunInstance(RunQueue& queue, std::recursive_mutex& queueMutex, PolicyInfoPtr policy,
                      ScheduleInfoPtr schedule) {
    // The id is copied before policy is moved into the run, since policy is empty after the move.
    const std::string id = policy->meta->id;
    auto run = std::make_shared<RunInstance>(std::move(schedule), std::move(policy));
    std::lock_guard lock(queueMutex);
    queue[id] = std::move(run);
}

Poco::JSON::Object::Ptr MakeRunContext(const PolicyInfo& policy, const ScheduleInfo& schedule) {
    // Metas are immutable and the infos hold them through const pointers: a newer
    // snapshot id replaces the whole info in the manager, never a field read here.
    Poco::JSON::Object::Ptr policyMeta = new Poco::JSON::Object;
    ObjectMetaToJson(*policy.meta, *policyMeta);
    Poco::JSON::Object::Ptr scheduleMeta = new Poco::JSON::Object;
    ObjectMetaToJson(*schedule.meta, *scheduleMeta);
    Poco::JSON::Object::Ptr context = new Poco::JSON::Object;
    context->set("policy", policyMeta);
    context->set("schedule", scheduleMeta);
    return context;
}

void RunScheduledPolicy(RunQueue& queue, std::recursive_mutex& queueMutex,
                        const std::atomic<bool>& running, const PolicyHandlers& handlers,
                        UnhandledRunWarnings& unhandled, App::Utils::IAppLoggerInterface& logger) {
    RunQueue runs;
    {
        std::lock_guard lock(queueMutex);
        // After the swap the shared queue is empty; runs queued while this pass works wait for the
        // next call.
        runs.swap(queue);
    }
    for (const auto& [id, run] : runs) {
        // The flag is checked before each run, so a handler already started finishes before the
        // exit request is thrown.
        if (!running.load()) throw App::Utils::AppExitRequestException();
        const auto handler = handlers.Find(run->policy->meta->typeCode);
        if (!handler) {
            // A policy the server sent with another type than its snapshot announced; its
            // schedule keeps queueing it, so it is said once.
            if (unhandled.First(ObjectMetaKey(*run->policy->meta))) {
                logger.Warning(
                    kTag, "No handler found for the scheduled policy run. Policy Id: " +
                              QuoteServerText(run->policy->meta->id) +
                              ", Policy Type: " + QuoteServerText(run->policy->meta->typeName));
            }
            continue;
        }
        try {
            handler->Run(MakeRunContext(*run->policy, *run->schedule), run->policy);
        } catch (...) {
            // The handler logs and reports its own failures.
        }
    }
}

}  // namespace Qel::Policy
