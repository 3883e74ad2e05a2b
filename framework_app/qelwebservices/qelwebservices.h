#pragma once

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework_app/qelwebservices/iqelwebservicesops.h"
#include "framework_app/webservices/appwebservices.h"
#include "framework_app/webservices/webservicesettings.h"

namespace Qel::WebServices {

using PublishResultPtr = std::unique_ptr<App::WebServices::SrvPublishResult>;
// Runs once a reply's text has come and before it is parsed.
using BeforeReplyRead = std::function<void()>;

// One operation per REST path of the management server. Every operation throws
// App::WebServices::SrvPublishException when the post fails.
class QelWebServices {
public:
    QelWebServices(App::WebServices::WebServiceSettings* settings,
                   App::WebServices::AppWebServices* webServices, IQelWebServicesOps* headerOps);

    PublishResultPtr PostCommandsGive(const Poco::JSON::Object& payload,
                                      const BeforeReplyRead& beforeRead = {});
    PublishResultPtr PostGetSnapshot(const Poco::JSON::Object& payload);
    PublishResultPtr PostGetPolicies(const Poco::JSON::Object& payload);
    // Posts {"dumps": {"count": n, "values": records}}.
    PublishResultPtr PostDumps(const Poco::JSON::Array& records);
    PublishResultPtr PostCommandStatus(const Poco::JSON::Object& payload);
    PublishResultPtr PostRunResults(const Poco::JSON::Object& payload);
    PublishResultPtr PostAlerts(const Poco::JSON::Object& payload);
    PublishResultPtr PostTrustGet(const Poco::JSON::Object& payload);

    // Posts payload to path with the current settings and the enrolment headers. Only the
    // replies of commands give, get-snapshot, get-policies and trust get are read whole;
    // the others are read for their status and their data comes as an empty object.
    PublishResultPtr PostJson(const std::string& path, const Poco::JSON::Object& payload,
                              const BeforeReplyRead& beforeRead = {});

    // True once any post has succeeded; never cleared.
    bool PostSucceeded();
    // How often the server has come back: a post other than a dump post that gets no
    // answer of the server's opens a spell of failures, and the next successful post of
    // any kind ends it and counts. A reply refused by its status neither opens nor ends one.
    std::uint64_t ServerReturns();

private:
    App::WebServices::WebServiceSettings* settings;
    App::WebServices::AppWebServices* webServices;
    IQelWebServicesOps* headerOps;
    bool postSucceeded = false;
    bool serverFailing = false;
    std::uint64_t serverReturns = 0;
    std::recursive_mutex mutex;
};

std::shared_ptr<QelWebServices> MakeQelWebServices(App::WebServices::WebServiceSettings* settings,
                                                   App::WebServices::AppWebServices* webServices,
                                                   IQelWebServicesOps* headerOps);

}  // namespace Qel::WebServices
