#pragma once

#include "agent/process/trust/trustinfo.h"

namespace Qel::Trust {

// Hears of fingerprints whose category is new or changed; called with no
// trust-manager lock held.
class TrustObserverInterface {
public:
    virtual ~TrustObserverInterface() = default;
    virtual void OnTrustUpdate(const QelApp::Trust::TrustMap& changes) = 0;
};

}  // namespace Qel::Trust
