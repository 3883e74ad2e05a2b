/*
 * Fills the three enrolment headers from the stored source at every call. An empty source gives an
 * all-empty identity, so the headers are still set, with empty values.
 */
#include "framework_app/qelwebservices/iqelwebservicesops.h"

namespace Qel::WebServices {

QelWebServicesOps::QelWebServicesOps(EnrolmentIdentitySource source) : source(std::move(source)) {}

void QelWebServicesOps::AddHeaders(App::WebServices::RequestHeaders& headers) {
    const EnrolmentIdentity identity = source ? source() : EnrolmentIdentity{};
    headers["X-INSTANCE-NAME"] = identity.tenant;
    headers["X-DEVICE-ID"] = identity.deviceId;
    headers["X-AUTH-KEY"] = identity.authKey;
}

std::shared_ptr<IQelWebServicesOps> MakeQelWebServicesOps(EnrolmentIdentitySource source) {
    return std::make_shared<QelWebServicesOps>(std::move(source));
}

}  // namespace Qel::WebServices
