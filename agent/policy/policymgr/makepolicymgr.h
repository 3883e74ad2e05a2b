#pragma once

#include <memory>

#include "agent/policy/policymgr/policymgr.h"

namespace Qel::Policy {
class ProControlHandler;
}

namespace Qel::Policy {

// Creates the one policy manager on the first call and makes it the process-wide
// one; it hands the process-control policies to procControl, which it keeps alive.
// Later calls return that manager and ignore their arguments.
std::shared_ptr<PolicyMgr> MakePolicyMgr(Qel::WebServices::QelWebServices& webServices,
                                         const Qel::Utils::QelConfigFilePaths& configFilePaths,
                                         App::Utils::ConfigFilesHandler& configFiles,
                                         App::Utils::IAppLoggerInterface& logger,
                                         std::shared_ptr<PolicyParsers> parsers,
                                         std::shared_ptr<PolicyHandlers> handlers,
                                         std::shared_ptr<ProControlHandler> procControl);

// The process-wide manager; empty before MakePolicyMgr.
std::shared_ptr<PolicyMgr> GetPolicyMgr();

}  // namespace Qel::Policy
