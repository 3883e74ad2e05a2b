#pragma once

#include "agent/process/trust/trustinfo.h"

namespace Qel::Trust {

// Asks the management server for the trust of one batch of fingerprints.
class TrustMgrServiceOpsInterface {
public:
    virtual ~TrustMgrServiceOpsInterface() = default;
    // Fills answers with the fingerprints the reply names; throws when the request fails.
    virtual void FetchTrust(const QelApp::Trust::FingerprintSet& fingerprints,
                            QelApp::Trust::TrustMap& answers) = 0;
};

}  // namespace Qel::Trust
