#pragma once

#include <Poco/JSON/Object.h>

#include <memory>

#include "framework/process/customcommand.h"
#include "framework/crypto/icryptoopsinterface.h"

namespace Qel::Fql {

// Parses one custom-command entry of a policy's command list ("type",
// "command" and "args" in Base64, "options"); throws std::runtime_error or the
// JSON library's exceptions.
std::unique_ptr<Framework::HostProcess::CustomCommandSpec> ParsePolicyCommand(
    const Poco::JSON::Object::Ptr& entry, Framework::Crypto::ICryptoOpsInterface* cryptoOps);

}  // namespace Qel::Fql
