/*
 * Keeps the process-wide policy manager behind a mutex. MakePolicyMgr builds it once and gives it
 * a callback that forwards process-control rules and settings to the handler. GetPolicyMgr returns
 * whatever has been built so far.
 */
#include "agent/policy/policymgr/makepolicymgr.h"

#include <mutex>

#include "agent/process/procontrol/procontrolhandler.h"

namespace Qel::Policy {

namespace {

std::mutex instanceMutex;
std::shared_ptr<PolicyMgr> instance;

}  // namespace

std::shared_ptr<PolicyMgr> MakePolicyMgr(Qel::WebServices::QelWebServices& webServices,
                                         const Qel::Utils::QelConfigFilePaths& configFilePaths,
                                         App::Utils::ConfigFilesHandler& configFiles,
                                         App::Utils::IAppLoggerInterface& logger,
                                         std::shared_ptr<PolicyParsers> parsers,
                                         std::shared_ptr<PolicyHandlers> handlers,
                                         std::shared_ptr<ProControlHandler> procControl) {
    // The lock means two first calls running at the same time still build only one manager.
    std::lock_guard lock(instanceMutex);
    if (!instance) {
        instance = std::make_shared<PolicyMgr>(
            webServices, configFilePaths, configFiles, logger, std::move(parsers),
            std::move(handlers),
            [procControl = std::move(procControl)](const std::vector<PolicyInfoPtr>& rules,
                                                   const PolicyInfoPtr& settings, bool wait) {
                // The lambda owns the procControl pointer, so the handler lives as long as the
                // manager keeps this callback.
                procControl->ApplyProcControlPolicies(rules, settings, wait);
            });
    }
    return instance;
}

std::shared_ptr<PolicyMgr> GetPolicyMgr() {
    std::lock_guard lock(instanceMutex);
    return instance;
}

}  // namespace Qel::Policy
