#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework_app/webservices/iappwebserviceopsinterface.h"

namespace Qel::WebServices {

// Adds the enrolment headers to every request to the management server.
class IQelWebServicesOps {
public:
    virtual ~IQelWebServicesOps() = default;
    virtual void AddHeaders(App::WebServices::RequestHeaders& headers) = 0;
};

// The enrolment values the headers carry, as the setup file gave them.
struct EnrolmentIdentity {
    std::string tenant;
    std::string deviceId;
    std::string authKey;
};

using EnrolmentIdentitySource = std::function<EnrolmentIdentity()>;

// Sets "X-INSTANCE-NAME", "X-DEVICE-ID" and "X-AUTH-KEY" from the source,
// replacing values already in the map.
class QelWebServicesOps : public IQelWebServicesOps {
public:
    explicit QelWebServicesOps(EnrolmentIdentitySource source);
    void AddHeaders(App::WebServices::RequestHeaders& headers) override;

private:
    EnrolmentIdentitySource source;
};

std::shared_ptr<IQelWebServicesOps> MakeQelWebServicesOps(EnrolmentIdentitySource source);

}  // namespace Qel::WebServices
