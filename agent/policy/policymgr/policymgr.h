#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/policy/policymgr/policyexchanges.h"
#include "agent/policy/policymgr/unhandledrunwarnings.h"
#include "agent/policy/policyrecords/policyinfo.h"
#include "agent/policy/policyrecords/policymetasnapshot.h"
#include "agent/policy/policyrecords/policyregistries.h"

namespace App::Utils {
class ConfigFilesHandler;
class IAppLoggerInterface;
}  // namespace App::Utils

namespace Qel::Utils {
class QelConfigFilePaths;
}

namespace Qel::WebServices {
class QelWebServices;
}

namespace Qel::Policy {

// The outcome of one pass of the snapshot cycle.
struct PolicySnapshotResult {
    bool processed = false;  // the held snapshot was found current or a new one installed
    bool unchanged = false;  // the server's snapshot id equals the held one
    bool policiesChanged = false;
    bool procControlChanged = false;  // a policy of type 1 or 2 was added or removed
    bool schedulesChanged = false;
    std::int32_t offline = 0;  // 1: installed from the offline store, which is then not rewritten
};

// One due run.
struct RunInstance {
    RunInstance(ScheduleInfoPtr schedule, PolicyInfoPtr policy)
        : schedule(std::move(schedule)), policy(std::move(policy)) {}

    const ScheduleInfoPtr schedule;
    const PolicyInfoPtr policy;
};

using RunQueue = std::map<std::string, std::shared_ptr<RunInstance>>;

// Hands the process-control policies over: the rules policies (type 1) in key
// order, the settings policy (type 2, or empty) and whether to wait for the
// process manager (the set of process-control policies changed).
using ApplyProcControlPolicies = std::function<void(const std::vector<PolicyInfoPtr>& rules,
                                                    const PolicyInfoPtr& settings, bool wait)>;

// A server snapshot whose offline store the read would refuse (a file larger than a
// configuration file may be, or priced over the budget of a document from outside):
// installing it would leave a store that the next start cannot read.
class PolicyStoreTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Missing items of a snapshot: the metas whose keys are not held, in key order.
struct MissingPolicies {
    PolicyMetaList policies;
    ScheduleMetaList schedules;
};

// Keeps the agent's policies and schedules in step with the server's snapshot
// and keeps the last server snapshot in the offline store.
class PolicyMgr {
public:
    PolicyMgr(Qel::WebServices::QelWebServices& webServices,
              const Qel::Utils::QelConfigFilePaths& configFilePaths,
              App::Utils::ConfigFilesHandler& configFiles, App::Utils::IAppLoggerInterface& logger,
              std::shared_ptr<PolicyParsers> parsers, std::shared_ptr<PolicyHandlers> handlers,
              ApplyProcControlPolicies applyProcControl);

    // One pass; throws App::Utils::AppExitRequestException when running is found
    // cleared, logs every other failure and reports it in the result. A snapshot whose
    // store would not read back is refused once, with one ERROR; while
    // the server offers it, the held policies (or, with none, the offline store) stay.
    PolicySnapshotResult ProcessServerPolicySnapshot(const std::atomic<bool>& running);
    PolicySnapshotResult LoadOfflinePolicySnapshot();

    std::shared_ptr<PolicyMetaSnapshot> FetchPolicySnapshot(const PolicyMetaSnapshot& held);
    static bool IsSameSnapshot(const PolicyMetaSnapshot& held, const PolicyMetaSnapshot& fresh);
    MissingPolicies DeriveMissingPolicies(const PolicyMetaSnapshot& fresh);
    Framework::JSON::OutsideJsonDocument FetchPoliciesAndSchedules(const MissingPolicies& missing);
    // Builds only the missing items; logs each policy whose type is not the snapshot's.
    ParsedPolicies ParsePoliciesAndSchedules(const std::string& snapshotId,
                                             const Poco::JSON::Object::Ptr& data,
                                             const MissingPolicies& missing);
    // Throws std::runtime_error for the first missing item asked for.
    static void VerifyFetchedPolicies(const MissingPolicies& missing, const ParsedPolicies& parsed);
    // From the server (result.offline 0), throws PolicyStoreTooLarge before anything is
    // applied when the new store would not read back.
    void UpdatePoliciesAndSchedules(const std::shared_ptr<PolicyMetaSnapshot>& fresh,
                                    const ParsedPolicies& parsed, PolicySnapshotResult& result);

