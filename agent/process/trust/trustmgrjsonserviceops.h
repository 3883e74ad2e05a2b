#pragma once

#include "agent/process/trust/trustmgrserviceopsinterface.h"
#include "framework_app/qelwebservices/qelwebservices.h"

namespace Qel::Trust {

// The trust exchange with "/api/sensor/lumivane/trust/get".
class TrustMgrJsonServiceOpsDefaultImpl : public TrustMgrServiceOpsInterface {
public:
    explicit TrustMgrJsonServiceOpsDefaultImpl(Qel::WebServices::QelWebServices& webServices);

    // Reply items that are malformed, name an index outside the batch or an
    // unknown category are skipped; their fingerprints get no answer.
    void FetchTrust(const QelApp::Trust::FingerprintSet& fingerprints,
                    QelApp::Trust::TrustMap& answers) override;

private:
    Qel::WebServices::QelWebServices& webServices;
};

}  // namespace Qel::Trust
