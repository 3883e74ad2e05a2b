#pragma once

#include <Poco/JSON/Object.h>

#include <atomic>
#include <mutex>
#include <string>

#include "agent/policy/policymgr/policymgr.h"
#include "framework_app/logger/iapploggerinterface.h"

// The scheduled runs of the held policies: the scheduler queues one run per
// policy linked to a due schedule, the runner takes the queue and runs each
// through the handler of its policy type.
namespace Qel::Policy {

// The held schedule or policy under key; throws std::runtime_error
// "Schedule not found." or "Policy not found." when it is absent.
ScheduleInfoPtr FindSchedule(const ScheduleInfoMap& schedules, const std::string& key);
PolicyInfoPtr FindPolicy(const PolicyInfoMap& policies, const std::string& key);

// Asks every linked schedule, in key order, whether it is due and queues a run
// of each of its policies. A link to a key that is not held ends the pass with
// nothing of it queued.
void QueueDueScheduledRuns(PolicyMgr& manager);

// Stores the run under the policy's id, replacing a run of that id still waiting.
void QueueRunInstance(RunQueue& queue, std::recursive_mutex& queueMutex, PolicyInfoPtr policy,
                      ScheduleInfoPtr schedule);

// {"policy": meta, "schedule": meta}, each with "id", "versionId", "revision" and "sid".
Poco::JSON::Object::Ptr MakeRunContext(const PolicyInfo& policy, const ScheduleInfo& schedule);

// Takes the whole queue and runs it in policy-id order. A run whose handler
// throws costs only itself, as does one whose policy type has no handler (one
// WARNING for each policy and version, the first time); a cleared running flag
// (App::Utils::AppExitRequestException) drops the runs left.
void RunScheduledPolicy(RunQueue& queue, std::recursive_mutex& queueMutex,
                        const std::atomic<bool>& running, const PolicyHandlers& handlers,
                        UnhandledRunWarnings& unhandled, App::Utils::IAppLoggerInterface& logger);

}  // namespace Qel::Policy