    // The held state (members 4 to 7), for the scheduler. Take HeldStateMutex()
    // around reads of Policies(), Schedules() and Links().
    std::recursive_mutex& HeldStateMutex() { return stateMutex; }
    const PolicyInfoMap& Policies() const { return policies; }
    const ScheduleInfoMap& Schedules() const { return schedules; }
    const PolicyScheduleLinks& Links() const { return links; }
    std::shared_ptr<PolicyMetaSnapshot> HeldSnapshot();

    // The run queue (policy id -> waiting run) and its own lock; never held
    // together with HeldStateMutex().
    std::recursive_mutex& RunQueueMutex() { return runQueueMutex; }
    RunQueue& Runs() { return runQueue; }

    const std::shared_ptr<PolicyHandlers>& Handlers() const { return handlers; }
    // The scheduled runs that found no handler and were said; each install forgets
    // the policies it no longer holds.
    UnhandledRunWarnings& UnhandledRuns() { return unhandledRuns; }

private:
    // The objects' texts of a policies file by key.
    struct StoreObjects {
        std::map<std::string, JsonTextPtr> policies;
        std::map<std::string, JsonTextPtr> schedules;
    };
    // The plain texts of the two files of the offline store.
    struct StoreTexts {
        StoreObjects objects;
        std::string snapshot;
        std::string policies;
    };
    static StoreTexts MakeStoreTexts(const std::string& snapshotText, StoreObjects objects);
    // Throws PolicyStoreTooLarge when the read would refuse either file.
    void CheckStoreFits(const StoreTexts& texts);
    // Why the offline store's read would refuse a file holding text before it parses it
    // (a file larger than a configuration file may be, a text its gate refuses), or empty.
    std::string StoreTextRefusal(const std::string& text);

    // Writes the held snapshot and policies (texts, when given, are theirs); on failure
    // logs it and leaves the write pending for the next pass.
    void WriteOfflineStore(std::optional<StoreTexts> texts = std::nullopt);
    Framework::JSON::OutsideJsonDocument ReadOfflineFile(const std::string& path);

    // The objects of the policies file on disk; empty when it cannot be read.
    StoreObjects ReadStoredObjects();

    Qel::WebServices::QelWebServices& webServices;
    const Qel::Utils::QelConfigFilePaths& configFilePaths;
    App::Utils::ConfigFilesHandler& configFiles;
    App::Utils::IAppLoggerInterface& logger;

    RunQueue runQueue;
    std::recursive_mutex runQueueMutex;

    std::shared_ptr<PolicyParsers> parsers;
    std::shared_ptr<PolicyHandlers> handlers;
    ApplyProcControlPolicies applyProcControl;
    UnhandledRunWarnings unhandledRuns;

    PolicyInfoMap policies;
    ScheduleInfoMap schedules;
    PolicyScheduleLinks links;
    std::shared_ptr<PolicyMetaSnapshot> snapshot;
    bool offlineStorePending = false;  // a server install whose store write failed
    // What the policies file on disk holds, once known (only the policy-manager thread
    // writes the store and touches this).
    std::optional<StoreObjects> storedObjects;
    bool offlineStoreFailureSaid = false;
    // The last server snapshot refused because its store would not read back; it is
    // not downloaded again (the policy-manager thread alone touches this).
    std::string refusedSnapshotId;
    std::recursive_mutex stateMutex;
};

}  // namespace Qel::Policy
