#pragma once

#include <functional>
#include <map>
#include <string>

#include "framework_app/webservices/webservicesettings.h"

namespace App::WebServices {

// Header name -> value, sent in ascending name order.
using RequestHeaders = std::map<std::string, std::string>;

// Removes a path before a download writes it; throws when it cannot.
using PathRemover = std::function<void(const std::string& path)>;

// The transport to the management server.
class IAppWebServiceOpsInterface {
public:
    virtual ~IAppWebServiceOpsInterface() = default;

    // POSTs body to the server of settings at path and returns the reply text,
    // whatever its HTTP status. Throws SrvApiException.
    virtual std::string SendRequest(const ServerSettings& settings, const std::string& path,
                                    const RequestHeaders& headers, const std::string& body,
                                    const std::string& contentType) = 0;

    // Copies the resource at url into destinationPath. The first argument is not read.
    virtual void DownloadFile(const std::string& unused, const std::string& url,
                              const std::string& destinationPath) = 0;
};

}  // namespace App::WebServices
