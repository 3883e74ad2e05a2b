/*
 * Passes the policy parsers' crypto pointer to the custom-command parser, which takes a reference,
 * and throws Poco::NullPointerException for a null pointer before any parsing.
 */
#include "agent/fql/policycommand.h"

#include <Poco/Exception.h>

#include "agent/commands/customcmd/customcommand.h"

namespace Qel::Fql {

std::unique_ptr<Framework::HostProcess::CustomCommandSpec> ParsePolicyCommand(
    const Poco::JSON::Object::Ptr& entry, Framework::Crypto::ICryptoOpsInterface* cryptoOps) {
    if (cryptoOps == nullptr) throw Poco::NullPointerException("No crypto operations.");
    return Qel::CustomCmd::ParseCustomCommand(entry, *cryptoOps);
}

}  // namespace Qel::Fql
