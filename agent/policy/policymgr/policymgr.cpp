/*
 * Runs the policy manager's update cycle. It fetches the server's snapshot of policy and schedule
 * metas, works out which objects are not held yet, fetches and parses those, and checks that each
 * one arrived. It then builds new maps, hands the process-control policies to the callback and
 * swaps the maps in under stateMutex. The offline store is two files, the snapshot text and a file
 * of the kept objects' JSON texts. It is written after a server update and read back when nothing
 * is held and the server cannot be used. stateMutex guards the maps, links, snapshot and
 * pending-store flag; work outside it uses copies taken under it.
 */
#include "agent/policy/policymgr/policymgr.h"

#include <Poco/JSON/Array.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "agent/policy/policyrecords/policytypenames.h"
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/configfiles/configfileshandler.h"
#include "framework_app/configfiles/iconfigfilesfileops.h"
#include "framework_app/json/outsidejson.h"
#include "framework_app/logger/iapploggerinterface.h"
#include "framework_app/paths/qelconfigfilepaths.h"
#include "framework_app/records/exceptiontext.h"
#include "framework_app/webservices/appwebservices.h"

namespace Qel::Policy {

namespace {

using App::WebServices::QuoteServerText;

const char* const kTag = "POLICY_MGR";

std::string Reason(const std::exception& e) {
    return App::Utils::ExceptionText(e);
}

using TextMap = std::map<std::string, JsonTextPtr>;

// In key order; compact, as the texts are: indentation would make the largest stores too
// large to read back (any layout reads, so stores written indented by earlier versions
// still load).
void AppendList(std::string& out, const TextMap& objects) {
    out += '[';
    bool first = true;
    for (const auto& [key, text] : objects) {
        if (!first) out += ',';
        first = false;
        out += *text;
    }
    out += ']';
}

std::string PoliciesText(const TextMap& policies, const TextMap& schedules) {
    // Reserves the texts' sizes plus one byte each and a small allowance for the fixed wrapper, so
    // the string needs about one allocation.
    std::size_t size = 64;
    for (const auto* map : {&policies, &schedules}) {
        for (const auto& [key, text] : *map) size += text->size() + 1;
    }
    std::string file;
    file.reserve(size);
    // This is the layout that ParsePoliciesAndSchedules and ReadStoredObjects read: a
    // policiesInfo.policies array and a schedulesInfo.schedules array.
    file += "{\"policiesInfo\":{\"policies\":";
    AppendList(file, policies);
    file += "},\"schedulesInfo\":{\"schedules\":";
    AppendList(file, schedules);
    file += "}}";
    return file;
}

bool IsProcControl(const PolicyInfo& policy) {
    return policy.meta->typeCode == kPolicyTypeProcControlRules ||
           policy.meta->typeCode == kPolicyTypeProcControlSettings;
}

}  // namespace

// Starts with an empty snapshot (null text, empty id). A fetch sends that empty id, and the
// fallback to the offline store reads the empty id as nothing held.
PolicyMgr::PolicyMgr(Qel::WebServices::QelWebServices& webServices,
                     const Qel::Utils::QelConfigFilePaths& configFilePaths,
                     App::Utils::ConfigFilesHandler& configFiles,
                     App::Utils::IAppLoggerInterface& logger,
                     std::shared_ptr<PolicyParsers> parsers,
                     std::shared_ptr<PolicyHandlers> handlers,
                     ApplyProcControlPolicies applyProcControl)
    : webServices(webServices),
      configFilePaths(configFilePaths),
      configFiles(configFiles),
      logger(logger),
      parsers(std::move(parsers)),
      handlers(std::move(handlers)),
      applyProcControl(std::move(applyProcControl)),
      snapshot(std::make_shared<PolicyMetaSnapshot>(nullptr, "")) {
    // The store's files are the manager's alone; what a stopped write left goes now.
    configFiles.RemoveTempFiles(configFilePaths.GetProcControlPolicySnapshotFilePath());
    configFiles.RemoveTempFiles(configFilePaths.GetProcControlPoliciesFilePath());
}

std::shared_ptr<PolicyMetaSnapshot> PolicyMgr::HeldSnapshot() {
    std::lock_guard lock(stateMutex);
    return snapshot;
}

PolicySnapshotResult PolicyMgr::ProcessServerPolicySnapshot(const std::atomic<bool>& running) {
    bool storePending = false;
    std::shared_ptr<PolicyMetaSnapshot> held;
    {
        // The held snapshot and the pending flag are copied under the lock; the rest of the cycle
        // works without it.
        std::lock_guard lock(stateMutex);
        held = snapshot;
        storePending = offlineStorePending;
    }
    // A store write that failed earlier is retried before each fetch, from the state held now.
    if (storePending) WriteOfflineStore();
    PolicySnapshotResult result;

    std::shared_ptr<PolicyMetaSnapshot> fresh;
    bool refused = false;
    try {
        fresh = FetchPolicySnapshot(*held);
        // The same id means nothing changed, so nothing more is fetched.
        if (IsSameSnapshot(*held, *fresh)) {
            result.processed = true;
            result.unchanged = true;
            return result;
        }
        // A snapshot whose store was refused as too large is not tried again until the server
        // sends another id.
        refused = !refusedSnapshotId.empty() && fresh->Id() == refusedSnapshotId;
        if (!refused) {
            logger.Info(kTag, "New policy snapshot received from server. ID: " +
                                  QuoteServerText(fresh->Id()));
        }
    } catch (const std::exception& e) {
        logger.Warning(
            kTag, "Failed to fetch latest policy snapshot from the server. Reason: " + Reason(e));
        // With nothing held, on a first run or after every attempt has failed, the offline store
        // is the fallback.
        if (held->Id().empty()) return LoadOfflinePolicySnapshot();
        return result;
    }
    // Said when it was refused; what is held (or stored) stays in force meanwhile.
    if (refused) return held->Id().empty() ? LoadOfflinePolicySnapshot() : result;
    // Checked between the network steps, so a shutdown request ends the cycle by an exception
    // before more work is done.
    if (!running.load()) throw App::Utils::AppExitRequestException();

    // Only metas whose keys are missing from the held maps are fetched; held objects are reused by
    // key.
    const auto missing = DeriveMissingPolicies(*fresh);
    logger.Info(kTag, "Derived policies and schedules to be fetched from the server.");

    Framework::JSON::OutsideJsonDocument data;
    try {
        data = FetchPoliciesAndSchedules(missing);
        logger.Success(kTag, "Fetched policies & schedules from the server.");
    } catch (const std::exception& e) {
        logger.Warning(
            kTag,
            "Failed to fetch required policies & scheules from the server. Reason: " + Reason(e));
        return result;
    }
    if (!running.load()) throw App::Utils::AppExitRequestException();

    ParsedPolicies parsed;
    // data is empty when nothing was asked for or when the server replied without data.
    const bool replied = static_cast<bool>(data);
    if (replied) {
        try {
            parsed = ParsePoliciesAndSchedules(fresh->Id(), data.Object(), missing);
            logger.Success(kTag, "Parsed fethed policies & schedules from the server.");
        } catch (const std::exception& e) {
            logger.Warning(
                kTag, "Failed to parse fetched policies & schedules from the server. Reason: " +
                          Reason(e));
            return result;
        }
    }
    // The reply's document and its price go before the store is read back.
    data.Reset();
    // A reply without data must not install a snapshot without what was asked for.
    if (replied || !missing.policies.empty() || !missing.schedules.empty()) {
        try {
            // Every key that was asked for must be in the parse; one gap ends the update and the
            // held state stays in force.
            VerifyFetchedPolicies(missing, parsed);
            logger.Success(kTag, "Verified fetched policies & schedules from the server.");
        } catch (const std::exception& e) {
            logger.Warning(
                kTag, "Server did not return some of the requested policies & schedules. Reason: " +
                          Reason(e));
            return result;
        }
    }

    try {
        UpdatePoliciesAndSchedules(fresh, parsed, result);
        logger.Info(kTag, "Updated policies & schedules fetched from the server.");
        logger.Info(kTag, "New server policy snapshot processed successfully. ID: " +
                              QuoteServerText(fresh->Id()));
    } catch (const PolicyStoreTooLarge& e) {
        logger.Error(kTag, "Failed to updated fetched policies & schedules. Reason: " + Reason(e));
        // Remembers the id, so later cycles skip this snapshot until the server publishes another.
        refusedSnapshotId = fresh->Id();
        if (held->Id().empty()) return LoadOfflinePolicySnapshot();
        return result;
    } catch (const std::exception& e) {
        logger.Error(kTag, "Failed to updated fetched policies & schedules. Reason: " + Reason(e));
        return result;
    }
    result.processed = true;
    return result;
}

PolicySnapshotResult PolicyMgr::LoadOfflinePolicySnapshot() {
    logger.Info(kTag, "Attempting to load snapshot from offline storge.");
    PolicySnapshotResult result;
    // offline set to 1 tells UpdatePoliciesAndSchedules not to rewrite the store that was just
    // read from.
    result.offline = 1;

    // One document at a time: the snapshot file's goes once its metas and text are kept.
    std::shared_ptr<PolicyMetaSnapshot> loaded;
    try {
        loaded = ParsePolicySnapshot(
            ReadOfflineFile(configFilePaths.GetProcControlPolicySnapshotFilePath()).Object());
        logger.Info(kTag, "Loaded policy snapshot from offline store. ID: " +
                              QuoteServerText(loaded->Id()));
    } catch (const std::exception& e) {
        logger.Warning(kTag, "Failed to load snapshot from offline store. Reason: " + Reason(e));
        return result;
    }

    // Derived against the held maps, so objects that are already held are not needed from the
    // file.
    const auto missing = DeriveMissingPolicies(*loaded);
    logger.Info(kTag, "Derived policies and schedules to be fetched from the offline store.");

    ParsedPolicies parsed;
    try {
        // The policies file is read only after the snapshot file's document has been released.
        parsed = ParsePoliciesAndSchedules(
            loaded->Id(),
            ReadOfflineFile(configFilePaths.GetProcControlPoliciesFilePath()).Object(), missing);
        logger.Info(kTag, "Fetched policies and schedules from the offline store.");
    } catch (const std::exception& e) {
        logger.Warning(kTag,
                       "Failed to load policy/schedules from offline store. Reason: " + Reason(e));
        return result;
    }

    try {
        // Missing objects here fail the load just as a short server reply does.
        VerifyFetchedPolicies(missing, parsed);
        logger.Info(kTag, "Verified fetched policies and schedules from the offline storage.");
    } catch (const std::exception& e) {
        logger.Warning(
            kTag,
            "Some of the requred policies/schedules does not exist in offline store. Reason: " +
                Reason(e));
        return result;
    }

    try {
        UpdatePoliciesAndSchedules(loaded, parsed, result);
        logger.Info(kTag, "Updated policies and schedules fetched from the offline storage.");
        logger.Info(kTag, "Offline store policy snapshot processed successfully. ID: " +
                              QuoteServerText(loaded->Id()));
    } catch (const std::exception& e) {
        logger.Error(kTag, "Failed to update policies/schedules. Reason: " + Reason(e));
        return result;
    }
    result.processed = true;
    return result;
}

std::shared_ptr<PolicyMetaSnapshot> PolicyMgr::FetchPolicySnapshot(const PolicyMetaSnapshot& held) {
    return Qel::Policy::FetchPolicySnapshot(webServices, held);
}

bool PolicyMgr::IsSameSnapshot(const PolicyMetaSnapshot& held, const PolicyMetaSnapshot& fresh) {
    // Snapshots are compared by id alone; their contents are not compared.
    return held.Id() == fresh.Id();
}

MissingPolicies PolicyMgr::DeriveMissingPolicies(const PolicyMetaSnapshot& fresh) {
    std::lock_guard lock(stateMutex);
    MissingPolicies missing;
    for (const auto& [key, meta] : fresh.PolicyMetas()) {
        // Keys come from the snapshot's maps, so a policy whose versionId changed has a new key
        // and is fetched again.
        if (policies.count(key) == 0) missing.policies.push_back(meta);
    }
    for (const auto& [key, meta] : fresh.ScheduleMetas()) {
        if (schedules.count(key) == 0) missing.schedules.push_back(meta);
    }
    return missing;
}

Framework::JSON::OutsideJsonDocument PolicyMgr::FetchPoliciesAndSchedules(
    const MissingPolicies& missing) {
    return Qel::Policy::FetchPoliciesAndSchedules(webServices, missing.policies, missing.schedules);
}

ParsedPolicies PolicyMgr::ParsePoliciesAndSchedules(const std::string& snapshotId,
                                                    const Poco::JSON::Object::Ptr& data,
                                                    const MissingPolicies& missing) {
    auto parsed = Qel::Policy::ParsePoliciesAndSchedules(snapshotId, data, *parsers,
                                                         missing.policies, missing.schedules);
    // Mismatches are only logged; the policy is still installed with the type from the reply.
    for (const auto& mismatch : parsed.typeMismatches) {
        logger.Warning(kTag, "The policy's type differs from its snapshot entry's. Id: " +
                                 QuoteServerText(mismatch.key) +
                                 ", snapshot type: " + QuoteServerText(mismatch.snapshotType) +
                                 ", policy type: " + QuoteServerText(mismatch.replyType));
    }
    return parsed;
}

void PolicyMgr::VerifyFetchedPolicies(const MissingPolicies& missing,
                                      const ParsedPolicies& parsed) {
    // Pairs with the parse's silent skipping: the parse drops unwanted objects, and this throws
    // for any wanted object that did not arrive.
    for (const auto& meta : missing.policies) {
        const auto key = ObjectMetaKey(*meta);
        if (parsed.policies.count(key) == 0) {
            throw std::runtime_error("Policy could not be fetched. Id: " + QuoteServerText(key));
        }
    }
    for (const auto& meta : missing.schedules) {
        const auto key = ObjectMetaKey(*meta);
        if (parsed.schedules.count(key) == 0) {
            throw std::runtime_error("Schedule could not be fetched. Id: " + QuoteServerText(key));
        }
    }
}

void PolicyMgr::UpdatePoliciesAndSchedules(const std::shared_ptr<PolicyMetaSnapshot>& fresh,
                                           const ParsedPolicies& parsed,
                                           PolicySnapshotResult& result) {
    // Works on copies, so a throw before the swap leaves the held maps untouched.
    PolicyInfoMap workingPolicies;
    ScheduleInfoMap workingSchedules;
    {
        std::lock_guard lock(stateMutex);
        workingPolicies = policies;
        workingSchedules = schedules;
    }
    for (const auto& [key, policy] : parsed.policies) {
        // emplace leaves an existing key in place, so only a new key marks a change.
        if (workingPolicies.emplace(key, policy).second) {
            result.policiesChanged = true;
            if (IsProcControl(*policy)) result.procControlChanged = true;
        }
    }
    bool removed = false;
    // Drops every policy whose key the new snapshot no longer lists. Dropping a process-control
    // policy also tells the callback to wait.
    for (auto it = workingPolicies.begin(); it != workingPolicies.end();) {
        if (fresh->PolicyMetas().count(it->first) != 0) {
            ++it;
            continue;
        }
        if (IsProcControl(*it->second)) result.procControlChanged = true;
        it = workingPolicies.erase(it);
        removed = true;
    }
    if (removed) result.policiesChanged = true;
    for (const auto& [key, schedule] : parsed.schedules) {
        if (workingSchedules.emplace(key, schedule).second) result.schedulesChanged = true;
    }
    // Schedules are pruned the same way against the snapshot's schedule metas.
    for (auto it = workingSchedules.begin(); it != workingSchedules.end();) {
        if (fresh->ScheduleMetas().count(it->first) != 0) {
            ++it;
            continue;
        }
        it = workingSchedules.erase(it);
        result.schedulesChanged = true;
    }

    // A store that the next start could not read is refused before anything is applied.
    std::optional<StoreTexts> store;
    // Only a server snapshot that has text is stored; offline loads do not write the store.
    if (result.offline == 0 && fresh->Text()) {
        StoreObjects objects;
        for (const auto& [key, info] : workingPolicies) objects.policies.emplace(key, info->text);
        for (const auto& [key, info] : workingSchedules) objects.schedules.emplace(key, info->text);
        store = MakeStoreTexts(*fresh->Text(), std::move(objects));
        // Throws PolicyStoreTooLarge before anything is applied; ProcessServerPolicySnapshot then
        // records the snapshot's id as refused.
        CheckStoreFits(*store);
    }

    // Metas are shared with other threads without a lock, so a newer snapshot id
    // comes as new info objects; configurations (and a schedule's done windows)
    // stay shared.
    const std::string& sid = fresh->Id();
    for (auto& [key, policy] : workingPolicies) {
        if (policy->meta->sid != sid) {
            // Only the meta is new; the text and the configuration are shared with the info being
            // replaced.
            policy = std::make_shared<PolicyInfo>(policy->text, policy->meta->WithSid(sid),
                                                  policy->config);
        }
    }
    for (auto& [key, schedule] : workingSchedules) {
        if (schedule->meta->sid != sid) {
            schedule = std::make_shared<ScheduleInfo>(schedule->text, schedule->meta->WithSid(sid),
                                                      schedule->config);
        }
    }

    std::vector<PolicyInfoPtr> rules;
    PolicyInfoPtr settings;
    for (const auto& [key, policy] : workingPolicies) {
        if (policy->meta->typeCode == kPolicyTypeProcControlRules) rules.push_back(policy);
        // If several settings policies are held, the last one in key order is used.
        if (policy->meta->typeCode == kPolicyTypeProcControlSettings) settings = policy;
    }
    // Called outside stateMutex with the new set. wait is true only when a process-control policy
    // was added or removed.
    applyProcControl(rules, settings, result.procControlChanged);

    {
        std::lock_guard lock(stateMutex);
        policies = std::move(workingPolicies);
        schedules = std::move(workingSchedules);
        links = fresh->Links();
        snapshot = fresh;
        unhandledRuns.KeepOnly(policies);
        // Set under the lock before the write, so a failed write leaves it set and the next cycle
        // retries.
        if (result.offline == 0) offlineStorePending = true;
    }
    if (result.offline == 0) WriteOfflineStore(std::move(store));
}

PolicyMgr::StoreTexts PolicyMgr::MakeStoreTexts(const std::string& snapshotText,
                                                StoreObjects objects) {
    StoreTexts texts;
    texts.snapshot = snapshotText;
    // The policies file is built from the texts ahead of time so CheckStoreFits can measure it
    // before anything is applied.
    texts.policies = PoliciesText(objects.policies, objects.schedules);
    texts.objects = std::move(objects);
    return texts;
}

void PolicyMgr::CheckStoreFits(const StoreTexts& texts) {
    for (const std::string* text : {&texts.snapshot, &texts.policies}) {
        // The snapshot file and the policies file are checked alike; the first refusal is thrown.
        const std::string refusal = StoreTextRefusal(*text);
        if (!refusal.empty()) {
            throw PolicyStoreTooLarge("The snapshot's offline store would hold a file " + refusal +
                                      "; the snapshot is not installed.");
        }
    }
}

std::string PolicyMgr::StoreTextRefusal(const std::string& text) {
    // Uses the size the config handler reports for the stored text. The message gives the limit in
    // MiB, since it is shifted right by 20.
    const std::uint64_t bytes = configFiles.StoredBytes(text);
    if (bytes > App::Utils::kMaxConfigFileBytes) {
        return "of " + std::to_string(bytes) + " bytes, more than the " +
               std::to_string(App::Utils::kMaxConfigFileBytes >> 20) +
               " MiB a configuration file may have";
    }
    // The read's own gate (ReadOfflineFile): the store holds several policies, each of
    // which came in a reply under the budget, that together may not be.
    try {
        Framework::JSON::CheckOutsideJson(text);
    } catch (const std::exception& e) {
        return std::string("that could not be read back (") + e.what() + ")";
    }
    // An empty string means the text fits and reads back.
    return "";
}

void PolicyMgr::WriteOfflineStore(std::optional<StoreTexts> texts) {
    // Without ready texts, as on a retry from ProcessServerPolicySnapshot, they are rebuilt from
    // the held state under the lock.
    if (!texts) {
        JsonTextPtr snapshotText;
        StoreObjects objects;
        {
            std::lock_guard lock(stateMutex);
            snapshotText = snapshot->Text();
            for (const auto& [key, info] : policies) objects.policies.emplace(key, info->text);
            for (const auto& [key, info] : schedules) objects.schedules.emplace(key, info->text);
        }
        // No snapshot text means nothing from the server is held yet, so nothing is written.
        if (!snapshotText) return;
        texts = MakeStoreTexts(*snapshotText, std::move(objects));
    }
    const StoreObjects& fresh = texts->objects;
    // The two files are replaced one after the other. Until the snapshot file holds the
    // new snapshot, the policies file also keeps what the stored snapshot names, so a
    // stop between the writes leaves a store that loads (the old snapshot or the new).
    // When old and new together would not read back, the new goes alone:
    // a stop between the writes then leaves a store that loads only when the old
    // snapshot names nothing the new one dropped.
    if (!storedObjects) storedObjects = ReadStoredObjects();
    StoreObjects both = *storedObjects;
    for (const auto& [key, json] : fresh.policies) both.policies.insert_or_assign(key, json);
    for (const auto& [key, json] : fresh.schedules) both.schedules.insert_or_assign(key, json);
    // True when the old store holds keys the new set lacks. Example: old a_1 and b_1 against new
    // a_1 and c_1 give a union of 3 policies, not 2, so the union is written first.
    const bool extra = both.policies.size() != fresh.policies.size() ||
                       both.schedules.size() != fresh.schedules.size();
    storedObjects.reset();  // unknown until the writes are through
    try {
        const std::string policiesPath = configFilePaths.GetProcControlPoliciesFilePath();
        bool freshWritten = true;
        if (!extra) {
            configFiles.WriteConfigFile(policiesPath, texts->policies);
        } else {
            std::string bothText = PoliciesText(both.policies, both.schedules);
            both = {};
            // Here freshWritten means the union was refused, so the first write already holds only
            // the new set.
            freshWritten = !StoreTextRefusal(bothText).empty();
            configFiles.WriteConfigFile(policiesPath, freshWritten ? texts->policies : bothText);
        }
        configFiles.WriteConfigFile(configFilePaths.GetProcControlPolicySnapshotFilePath(),
                                    texts->snapshot);
        // Once the snapshot file names the new snapshot, the union is cut down to the new objects
        // alone.
        if (!freshWritten) configFiles.WriteConfigFile(policiesPath, texts->policies);
    } catch (const std::exception& e) {
        // Said once until a write succeeds: a full disk fails every later pass alike.
        if (!offlineStoreFailureSaid) {
            logger.Error(kTag, "Failed to write the offline policy store. Reason: " + Reason(e));
            offlineStoreFailureSaid = true;
        }
        // Returns with storedObjects unknown and offlineStorePending still set, so the next cycle
        // rereads the file and tries again.
        return;
    }
    offlineStoreFailureSaid = false;
    // After the writes succeed, the file holds exactly the new objects, which become the cache.
    storedObjects = std::move(texts->objects);
    std::lock_guard lock(stateMutex);
    offlineStorePending = false;
}

PolicyMgr::StoreObjects PolicyMgr::ReadStoredObjects() {
    StoreObjects objects;
    Framework::JSON::OutsideJsonDocument document;
    try {
        // An unreadable or missing file gives an empty set, so the next write treats the store as
        // holding nothing extra.
        document = ReadOfflineFile(configFilePaths.GetProcControlPoliciesFilePath());
    } catch (const std::exception&) {
        return objects;
    }
    const auto& data = document.Object();
    const auto collect = [&data](const char* info, const char* list, TextMap& into) {
        const auto infoObject = data->getObject(info);
        const auto array = infoObject ? infoObject->getArray(list) : nullptr;
        if (!array) return;
        for (std::size_t i = 0; i < array->size(); ++i) {
            const auto object = array->getObject(static_cast<unsigned>(i));
            // Entries that are not objects are skipped.
            if (!object) continue;
            try {
                into.emplace(object->getValue<std::string>("id") + "_" +
                                 object->getValue<std::string>("versionId"),
                             JsonText(object));
            } catch (const std::exception&) {
                // An entry the loader would refuse as well.
            }
        }
    };
    collect("policiesInfo", "policies", objects.policies);
    collect("schedulesInfo", "schedules", objects.schedules);
    return objects;
}

Framework::JSON::OutsideJsonDocument PolicyMgr::ReadOfflineFile(const std::string& path) {
    // Every store read goes through the outside-JSON parser; StoreTextRefusal checks texts against
    // the same parser before they are written.
    return Framework::JSON::ParseOutsideJsonDocument(configFiles.ReadConfigFile(path));
}

}  // namespace Qel::Policy
