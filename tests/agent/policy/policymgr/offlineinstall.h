#pragma once

// Installs policy state into a PolicyMgr the offline way, which touches no file.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/policy/policymgr/policymgr.h"
#include "framework_app/configfiles/iconfigfilesfileops.h"

namespace Testing {

// Offline installs read and write no config file.
class NoConfigFiles : public App::Utils::IConfigFilesFileOps {
public:
    std::string ReadFile(const std::string&) override { throw std::runtime_error("no files"); }
    void WriteFile(const std::string&, const std::string&) override {
        throw std::runtime_error("no files");
    }
    void DeleteFile(const std::string&) override {}
    bool FileExists(const std::string&) override { return false; }
    void RenameFile(const std::string&, const std::string&) override {}
    void CopyFile(const std::string&, const std::string&) override {}
};

// Installs a snapshot with these policies, schedules and (policy key, schedule
// key) links; a link may name a key that is not installed.
inline void InstallOffline(Qel::Policy::PolicyMgr& manager, const std::string& sid,
                           const std::vector<Qel::Policy::PolicyInfoPtr>& policies,
                           const std::vector<Qel::Policy::ScheduleInfoPtr>& schedules,
                           const std::vector<std::pair<std::string, std::string>>& links) {
    using namespace Qel::Policy;
    auto fresh = std::make_shared<PolicyMetaSnapshot>(JsonText(new Poco::JSON::Object), sid);
    ParsedPolicies parsed;
    for (const auto& policy : policies) {
        fresh->AddPolicyMeta(policy->meta);
        parsed.policies[ObjectMetaKey(*policy->meta)] = policy;
    }
    for (const auto& schedule : schedules) {
        fresh->AddScheduleMeta(schedule->meta);
        parsed.schedules[ObjectMetaKey(*schedule->meta)] = schedule;
    }
    for (const auto& [policyKey, scheduleKey] : links) fresh->AddLink(policyKey, scheduleKey);
    PolicySnapshotResult result;
    result.offline = 1;
    manager.UpdatePoliciesAndSchedules(fresh, parsed, result);
}

}  // namespace Testing
